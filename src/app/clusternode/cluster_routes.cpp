/*
 * Connects the cluster's HTTP endpoints to this server's controller and keeps the settings file in
 * line with the node's cluster identity. Routes returns a function that collects the server's
 * guards and facts in one ClusterRouteDeps, from which the control routes and the bridge routes
 * are mounted. Most of what the handlers need is passed as callbacks that refer to the controller,
 * so the controller must outlive the routes. A join acts on the server through ControllerNode. The
 * functions after Routes check the start-up settings and write to the settings file through a
 * ConfigWriter.
 */
#include "app/clusternode/cluster_routes.h"

#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "app/clusternode/bridge_routes.h"
#include "auth/middleware/auth.h"
#include "auth/users/service.h"
#include "cluster/hosts/node_alert.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/routes.h"
#include "cluster/raft/identity.h"
#include "cluster/raft/service.h"
#include "lib/base/strings.h"
#include "lib/raft/transport_key.h"
#include "platform/envvars/names.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

namespace control = cluster::raft::control;

namespace {

// The joining side's view of this server: the controller, the accounts and the settings file
// through its one writer.
class ControllerNode final : public control::LocalNode {
 public:
  // Holds references to the controller and the accounts, so both must outlive it. The writer may
  // be empty; RecordIdentity then has nothing to write to.
  ControllerNode(Controller& c, auth::users::UserService& users, RaftEnvWriter write_env)
      : c_(c), users_(users), write_env_(std::move(write_env)) {}

  cluster::raft::Service& Raft() override { return c_.Raft(); }
  std::string RaftBootError() const override { return c_.RaftBootError(); }
  Status ActivateRaft(const Context& ctx, const cluster::raft::RaftConfig& cfg) override {
    return c_.ActivateRaft(ctx, cfg);
  }
  Status ShutdownAndWipeRaft() override { return c_.ShutdownAndWipeRaft(); }
  Status SettleJoin(const Context& ctx) override { return c_.SettleJoin(ctx); }
  void ReconcileClusterSecret(const Context& ctx) override { c_.ReconcileClusterSecret(ctx); }
  Status AdvertiseSelfNow(const Context& ctx) override { return c_.AdvertiseSelfNow(ctx); }
  bool SetMissingBootSecrets(const control::BootSecrets& secrets) override {
    return c_.SetMissingBootSecrets(secrets.access, secrets.refresh);
  }
  void TrustAuthority(const std::string& pem) override { c_.Trust().Add(pem); }
  // An empty URL removes one the file held: a URL given before belongs to another setup.
  Status RecordIdentity(const cluster::raft::RaftConfig& cfg,
                        const std::optional<control::BootSecrets>& taken) override {
    // Success rather than failure: a server without a settings writer can still join, it just
    // records nothing.
    if (!write_env_) return Ok();
    // Switches are written out in both states: a node that joins with Bootstrap off gets "false",
    // which replaces a "true" left from an earlier setup. The data directory is passed through
    // RaftDataDirSetting together with the configured one, not written as it stands in cfg.
    std::map<std::string, std::string> lines = {
        {platform::envvars::kRaftEnabled, "true"},
        {platform::envvars::kRaftClusterID, cfg.ClusterID},
        {platform::envvars::kRaftNodeID, cfg.NodeID},
        {platform::envvars::kRaftBindAddr, cfg.BindAddr},
        {platform::envvars::kRaftAdvertiseAddr, cfg.AdvertiseAddr},
        {platform::envvars::kRaftDataDir,
         cluster::raft::RaftDataDirSetting(cfg.DataDir, c_.ConfiguredDataDir())},
        {platform::envvars::kRaftBootstrap, cfg.Bootstrap ? "true" : "false"},
        {platform::envvars::kRaftAdvertisePublicURL, cfg.AdvertiseURL}};
    // Without taken secrets the two names stay out of the map, and the writer leaves lines that
    // are not in the map as they are.
    if (taken) {
      lines[platform::envvars::kJWTSecret] = taken->access;
      lines[platform::envvars::kRefreshSecret] = taken->refresh;
    }
    return write_env_(lines);
  }
  Status TakeOverUplink(const std::string& secret, const std::vector<std::string>& seeds) override {
    return ApplyBridgeUplink(c_, write_env_, secret, seeds);
  }
  Result<std::int64_t> CountAccounts(const Context& ctx) override { return users_.Count(ctx); }

