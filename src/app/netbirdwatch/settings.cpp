/*
 * Joins the setting rows of two modules on the first call and keeps them in a static, so the span
 * stays valid.
 */
#include <vector>

#include "app/netbirdwatch/settings.h"
#include "netbird/monitor/settings.h"
#include "netbird/probe/settings.h"

namespace keldra::app::netbirdwatch {

std::span<const platform::settings::Setting> SettingRows() {
  static const std::vector<platform::settings::Setting> kRows =
      platform::settings::Join({netbird::SettingRows(), netbird::probe::SettingRows()});
  return kRows;
}

}  // namespace keldra::app::netbirdwatch
