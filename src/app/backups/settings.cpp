/*
 * Lists the settings the backups module reads, its own stack directory first.
 */
#include <array>
#include <vector>

#include "app/backups/settings.h"
#include "appbackup/settings.h"
#include "platform/envvars/names.h"

namespace keldra::app::backups {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  static constexpr auto kOwn = std::to_array<Setting>({
      {platform::envvars::kStackHostDir, kTrimmed, "", Into<&Settings::stack_host_dir>(),
       "the stack's directory on the host; a filesystem backup repository is proposed below it"},
  });
  // Joined once, at the first call; being static, the rows outlive the spans handed out.
  static const std::vector<Setting> kRows = Join({kOwn, appbackup::SettingRows()});
  return kRows;
}

}  // namespace keldra::app::backups
