#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/clusternode/controller.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"
#include "module/routes.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"

namespace keldra::auth::users {
class UserService;
}  // namespace keldra::auth::users

namespace keldra::app::clusternode {

// Writes the RAFT_* lines of the settings file (name → value), leaving every other line as it
// is. Handed in by the start-up code so that one writer owns the file.
using RaftEnvWriter = std::function<Status(const std::map<std::string, std::string>& raft_lines)>;

// What the server around the cluster's routes tells them of itself.
struct ServerFacts {
  // The release number this node reports to the nodes it joins or lets join.
  std::string version;
  // The address whose port browsers and the cluster's other nodes reach this server's HTTP at.
  std::string http_addr;
  // Whether that HTTP is served over TLS.
  bool tls = true;
};

struct ClusterRouteDeps {
  log::Logger logger;
  ServerFacts server;
  Controller& cluster;
  // Joining is open only while no account exists.
  auth::users::UserService& users;
  // The access classes (api::middleware::Guards).
  http::Middleware anyone;
  http::Middleware peer;
  http::Middleware user_or_node;
  http::Middleware admin;
  http::Middleware join_limit;
  // The forward endpoint's limiter, also in front of the other signed node-to-node requests.
  http::Middleware forward_limit;
  // In front of the reachability check and the wizard's join, which dial whatever address they
  // are given.
  http::Middleware reach_limit;
  // Where this node's proposed identity (host name, IPv4 address, consensus port) comes from.
  platform::setup::HintSources hints;
  RaftEnvWriter write_env;
};

// What the cluster's routes need of the server around them.
struct RouteOptions {
  log::Logger logger;
  ServerFacts server;
  auth::users::UserService& users;
  platform::setup::HintSources hints;
  RaftEnvWriter write_env;
};

// The cluster's endpoints, whose handlers live with the cluster's control, mounted over this
// server's controller, and the bridge's; the limiters and access classes come from the shared set.
module::Routes Routes(Controller& node, RouteOptions options);

// A node told to run the consensus layer must be told who it is and where to listen.
Status CheckRaftSettings(const cluster::raft::RaftConfig& cfg);

// What RaftEnvWriter does: the named variables set through the one writer of the .env file (its
// lock, layout, 0600 and rename). Values with CR, LF or NUL are refused: they would smuggle
// further settings into the file.
Status WriteRaftEnvLines(platform::setup::ConfigWriter& writer,
                         const std::map<std::string, std::string>& lines);

// After an activation: the settings file names this cluster and node and turns the layer on, so
// the next start runs the same node. Writes only when something changes, and never a file
// without token secrets (the writer refuses one); a failure is logged, never fatal.
void PersistRaftIdentity(platform::setup::ConfigWriter& writer, const log::Logger& logger,
                         const std::string& cluster_id, const std::string& node_id);

}  // namespace keldra::app::clusternode
