#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/request.h"
#include "netbird/mesh/engine.h"

namespace keldra::netbird {
class AgentStore;
}  // namespace keldra::netbird
namespace keldra::netbird::view {
class Service;
}  // namespace keldra::netbird::view

// What the administrator's mesh endpoints see: the engine's operations, and the node view that
// puts a machine's NetBird peer, its agents and this node's membership side by side.
namespace keldra::netbird::mesh {

struct ServiceDeps {
  mesh::Engine* Engine = nullptr;
  mesh::Runtime* Runtime = nullptr;
  view::Service* View = nullptr;  // may be absent
  AgentStore* Agents = nullptr;   // may be absent
  std::uint64_t LocalHostID = 1;
  bool Netstack = false;           // the agent runs in user space
  std::function<TimePoint()> Now;  // the system clock when unset
};

class Service {
 public:
  explicit Service(ServiceDeps deps) : d_(std::move(deps)) {}

  Result<OptState> Join(const Context& ctx, JoinRequest req);
  Result<OptState> JoinState(const Context& ctx);
  Result<OptState> Leave(const Context& ctx, bool drop_identity);
  Result<OptState> Cleanup(const Context& ctx);
  // The agent view of this node once the update is under way.
  Result<nlohmann::ordered_json> UpdateAgent(const Context& ctx, const std::string& version);
  // The node view of a machine; 0 is this node.
  Result<nlohmann::ordered_json> Node(const Context& ctx, std::uint64_t host);

 private:
  ServiceDeps d_;
};

// The six endpoints under /api/v1/netbird/node.
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}
  void HandleNode(http::Request& req, http::Response& resp);
  void HandleJoinState(http::Request& req, http::Response& resp);
  void HandleJoin(http::Request& req, http::Response& resp);
  void HandleLeave(http::Request& req, http::Response& resp);
  void HandleCleanup(http::Request& req, http::Response& resp);
  void HandleUpdate(http::Request& req, http::Response& resp);

 private:
  Service& service_;
};

// An engine error as the endpoints answer it: status, {"error": code, "message": text}.
void WriteMeshError(http::Response& resp, const Error& err);

}  // namespace keldra::netbird::mesh
