#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/config/config.h"
#include "app/di/container.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"

namespace keldra::app::server {

// Writes the RAFT_* lines of the settings file (name → value), leaving every other line as it
// is. Handed in by the start-up code so that one writer owns the file.
using RaftEnvWriter = std::function<Status(const std::map<std::string, std::string>& raft_lines)>;

struct ClusterRouteDeps {
  log::Logger logger;
  const config::Config& cfg;
  di::Container& container;
  http::Middleware user_or_node;
  http::Middleware admin;
  http::Middleware join_limit;
  RaftEnvWriter write_env;
};

// The cluster endpoints under /api/v1/raft, and the joining side under /api/v1/setup: a fresh
// server that is given a member's URL and a join token joins that member's cluster.
void RegisterClusterRoutes(http::RouteGroup& api, const ClusterRouteDeps& deps);

// A node told to run the consensus layer must be told who it is and where to listen.
Status CheckRaftSettings(const cluster::raft::RaftConfig& cfg);

// The private settings-file writer behind RaftEnvWriter: the named keys replaced in place or
// appended, the file written 0600 through a temporary file and a rename. Values with CR, LF or
// NUL are refused: they would smuggle further settings into the file.
Status WriteRaftEnvLines(const std::string& path, const std::map<std::string, std::string>& lines);

}  // namespace keldra::app::server
