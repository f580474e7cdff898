#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"

// Whether the internet reaches this node's gateway ports: the node's public address as most of
// several IP-echo services see it (or one the administrator names), then an outside TCP-probe
// service connecting to each port from a few of its probing nodes.
namespace keldra::gateway::engine {

struct PublicProbeNode {
  std::string Node;
  std::string Location;
  bool OK = false;
  double TimeMS = 0;
  std::string Error;
};

struct PublicPortCheck {
  int Port = 0;
  bool Reachable = false;
  std::optional<std::vector<PublicProbeNode>> Probes;  // none: no probing node reported
};

struct PublicCheckResult {
  std::string PublicIP;
  bool Detected = false;
  std::map<std::string, std::string> Candidates;  // echo service host → address it gave
  std::optional<std::vector<PublicPortCheck>> Ports;
  std::string Provider;
  std::string Error;
};
nlohmann::ordered_json ToJson(const PublicCheckResult& r);

// The outside services the check asks, and how long it waits for them.
struct PublicCheckServices {
  // IP-echo endpoints (full URLs), asked at once; on equal votes the earlier one wins.
  std::vector<std::string> Echo;
  // The TCP-probe service's base URL (it serves /check-tcp and /check-result/<id>).
  std::string Probe;
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds PollEvery{std::chrono::seconds(2)};
  std::chrono::milliseconds PollWindow{std::chrono::seconds(20)};
};

// The services asked when the settings name none.
PublicCheckServices DefaultPublicCheckServices();

// Never fails: a bad target, an unknown public address or a failed probe is reported inside the
// record. An empty target asks the echo services.
PublicCheckResult PublicCheck(const Context& ctx, const PublicCheckServices& services,
                              std::string_view target, const std::vector<int>& ports);

// The host (and port) of a URL, as the candidates and the provider name it.
std::string ShortHost(std::string_view url);

}  // namespace keldra::gateway::engine
