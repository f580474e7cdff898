#pragma once

#include <span>
#include <string>
#include "platform/settings/row.h"

namespace keldra::appbackup {

// What the appjob command is told besides its arguments (filled by the configuration).
struct AppJobSettings {
  std::string data_dir;  // KELDRA_DATA_DIR; empty: two levels above the job file
  std::string restic;    // an installed restic the administrator names; empty: the pinned one
  // Where the pinned release is fetched from; empty: the restic project's own release downloads.
  std::string restic_release_url;
};

// The variable of an installed restic, which the advice on a missing one names.
inline constexpr char kResticVariable[] = "KELDRA_RESTIC_BINARY";

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::appbackup
