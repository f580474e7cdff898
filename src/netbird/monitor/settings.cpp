/*
 * Lists the environment variables behind Settings, each with its default text, the member it fills
 * and its help text.
 */
#include "netbird/monitor/settings.h"

#include <array>

#include "netbird/monitor/poller.h"

namespace keldra::netbird {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static storage keeps the returned span valid after the function returns.
  static constexpr auto kRows = std::to_array<Setting>({
      {"KELDRA_NETBIRD_POLL_INTERVAL", kTrimmed, "60s",
       Converted<&PollInterval, &Settings::poll_interval>(),
       "how often the NetBird account is read (a duration; at least 2s)"},
      {"KELDRA_NETBIRD_CLOUD_DASHBOARD", kTrimmed, "https://app.netbird.io",
       Into<&Settings::dashboard>(),
       "dashboard origin of NetBird's hosted service, for links to its peers"},
  });
  return kRows;
}

}  // namespace keldra::netbird
