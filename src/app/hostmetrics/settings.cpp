/*
 * Builds the settings list: two proxy directory rows bound to fields of Settings, joined with the
 * container kind's rows and handed out as a view.
 */
#include <array>
#include <vector>

#include "app/hostmetrics/module.h"
#include "metrics/docker/settings.h"
#include "platform/envvars/names.h"

namespace keldra::app::hostmetrics {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  static constexpr auto kRows = std::to_array<Setting>({
      {platform::envvars::kTraefikDynamicDir, kColonList, "", Into<&Settings::traefik_dirs>(),
       "directories of Traefik configuration to read; any marks the stack as run from outside"},
      {"NGINX_DYNAMIC_DIR", kColonList, "", Into<&Settings::nginx_dirs>(),
       "directories of nginx configuration to read"},
  });
  // The container kind's rows are this module's too: it builds the kinds.
  static const std::vector<Setting> kAll = Join({kRows, ::keldra::metrics::docker::SettingRows()});
  // The span points into kAll, a static filled on the first call, so it stays valid after the
  // return.
  return kAll;
}

}  // namespace keldra::app::hostmetrics
