#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/codec.h"
#include "lib/record/field.h"

// The controller's snapshot of the NetBird agent containers on this machine
// ("netbird-agents.json") and the small file through which the server asks for a fresh one
// ("netbird-agents.refresh").
namespace keldra::deploy {

struct NetBirdAgentRaw {
  std::string container;
  std::string id;
  std::string image;
  bool managed = false;  // the stack's own `netbird` service
  bool host_network = false;
  nlohmann::ordered_json status;  // the agent's own status report, embedded unchanged
  std::string error;
};

struct NetBirdAgents {
  record::TimePoint taken_at{};
  std::vector<NetBirdAgentRaw> agents;
};

struct NetBirdAgentsRefresh {
  record::TimePoint requested_at{};
};

constexpr auto Fields(record::Of<NetBirdAgentRaw>) {
  using record::F;
  using record::kOmitEmpty;
  using A = NetBirdAgentRaw;
  return std::tuple{F("container", &A::container),
                    F("id", &A::id),
                    F("image", &A::image),
                    F("managed", &A::managed),
                    F("host_network", &A::host_network, kOmitEmpty),
                    F("status", &A::status, kOmitEmpty),
                    F("error", &A::error, kOmitEmpty)};
}

constexpr auto Fields(record::Of<NetBirdAgents>) {
  using record::F;
  return std::tuple{F("taken_at", &NetBirdAgents::taken_at), F("agents", &NetBirdAgents::agents)};
}

constexpr auto Fields(record::Of<NetBirdAgentsRefresh>) {
  return std::tuple{record::F("requested_at", &NetBirdAgentsRefresh::requested_at)};
}

}  // namespace keldra::deploy
