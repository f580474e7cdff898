#pragma once

#include <span>
#include <string>

#include "platform/settings/row.h"

namespace keldra::app::backups {

// Where the stack lives on the host (KELDRA_STACK_HOST_DIR): a filesystem repository is
// proposed below it.
struct Settings {
  std::string stack_host_dir;
};
// Its rows: the stack's directory, then the restic the jobs run (appbackup::AppJobSettings).
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::app::backups
