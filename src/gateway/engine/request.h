#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/model/entities.h"
#include "lib/base/result.h"

// A route as an administrator sends it, and its conversion into the stored route: the checks
// that refuse what the proxy could not serve right, the defaults and the normal forms.
namespace keldra::gateway::engine {

// One basic-auth user of a request: a new password to hash, a ready hash, or neither (keep the
// stored one).
struct BasicAuthInput {
  std::string User;
  std::string Password;
  std::string Hash;
};

struct RouteRequest {
  // The members a client sets (ForEachRequestMember), as sent; the others zero.
  Route Sent;
  std::vector<BasicAuthInput> BasicAuth;
  std::optional<bool> Enabled;  // absent: the route's flag stays
  // The NetBird options as sent; kept as JSON since only their presence matters here.
  std::optional<nlohmann::json> NetBird;
};

// Reads a request body: a JSON object whose members have their own JSON types (unknown members
// and those the gateway keeps for itself are ignored, absent and null ones mean zero). Any other
// shape is an error.
Result<RouteRequest> ParseRouteRequest(std::string_view body);
Result<RouteRequest> RouteRequestFromJson(const nlohmann::json& j);

// A configuration as an administrator sends it, read as strictly as a route request.
Result<Config> ConfigFromJson(const nlohmann::json& j);

// A port the gateway must leave alone on its node: one this server's own stack publishes (the
// dashboard, the consensus traffic) or SSH's. Taking it, one of the two services could not start,
// and the dashboard or the administrator's way in would be gone.
struct StackPort {
  std::int64_t port = 0;
  std::string what;  // who has it: "the dashboard", "SSH"
};

inline constexpr std::int64_t kSSHPort = 22;

// Who has `port` among the stack's ports; empty when nobody does.
std::string StackPortOwner(const std::vector<StackPort>& stack, std::int64_t port);

// The gateway's ports that a stream route must not take, when the configuration could be read.
struct ReservedPorts {
  std::int64_t http = 80;
  std::int64_t https = 443;
  std::vector<StackPort> stack;
};

// Seals a NetBird password or PIN for storage in the route (the connector cipher's sealed bytes).
using NetBirdSealer = std::function<Result<std::string>(std::string_view plain)>;

// Fills `route` (a new route, or a copy of `stored`) from the request. Refusals wrap
// kErrValidation; a failing password hash or seal is returned as it is. `reserved` is absent when
// the gateway configuration could not be read. `bcrypt_cost` only changes in tests. Without a
// sealer a request that brings a new NetBird password or PIN is refused.
Status ApplyRequest(Route& route, const Route* stored, const RouteRequest& req,
                    const std::optional<ReservedPorts>& reserved, int bcrypt_cost = 10,
                    const NetBirdSealer& seal = {});

// "Name: value" lines, one blank after the colon; `kind` is "request" or "response".
Result<std::string> NormalizeHeaderLines(std::string_view text, std::string_view kind);
// Further upstreams, "host:port" each, one a line.
Result<std::vector<std::string>> NormalizeExtraTargets(std::string_view text);

// Whether the lower-cased name is a host name as routes take them (a leading "*." allowed).
bool IsRouteHostname(std::string_view lower);

}  // namespace keldra::gateway::engine
