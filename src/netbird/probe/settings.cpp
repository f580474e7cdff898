/*
 * Describes the probe settings as a table of rows, each joining an environment variable, its
 * default text, the Options member it fills and a help text. The two intervals pass through
 * DurationSetting, so an unusable text becomes the default instead of an error.
 */
#include "netbird/probe/settings.h"

#include <array>

namespace keldra::netbird::probe {

namespace {

// Fixes the fallback, so that Converted can take a function of the text alone as its template
// argument.
std::chrono::nanoseconds InfraInterval(std::string_view text) {
  return DurationSetting(text, kDefaultInfraInterval);
}
std::chrono::nanoseconds ServicesInterval(std::string_view text) {
  return DurationSetting(text, kDefaultServiceInterval);
}

}  // namespace

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static, because the returned span points into it. The texts 60s and 5m repeat the kDefault
  // constants, so they have to change together.
  static constexpr auto kRows = std::to_array<Setting>({
      {"KELDRA_NETBIRD_PROBE_INFRA_INTERVAL", kTrimmed, "60s",
       Converted<&InfraInterval, &Options::infra_every>(),
       "how often each node checks NetBird's signal, STUN and relay servers (a duration; at least "
       "2s)"},
      {"KELDRA_NETBIRD_PROBE_SERVICES_INTERVAL", kTrimmed, "5m",
       Converted<&ServicesInterval, &Options::service_every>(),
       "how often the polling node checks the services the NetBird account publishes (a duration; "
       "at least 2s)"},
      {kCAFileVariable, kTrimmed, "", Into<&Options::ca_file>(),
       "PEM file of extra certificate authorities trusted by the NetBird probes"},
      {"KELDRA_NETBIRD_CLOUD_MANAGEMENT_HOST", kTrimmed, "api.netbird.io",
       Into<&Options::cloud, &CloudHosts::Management>(),
       "management host of NetBird's hosted service"},
      {"KELDRA_NETBIRD_CLOUD_SIGNAL_HOST", kTrimmed, "signal.netbird.io",
       Into<&Options::cloud, &CloudHosts::Signal>(),
       "signal host of NetBird's hosted service (probed on port 443)"},
      {"KELDRA_NETBIRD_CLOUD_STUN_HOST", kTrimmed, "stun.netbird.io",
       Into<&Options::cloud, &CloudHosts::STUN>(),
       "STUN host of NetBird's hosted service (probed on port 5555)"},
  });
  return kRows;
}

}  // namespace keldra::netbird::probe
