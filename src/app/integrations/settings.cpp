/*
 * Joins the photo search's own setting with the connector registry's rows into one list.
 */
#include <array>
#include <vector>

#include "app/integrations/settings.h"
#include "connectors/registry/settings.h"

namespace keldra::app::integrations {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  static constexpr auto kOwn = std::to_array<Setting>({
      {"PEXELS_API_BASE", kTrimmed, "https://api.pexels.com", Into<&Settings::pexels_api_base>(),
       "Base address of the photo search API behind the dashboard wallpaper"},
  });
  // Built on the first call and kept for the life of the program, since the returned span only
  // points into it.
  static const std::vector<Setting> kRows = Join({kOwn, connectors::registry::SettingRows()});
  return kRows;
}

}  // namespace keldra::app::integrations
