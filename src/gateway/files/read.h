#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/model/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/yaml/load.h"

// Reading an existing Traefik 3 dynamic configuration (file provider, YAML) back into gateway
// routes: what people already run is how they move in, and the routes file this system renders
// reads back as the routes it was rendered from. Everything here is pure: no file, no storage.
namespace keldra::gateway::files {

// The largest document read at all; a bigger one is refused before it is decoded.
inline constexpr std::size_t kMaxDynamicBytes = 1 << 20;

// A router left out, and why: what of it the route model cannot carry (a matcher, a middleware,
// an entry point, a TLS demand), so that it is never imported wider or weaker than it was.
struct SkippedRouter {
  std::string Router;  // "router app", "tcp router db", "udp router dns"
  std::string Reason;
};

struct DynamicRoutes {
  std::vector<Route> Routes;
  // Beside each route: the routers it stands for ("router app", the first one the route was
  // read from), and its host group. The routes of one group go in together or not at all: when
  // the gateway refuses one, the others must stay out too.
  std::vector<std::vector<std::string>> RoutersOf;
  std::vector<std::size_t> GroupOf;
  // One line for everything skipped, dropped or ignored, in the order it was met.
  std::vector<std::string> Warnings;
  // Every router skipped, in the order it was met (each also has its line in Warnings).
  std::vector<SkippedRouter> Skipped;
};

// The routers it understands as routes, sorted by domain then path prefix (streams, which have
// no domain, first). A router is read only when the route serves no more than it did: the same
// hosts and no wider paths, methods or listeners, its sign-in and allow list carried whole, no
// client certificate asked for; any other is skipped with the reason. A host goes in whole or
// not at all: every router that can take a request for one of its names is held back with one
// that is skipped, or when the gateway would send one of the host's requests elsewhere than
// Traefik did. Fails only when the text does
// not decode as a dynamic configuration (wrong types for the keys it knows, duplicate keys, an
// alias that expands past a budget, a document over kMaxDynamicBytes) or when it holds no router at
// all.
Result<DynamicRoutes> ParseDynamic(std::string_view data);
// The same for a document already loaded (the importer reads its document once); fails when
// ctx ends before the routers are judged.
Result<DynamicRoutes> DecodeDynamic(const yaml::Value& root,
                                    const Context& ctx = Context::Background());

// ---- helpers of the reader, exposed for their tests ----------------------------------------

// The name before "@provider" ("auth@file" → "auth"); a name starting with "@" stays whole.
std::string StripProvider(std::string_view name);
// The route id in one of this system's object names ("kd-1a2b3c4d5e6f-http" → "1a2b3c4d5e6f");
// empty for any other name.
std::string RouteIDFromName(std::string_view name);

struct ServerURL {
  std::string Scheme;
  std::string Host;
  std::int64_t Port = 0;
};
// An HTTP upstream URL: scheme http, https or h2c and a host; the port defaults by scheme.
std::optional<ServerURL> ParseServerURL(std::string_view text);

struct HostPort {
  std::string Host;
  std::int64_t Port = 0;
};
// A TCP or UDP upstream "host:port" ("[v6]:port").
std::optional<HostPort> SplitHostPort(std::string_view text);

// Whole seconds of a duration text ("30s", "2m", "1h", "45"); 0 for what it does not read.
std::int64_t ParseSeconds(std::string_view text);

}  // namespace keldra::gateway::files
