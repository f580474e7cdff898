#pragma once

#include <string>
#include <vector>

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

}  // namespace keldra::gateway::engine
