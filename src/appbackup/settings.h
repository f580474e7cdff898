#pragma once

#include <string>

namespace keldra::appbackup {

// What the appjob command is told besides its arguments (filled by the configuration).
struct AppJobSettings {
  std::string data_dir;  // KELDRA_DATA_DIR; empty: two levels above the job file
  std::string restic;    // an installed restic the administrator names; empty: the pinned one
  // Where the pinned release is fetched from; empty: the restic project's own release downloads.
  std::string restic_release_url;
};

}  // namespace keldra::appbackup
