#include "cluster/raft/control/routes.h"

#include <memory>
#include <vector>

#include "api/httputil/respond.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/member_check.h"
#include "cluster/raft/forward.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;

namespace {

// The peer catalog read that decides whether a forward may name no receiving node.
constexpr auto kCatalogReadBudget = 2s;

// The forward endpoint checks the sender's signature itself; while the consensus layer is off it
// has nothing to apply the writes to.
void RegisterForward(http::Router& root, const RouteDeps& deps) {
  const HandlerDeps& h = deps.handler;
  // Forwards that name no receiving node are taken only while some member signs nothing else.
  auto unbound_allowed = [svc = h.svc, db = h.db, cluster_id = h.cluster_id] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCatalogReadBudget);
    const std::string live = svc->Status().ClusterID;
    return !MissingCapability(ctx, db, svc, live.empty() ? cluster_id : live,
                              kCapabilityForwardToNode)
                .empty();
  };
  auto standing = [svc = h.svc, db = h.db](std::string_view from) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCatalogReadBudget);
    return StandingOf(ctx, db, svc->Status(), from);
  };
  auto forward = std::make_shared<ForwardHandler>(h.svc, h.cluster_id, h.forward_secret, h.logger,
                                                  SystemClock(), unbound_allowed, standing);
  root.POST(kForwardPath, http::Bind(forward, &ForwardHandler::Forward),
            {deps.peer,
             [forward](http::Request& req, http::Response& res, const http::Next& next) {
               forward->KeyBySender(req, res, next);
             },
             deps.forward_limit});
}

void RegisterMemberRoutes(const http::RouteGroup& api, const RouteDeps& deps) {
  auto h = std::make_shared<Handler>(deps.handler);
  auto bind = [h](void (Handler::*fn)(http::Request&, http::Response&)) {
    return http::Bind(h, fn);
  };
  const std::vector<http::Middleware> admin = {deps.user_or_node, deps.admin};
  api.GET("/raft/ping", bind(&Handler::Ping), {deps.anyone});
  // Metric batches from the other nodes: open, their signature is the check.
  api.POST("/cluster/metrics", deps.receive_metrics, {deps.peer});
  // The join token in the request is the joining node's credential.
  api.POST("/raft/join", bind(&Handler::Join), {deps.peer, deps.join_limit});
  api.GET("/raft/status", bind(&Handler::Status), admin);
  api.POST("/raft/peers", bind(&Handler::AddPeer), admin);
  api.DELETE("/raft/peers/:id", bind(&Handler::RemovePeer), admin);
  api.POST("/raft/join-token", bind(&Handler::IssueJoinToken), admin);
  api.POST("/raft/probe-voter", bind(&Handler::ProbeVoter), admin);
  api.POST("/raft/leave", bind(&Handler::Leave), admin);
  api.POST("/raft/reset", bind(&Handler::ResetConfig), admin);
  api.POST("/raft/wipe-state", bind(&Handler::WipeState), admin);
  api.POST("/raft/factory-reset", bind(&Handler::FactoryReset), admin);
  api.POST("/raft/reattach", bind(&Handler::Reattach), admin);
  api.GET("/raft/reattach", bind(&Handler::ReattachOutcome), admin);
  // Signed node-to-node requests: the signature is their only credential. A follower asks the
  // leader which members answer it.
  api.POST("/cluster/leave", bind(&Handler::ClusterLeave), {deps.peer, deps.forward_limit});
  api.POST("/cluster/reattach", bind(&Handler::ClusterReattach), {deps.peer, deps.forward_limit});
  api.POST("/cluster/contacts", bind(&Handler::ClusterContacts), {deps.peer, deps.forward_limit});
}

void RegisterJoiningRoutes(const http::RouteGroup& api, const RouteDeps& deps) {
  auto joiner = std::make_shared<Joiner>(deps.joiner);
  auto bind = [joiner](void (Joiner::*fn)(http::Request&, http::Response&)) {
    return http::Bind(joiner, fn);
  };
  const std::vector<http::Middleware> admin = {deps.user_or_node, deps.admin};
  // The reachability check dials any address it is given: before the first account exists the
  // wizard needs it, afterwards only an administrator may use it.
  http::Middleware setup_or_admin = http::AccessClass(
      "anyone until set-up, then admin",
      [node = deps.joiner.node, user_or_node = deps.user_or_node, admin = deps.admin](
          http::Request& req, http::Response& res, const http::Next& next) {
        auto accounts = node->CountAccounts(api::httputil::RequestContext(req));
        if (!accounts) {
          return api::httputil::WriteError(res, 500, "internal_error",
                                           "Failed to check setup status");
        }
        if (*accounts == 0) return next();
        user_or_node(req, res, [&] { admin(req, res, next); });
      });
  // The wizard's join is refused by its handler once an account exists.
  api.POST("/setup/join-raft-cluster", bind(&Joiner::JoinRaftCluster),
           {deps.anyone, deps.reach_limit});
  api.GET("/setup/raft-progress", bind(&Joiner::RaftProgress), {deps.anyone});
  api.POST("/setup/check-reachable", bind(&Joiner::CheckReachable),
           {deps.reach_limit, setup_or_admin});
  api.POST("/cluster/start", bind(&Joiner::AdminStartCluster), admin);
  api.POST("/cluster/join", bind(&Joiner::AdminJoinCluster), admin);
  api.GET("/cluster/advertise-hints", bind(&Joiner::AdvertiseHints), admin);
}

}  // namespace

void RegisterRoutes(http::Router& root, const http::RouteGroup& api, RouteDeps deps) {
  RegisterForward(root, deps);
  RegisterMemberRoutes(api, deps);
  RegisterJoiningRoutes(api, deps);
}

}  // namespace keldra::cluster::raft::control