 private:
  Controller& c_;
  auth::users::UserService& users_;
  RaftEnvWriter write_env_;
};

// What the cluster endpoints ask of the member they run on.
control::HandlerDeps MemberDeps(const ClusterRouteDeps& deps) {
  // Plain values such as the cluster ID, the version and the capabilities are read once, when the
  // routes are mounted. What may change while the server runs is a callback, which asks the
  // controller again each time it is called.
  Controller& c = deps.cluster;
  return {.svc = &c.Raft(),
          .replicator = &c.Replicator(),
          .db = &c.DB(),
          .logger = deps.logger,
          .cluster_id = c.BootConfig().ClusterID,
          .boot_error = [&c] { return c.RaftBootError(); },
          .transport_key = [&c] { return c.TransportKey(); },
          .version = deps.server.version,
          .forward_secret = [&c] { return c.CurrentClusterHMACSecret(); },
          .node_key = [&c] { return c.OwnNodeKey(); },
          .reset_config = [&c] { return c.ResetRaftConfig(); },
          .wipe_state = [&c] { return c.WipeRaftState(Context::Background()); },
          .factory_reset = [&c] { return c.FactoryResetRaft(); },
          .isolation = [&c]() -> std::optional<nlohmann::ordered_json> {
            // Fetched once and kept, so that the test and the conversion see the same alert.
            // nullopt stands for "no alert", which the caller can tell from any JSON value.
            auto alert = c.IsolationAlert();
            if (!alert) return std::nullopt;
            return cluster::hosts::ToJson(*alert);
          },
          .membership = [&c]() -> std::optional<nlohmann::ordered_json> {
            // As for isolation: one fetch, and nullopt when there is nothing to report.
            auto alert = c.MembershipAlert();
            if (!alert) return std::nullopt;
            return cluster::hosts::ToJson(*alert);
          },
          .caller_id = auth::middleware::UserIDFrom,
          .reattach = [&c](const Context& ctx,
                           const std::string& addr) { return c.ReattachNode(ctx, addr); },
          .membership_state = [&c] { return c.MemberStateNow(); },
          .picker_info = [&c] { return BridgeSamples(c); },
          .bridge_info = [&c] { return c.BridgeInfo(); },
          .bridge_receiving = [&c] { return c.GetBridgeReceiver() != nullptr; },
          .bridge_uplink =
              [&c, file = BootBridgeSettings(deps)] {
                // The start-up settings were captured when the callback was built; the controller
                // lays what is in force over them at each call, so a bridge reconfigured later
                // shows up without mounting the routes again.
                auto v = c.BridgeSettings(file);
                return control::HandlerDeps::Uplink{.secret = v.secret, .seeds = v.seeds};
              },
          .trust = c.Trust().Source(),
          .ca_fingerprint = [&c] { return c.Trust().AuthorityFingerprint(); },
          .join_url =
              [&c, http_addr = deps.server.http_addr, tls = deps.server.tls] {
                // The current configuration, not the one from the start, since a join or an
                // activation may have changed the addresses. The listen address and the TLS flag
                // are copies, because deps is gone by the time this runs.
                const cluster::raft::RaftConfig rc = c.CurrentRaftConfig();
                // A public URL that was set wins; otherwise one is derived from the consensus
                // address, the HTTP listen address and whether TLS is on.
                std::string url = rc.AdvertiseURL.empty()
                                      ? control::DeriveNodeURL(rc.AdvertiseAddr, http_addr, tls)
                                      : rc.AdvertiseURL;
                // No URL could be formed: the empty string goes back as it is and is not passed to
                // BrowserURL.
                if (url.empty()) return url;
                return control::BrowserURL(
                    url, tls ? std::vector<std::string>{"https"} : std::vector<std::string>{});
              },
          .deliveries = [&c] { return c.MetricDeliveries(); },
          .capabilities = c.Capabilities()};
}

control::RouteDeps ControlDeps(const ClusterRouteDeps& deps) {
  // The handlers of a running member and the joining side are set up from the same deps. The
  // joining side gets its ControllerNode as a shared pointer, so the node lives as long as
  // something holds the joiner's settings.
  Controller& c = deps.cluster;
  return {.handler = MemberDeps(deps),
          .joiner = {.logger = deps.logger,
                     .node = std::make_shared<ControllerNode>(c, deps.users, deps.write_env),
                     .boot = c.BootConfig(),
                     .http_addr = deps.server.http_addr,
                     .tls = deps.server.tls,
                     .version = deps.server.version,
                     .hints = deps.hints},
          .receive_metrics =
              [&c](http::Request& req, http::Response& res) {
                // Asked at each request, so a receiver that comes or goes after mounting is
                // noticed. While there is none, the sender gets a 404.
                auto receiver = c.GetMetricReceiver();
                if (!receiver) {
                  api::httputil::WriteError(res, 404, "metric stream not enabled on this node");
                  return;
                }
                receiver->Handle(req, res);
              },
          .anyone = deps.anyone,
          .peer = deps.peer,
          .user_or_node = deps.user_or_node,
          .admin = deps.admin,
          .join_limit = deps.join_limit,
          .forward_limit = deps.forward_limit,
          .reach_limit = deps.reach_limit};
}

}  // namespace

