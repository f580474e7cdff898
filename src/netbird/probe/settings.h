#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include "platform/settings/row.h"

namespace keldra::netbird::probe {

// The host names of NetBird's hosted service, whose signal and STUN servers differ from the
// management host.
struct CloudHosts {
  std::string Management = "api.netbird.io";
  std::string Signal = "signal.netbird.io";
  std::string STUN = "stun.netbird.io";
};

// The probe settings, as the configuration fills them.
struct Options {
  std::chrono::nanoseconds infra_every = std::chrono::seconds(60);
  std::chrono::nanoseconds service_every = std::chrono::minutes(5);
  std::string ca_file;  // extra trust roots (PEM) beside the platform's
  CloudHosts cloud;
};

inline constexpr auto kMinInterval = std::chrono::seconds(2);
inline constexpr auto kDefaultInfraInterval = std::chrono::seconds(60);
inline constexpr auto kDefaultServiceInterval = std::chrono::minutes(5);

// A duration setting of the NetBird loops: unset, unparsable, zero or negative gives the
// default; below two seconds gives two seconds.
std::chrono::nanoseconds DurationSetting(std::string_view text, std::chrono::nanoseconds fallback);

// The variable of the extra authorities, which a failed probe names.
inline constexpr char kCAFileVariable[] = "KELDRA_NETBIRD_PROBE_CA_FILE";

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::netbird::probe
