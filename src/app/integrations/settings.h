#pragma once

#include <span>
#include <string>

#include "platform/settings/row.h"

namespace keldra::app::integrations {

// PEXELS_API_BASE: where the wallpaper photos are searched.
struct Settings {
  std::string pexels_api_base;
};
// Its rows: the photo search, then the hypervisor attached at start
// (connectors::registry::AutoConnectSettings).
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::app::integrations
