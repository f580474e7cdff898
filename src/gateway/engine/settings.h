#pragma once

#include <span>
#include <string>
#include <vector>
#include "platform/settings/row.h"

namespace keldra::gateway::engine {

// The gateway's settings of one start: filled from their rows by the configuration loader and
// handed to the gateway's module as they are.
struct Settings {
  // The gateway's certificates come from the ACME staging authority (for trials).
  bool acme_staging = false;
  // The JSON access log an external proxy writes, followed on the gateway node; empty: none.
  std::string access_log;
  // The outside services of the public reachability check: IP-echo services whose majority names
  // this node's public address, and the TCP-probe service (empty: the built-in ones).
  std::vector<std::string> ip_echo;
  std::string tcp_probe;
};

// The variable of the access log, which the gateway names when it asks for one.
inline constexpr char kAccessLogVariable[] = "KELDRA_GATEWAY_ACCESSLOG";

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::gateway::engine
