#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gateway/model/entities.h"
#include "lib/base/context.h"

// A host is imported whole or not at all. Every router that can take a request for one host name
// stands or falls with the others: the http routers whose hosts match it, the tcp routers whose
// HostSNI matches it on an entry point those listen on (Traefik hands them TLS connections before
// any http router), and the routers without a host on those entry points. A router left out no
// longer takes its requests, and what is left of the host would serve them, wider or weaker than
// the router Traefik chose; so when one is left out, for whatever reason, none of its group goes
// in. When all go in, their routes must still send every request where Traefik sent it: the
// gateway orders routes by their hosts and paths alone, and a group whose order it cannot keep
// stays out as well. The work is the routers times the size of their group, never all pairs.
// Private to the reader.
namespace keldra::gateway::files::decoded {

// The reading was stopped (the server is shutting down): nothing is imported.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped before the document was judged") {}
};

struct GroupedRouter {
  std::string label;  // "router blog", "tcp router nc", "udp router dns"
  std::string rule;
  enum class Speaks { kHTTP, kTCP, kUDP } speaks = Speaks::kHTTP;
  std::vector<std::string> entry_points;  // where it listens; empty: on every entry point
  std::optional<std::int64_t> priority;   // as the file sets it; 0 is none
  bool tls = false;                       // takes TLS requests (else plain ones)
  std::string skipped;                    // why it is not imported; empty when it is
  std::optional<std::size_t> route;       // the route standing for it, when it is imported
};

struct EntryPointSet {
  std::vector<std::string> all;  // every entry point a router may listen on
};

struct Grouping {
  std::vector<std::size_t> group_of;  // per router: routers of one group share the number
  // Imported routers left out with their group, and why.
  std::vector<std::pair<std::size_t, std::string>> held_back;
};

// Groups the routers and judges each group; throws Stopped when ctx ends first.
Grouping GroupByHost(const std::vector<GroupedRouter>& routers,
                     const std::vector<const Route*>& routes, const EntryPointSet& eps,
                     const Context& ctx);

// Whether two routes serve a request alike: the same target, protection and handling, whatever
// hosts and paths each matches.
bool ServeAlike(const Route& a, const Route& b);

}  // namespace keldra::gateway::files::decoded
