/*
 * Ties two environment variables about restic to the members of AppJobSettings they fill, both
 * empty by default.
 */
#include "appbackup/settings.h"

#include <array>

namespace keldra::appbackup {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static, because the returned span only points at these rows and they must outlive the call.
  static constexpr auto kRows = std::to_array<Setting>({
      {kResticVariable, kTrimmed, "", Into<&AppJobSettings::restic>(),
       "an installed restic that the server and application backup jobs run instead of the pinned "
       "bin/restic"},
      {"KELDRA_RESTIC_RELEASE_URL", kTrimmed, "", Into<&AppJobSettings::restic_release_url>(),
       "where the pinned restic release (SHA256SUMS and the .bz2 assets) is fetched from"},
  });
  return kRows;
}

}  // namespace keldra::appbackup