// The options are copied into the returned function, but the controller and the accounts service
// inside the options are references and must outlive it. Mounting waits until the server calls the
// function, because the guards are known only then.
module::Routes Routes(Controller& node, RouteOptions o) {
  return [&node, o](const module::Web& web) {
    const auto& g = web.guards;
    // Lives only for this call. Handlers must keep copies or references to the controller itself,
    // never a reference to deps.
    const ClusterRouteDeps deps{.logger = o.logger,
                                .server = o.server,
                                .cluster = node,
                                .users = o.users,
                                .anyone = g.anyone,
                                .peer = g.peer,
                                .user_or_node = g.user_or_node,
                                .admin = g.admin,
                                .join_limit = g.limiters.RaftJoin,
                                .forward_limit = g.limiters.RaftForward,
                                .reach_limit = g.limiters.ReachCheck,
                                .hints = o.hints,
                                .write_env = o.write_env};
    control::RegisterRoutes(web.root, web.api, ControlDeps(deps));
    RegisterBridgeRoutes(web.api, deps);
  };
}

Status CheckRaftSettings(const cluster::raft::RaftConfig& cfg) {
  // With the layer off nothing else is looked at, not even a malformed transport key.
  if (!cfg.Enabled) return Ok();
  // Names are gathered before failing, so one message tells the operator everything to set: with a
  // blank node ID and bind address it reads "RAFT_ENABLED=true needs RAFT_NODE_ID, RAFT_BIND_ADDR
  // set". A value made of blanks counts as missing.
  std::vector<std::string> missing;
  if (strings::Trim(cfg.ClusterID).empty()) missing.push_back(platform::envvars::kRaftClusterID);
  if (strings::Trim(cfg.NodeID).empty()) missing.push_back(platform::envvars::kRaftNodeID);
  if (strings::Trim(cfg.BindAddr).empty()) missing.push_back(platform::envvars::kRaftBindAddr);
  if (!missing.empty()) {
    return Failf("{}=true needs {} set", platform::envvars::kRaftEnabled,
                 strings::Join(missing, ", "));
  }
  // The transport key is optional: an empty one passes, and only a key that was given has to
  // decode.
  if (!cfg.TransportKey.empty() && !keldra::raft::DecodeTransportKey(cfg.TransportKey)) {
    return Failf("{} must be 64 hexadecimal digits (e.g. from: openssl rand -hex 32)",
                 platform::envvars::kRaftTransportKey);
  }
  // Comes last, so it sees a configuration whose three required values are present.
  return cluster::raft::CheckIdentity(cfg);
}

void PersistRaftIdentity(platform::setup::ConfigWriter& writer, const log::Logger& logger,
                         const std::string& cluster_id, const std::string& node_id) {
  if (cluster_id.empty()) return;
  // Returned from the update to leave it without writing. Being a value of its own, it can be told
  // from a real failure afterwards.
  static const Sentinel kUnchanged{"raft identity unchanged"};
  auto written = writer.Update([&](platform::setup::ConfigValues& v) -> Status {
    // Both token secrets must be there; with either one blank the file is left as it is.
    if (strings::Trim(v.JWTSecret).empty() || strings::Trim(v.RefreshSecret).empty()) {
      return Fail(kUnchanged);
    }
    bool changed = false;
    // Compared without surrounding blanks, so " c1 " in the file counts as c1 and causes no
    // rewrite.
    if (strings::Trim(v.RaftClusterID) != cluster_id) {
      v.RaftClusterID = cluster_id;
      changed = true;
    }
    // An empty node ID means "not given": the file keeps the one it has, while the cluster ID may
    // still change.
    if (!node_id.empty() && strings::Trim(v.RaftNodeID) != node_id) {
      v.RaftNodeID = node_id;
      changed = true;
    }
    // " TRUE " already counts as on; anything else, an empty value included, becomes "true".
    if (strings::ToLower(strings::Trim(v.RaftEnabled)) != "true") {
      v.RaftEnabled = "true";
      changed = true;
    }
    if (!changed) return Fail(kUnchanged);
    return Ok();
  });
  // The caller gets no status back, so the log is the only place where a failed write shows.
  if (!written && !written.error().Is(kUnchanged)) {
    logger.Warn("raft: persist cluster identity to env failed", {{"error", written.error()}});
  }
}

Status WriteRaftEnvLines(platform::setup::ConfigWriter& writer,
                         const std::map<std::string, std::string>& lines) {
  // All values are checked before the update starts, so one bad value stops the whole set.
  for (const auto& [k, v] : lines) {
    // The length is given because a bare literal would end at its NUL, and values holding a NUL
    // would then pass.
    if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Failf("refusing to write {}: the value holds a line break or NUL", k);
    }
  }
  auto written = writer.Update([&lines, &writer](platform::setup::ConfigValues& values) -> Status {
    for (const auto& [k, v] : lines) {
      // The first name or value that cannot be set ends the update with its own error, and names
      // set before it are not written either.
      if (auto st = platform::setup::SetVariable(writer.Layout(), values, k, v); !st) return st;
    }
    return Ok();
  });
  if (!written) return Fail(written.error());
  return Ok();
}

}  // namespace keldra::app::clusternode
