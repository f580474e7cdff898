#pragma once

#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/joiner.h"
#include "lib/http/router.h"

namespace keldra::cluster::raft::control {

struct RouteDeps {
  HandlerDeps handler;
  JoinerDeps joiner;
  // Metric batches from the other nodes.
  http::Handler receive_metrics;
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
};

// The cluster's endpoints: the writes a follower forwards to the leader (on the engine's root),
// those under /api/v1/raft, the signed node-to-node /api/v1/cluster requests, the joining side
// under /api/v1/setup, where a fresh server given a member's URL and a join token joins that
// member's cluster, and the administrator's /api/v1/cluster routes that start a cluster on a
// running server, join it to one, or propose the addresses to advertise.
void RegisterRoutes(http::Router& root, const http::RouteGroup& api, RouteDeps deps);

}  // namespace keldra::cluster::raft::control
