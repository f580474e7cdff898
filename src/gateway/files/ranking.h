#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/files/decoded.h"
#include "gateway/model/entities.h"

// The http routers of a file judged together, the way Traefik chooses among them: on each entry
// point the router of the highest priority (its explicit one, else the length of its rule) whose
// rule matches takes the request. A router read alone may be carried faithfully and still serve
// more than it did: when a router ranked above it, which took some of its requests and guarded
// them, is left out, or when the gateway orders the two routes otherwise than their priorities
// did. Private to the reader.
namespace keldra::gateway::files::decoded {

// One sign-in or allow list a router runs.
struct Guard {
  std::string key;    // what it checks, for comparing two guards
  std::string shown;  // as reasons name it: "basic auth (middleware wp-auth)"
  bool operator==(const Guard& o) const { return key == o.key; }
};

struct RankedRouter {
  std::string label;  // "router blog"
  std::string rule;
  std::optional<std::int64_t> priority;   // the explicit one
  std::vector<std::string> entry_points;  // where it listens; empty when on every entry point
  std::vector<Guard> guards;              // what it guards in the file
  // Whether it listens where the gateway does (port 80 or 443, or where the file does not say),
  // so that its requests reach the gateway's routes once it is replaced.
  bool on_gateway_ports = true;
  // The route it was read into (an index into the routes judged); none when it is skipped.
  std::optional<std::size_t> route;
};

// What the middlewares a router runs guard: every sign-in, allow list and middleware that may
// decide who gets in (one not defined in this file included), chains opened.
std::vector<Guard> GuardsOf(const Dynamic& d, const std::vector<std::string>& refs);

// Middleware kinds the route model does not know that change how a request is served but never
// who may make it, nor which of the service's paths it reaches.
bool HarmlessKind(std::string_view kind);

// The routers that must be skipped as well, by index into `routers`, with the reason; the
// routes of skipped routers are no longer imported. `routers` is updated to match.
std::vector<std::pair<std::size_t, std::string>> JudgeTogether(
    std::vector<RankedRouter>& routers, const std::vector<const Route*>& routes);

}  // namespace keldra::gateway::files::decoded
