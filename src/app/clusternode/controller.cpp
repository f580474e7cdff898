// The cluster node's controller: activating the consensus layer, what it remembers of
// it, and the loops that keep a cluster's membership, peer catalog and token secrets in line.
#include <algorithm>
#include <cstdlib>

#include "app/clusternode/controller.h"
#include "app/clusternode/health_problems.h"
#include "app/clusternode/isolation_alert.h"
#include "app/clusternode/membership_alert.h"
#include "app/clusternode/stall_alert.h"
#include "app/clusternode/storage_alert.h"
#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "auth/users/token_service.h"
#include "cluster/bridge/uplink.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/hearing.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/restore.h"
#include "cluster/hosts/service.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/commands.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/activation.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/config_cell.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/isolation.h"
#include "cluster/raft/control/membership.h"
#include "cluster/raft/leader_unpublished.h"
#include "cluster/raft/payloads.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "cluster/raft/storage_watch.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/repository.h"
#include "lib/base/strings.h"
#include "lib/db/store_fault.h"
#include "lib/raft/transport_key.h"
#include "metrics/registry/registry.h"
#include "platform/hostnet/hostnet.h"
#include "platform/setup/hints.h"
#include "platform/stream/broker.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

using namespace std::chrono_literals;

namespace {

constexpr auto kAdvertiseTick = 3s;
constexpr auto kAdvertiseRefresh = 10min;
constexpr auto kAdvertiseRetry = 30s;
constexpr auto kSettlePoll = 250ms;
constexpr auto kReconcileFirst = 5s;
constexpr auto kReconcileEvery = 20s;
constexpr auto kStallAlertEvery = 1s;
constexpr auto kStorageWatchEvery = 1s;
constexpr auto kDatabaseWatchEvery = 5s;
constexpr auto kSubmitBudget = 5s;
constexpr auto kCapabilityCheck = 2s;
constexpr auto kBackfillCatchUp = std::chrono::minutes(10);
constexpr auto kBackfillBudget = 10s;

// How many rows a failed backfill had submitted.
int Submitted(const Error& err) {
  const int* n = err.Detail<int>();
  return n != nullptr ? *n : 0;
}

}  // namespace

Controller::Controller(Deps deps)
    : logger_(std::move(deps.logger)),
      db_(deps.db),
      broker_(deps.broker),
      raft_(deps.raft),
      replicator_(deps.replicator),
      secrets_(deps.secrets),
      kinds_(deps.kinds),
      hosts_(deps.hosts),
      host_appliers_(deps.host_appliers),
      host_service_(deps.host_service),
      node_alerts_(deps.node_alerts),
      users_(deps.users),
      tokens_(deps.tokens),
      connectors_(deps.connectors),
      commands_(std::move(deps.commands)),
      boot_(std::move(deps.boot)),
      http_addr_(std::move(deps.http_addr)),
      data_dir_(std::move(deps.data_dir)),
      version_(std::move(deps.version)),
      capabilities_(std::move(deps.capabilities)),
      identity_(std::move(deps.identity)),
      network_(deps.network != nullptr ? *deps.network : platform::hostnet::DefaultView()),
      metrics_persist_interval_(deps.metrics_persist_interval),
      persist_identity_(std::move(deps.persist_identity)),
      write_env_(std::move(deps.write_env)),
      request_ipv4_(std::move(deps.request_ipv4)),
      batch_members_(std::move(deps.batch_members)),
      batch_format_(cluster::metricstream::FormatOf(batch_members_)),
      hooks_(std::move(deps.hooks)),
      hearing_(deps.hearing),
      trust_(std::make_unique<platform::tlsca::PeerTrust>(
          std::make_unique<cluster::raft::ClusterConfigCell<platform::tlsca::Store>>(
              cluster::raft::NewClusterConfigStore(&db_, &replicator_, "tls_ca")))),
      member_(boot_.Enabled && !boot_.ClusterID.empty()) {
  replicator_.SetMembership([this] { return MemberStateNow(); });
}

Controller::~Controller() {
  loops_cancel_();
  cluster_loops_.clear();
  replicator_.SetMembership({});
}

cluster::raft::MemberState Controller::MemberStateNow() const {
  using cluster::raft::LayerPause;
  if (!raft_.Enabled()) {
    cluster::raft::MemberState state = member_.State();
    // A start after a storage fault that failed: what is named is the fault, as it stands now.
    if (auto watch = storage_watch_.load(); watch && state.pause == LayerPause::kWaitingToStart) {
      if (auto fault = watch->Current()) state.detail = fault->Error;
    }
    return state;
  }
  // An engine stopped over a write of its files that failed takes no entries until the layer is
  // started anew.
  if (auto watch = storage_watch_.load()) {
    if (auto fault = watch->Current(); fault && fault->Halted) {
      return {.member = true, .pause = LayerPause::kStorageFault, .detail = fault->Error};
    }
  }
  // The cluster said it no longer counts this node in: a write through it would wait for a
  // leader that refuses it.
  if (auto alert = membership_alert_.load(); alert && alert->Kind == kAlertRemoved) {
    return {.member = true, .pause = LayerPause::kRemoved};
  }
  return {.member = true, .pause = LayerPause::kNone};
}

std::string Controller::PausedBecause() const {
  const cluster::raft::MemberState state = MemberStateNow();
  if (cluster::raft::RouteOf(state) != cluster::raft::WriteRoute::kRefuse) return {};
  return cluster::raft::PauseText(state);
}

cluster::raft::Service& Controller::Raft() { return raft_; }

std::pair<std::string, std::string> Controller::NodeIdentity() const { return identity_(); }

bool Controller::MayMintClusterState() const {
  // A member whose layer is down holds the cluster's state, which it cannot see change now.
  if (cluster::raft::RouteOf(MemberStateNow()) == cluster::raft::WriteRoute::kRefuse) return false;
  return cluster::raft::MayMintClusterState(raft_);
}

std::string Controller::CurrentClusterHMACSecret() const { return secrets_.Current(); }

std::vector<std::string> Controller::BootSecrets() const { return secrets_.Boot(); }

void Controller::SetClusterHMACSecret(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(activate_mu_);
  secrets_.Adopt(std::move(secret));
  const std::string current = secrets_.Current();
  if (metric_sender_) metric_sender_->SetIntraSecret(current);
  if (metric_receiver_) metric_receiver_->SetIntraSecret(current);
}

Status Controller::Close() {
  std::lock_guard lock(activate_mu_);
  return raft_.Close();
}

void Controller::ActivateAtBoot(const cluster::raft::RaftConfig& cfg) {
  auto st = ActivateRaft(Context::Background(), cfg);
  if (st) return;
  {
    std::lock_guard lock(activate_mu_);
    raft_boot_error_ = st.error().Message();
  }
  // Still a member: its writes wait for the layer rather than go to this node alone, and the
  // layer is tried again. One that is none (its settings name no cluster) has nothing to retry.
  const bool member = member_.State().member;
  const std::chrono::seconds wait = member ? ScheduleBootRetry(cfg, st.error()) : 0s;
  logger_.Warn(
      member ? "raft: boot-time activation failed; continuing with Raft disabled and trying again"
             : "raft: boot-time activation failed; continuing with Raft disabled",
      {{"error", st.error()},
       {"node_id", cfg.NodeID},
       {"bind_addr", cfg.BindAddr},
       {"advertise", cfg.AdvertiseAddr},
       {"retry_in_seconds", wait.count()},
       {"hint", platform::setup::raftActivationUserMsg(st.error().Message(), cfg.BindAddr)}});
}

Status Controller::ActivateRaft(const Context& ctx, cluster::raft::RaftConfig cfg) {
  std::function<void()> hook;
  const cluster::raft::MemberState before = member_.State();
  if (!raft_.Enabled()) member_.Paused(cluster::raft::LayerPause::kStarting);
  Status st = ActivateGuarded(ctx, std::move(cfg), hook);
  if (!st && !raft_.Enabled()) member_.Restore(before);
  // Outside the lock: the hook (starting collection) may ask this object for anything.
  if (st && hook) hook();
  if (st && persist_identity_) {
    cluster::raft::RaftConfig now = CurrentRaftConfig();
    persist_identity_(now.ClusterID, now.NodeID);
  }
  if (st && raft_.IsLeader()) StartLeaderBackfill();
  return st;
}

void Controller::StartLeaderBackfill() {
  std::lock_guard lock(backfill_mu_);
  backfill_tasks_.emplace_back([this](std::stop_token stop) {
    const auto give_up = std::chrono::steady_clock::now() + kBackfillCatchUp;
    while (!LogCaughtUp()) {
      if (stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() >= give_up) {
        logger_.Warn(
            "raft: skipping the user/host backfill — this node has not finished applying its "
            "log, and republishing rows from behind would overwrite the cluster's current state");
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), kBackfillBudget);
    if (auto users = auth::users::BackfillLocalUsers(ctx, replicator_, users_); !users) {
      logger_.Warn("raft: user backfill failed",
                   {{"submitted", Submitted(users.error())}, {"error", users.error()}});
    } else if (*users > 0) {
      logger_.Info("raft: backfilled local users into replicated log", {{"submitted", *users}});
    }
    if (auto hosts = cluster::hosts::BackfillLocalHosts(ctx, replicator_, hosts_); !hosts) {
      logger_.Warn("raft: host backfill failed",
                   {{"submitted", Submitted(hosts.error())}, {"error", hosts.error()}});
    } else if (*hosts > 0) {
      logger_.Info("raft: backfilled local hosts into replicated log", {{"submitted", *hosts}});
    }
  });
}

void Controller::ReconcileConnectorBackfill(const Context& ctx) {
  if (connector_backfill_done_ || !raft_.Enabled() || !LogCaughtUp()) return;
  auto [bounded, cancel] = WithTimeout(ctx, kBackfillBudget);
  auto submitted = connectors::registry::BackfillLocalConnectors(bounded, replicator_, connectors_);
  if (!submitted) {
    logger_.Warn("raft: connector backfill failed (will retry)",
                 {{"submitted", Submitted(submitted.error())}, {"error", submitted.error()}});
    return;
  }
  connector_backfill_done_ = true;
  if (*submitted > 0) {
    logger_.Info("raft: backfilled local connectors into replicated log",
                 {{"submitted", *submitted}});
  }
}

void Controller::RunSubsystemReconcilers(const Context& ctx) {
  if (!raft_.Enabled() || !LogCaughtUp()) return;
  for (const module::ClusterHooks& hooks : hooks_) {
    if (hooks.reconcile) hooks.reconcile(ctx);
  }
}

void Controller::SetPostActivateHook(std::function<void()> hook) {
  std::lock_guard lock(activate_mu_);
  post_activate_ = std::move(hook);
}

Status Controller::ActivateGuarded(const Context& ctx, cluster::raft::RaftConfig cfg,
                                   std::function<void()>& hook) {
  std::lock_guard lock(activate_mu_);
  return ActivateLocked(ctx, std::move(cfg), hook);
}

// The state machine's appliers and what they write, and the layer started with them.
Result<cluster::raft::Activation> Controller::ActivateLayer(const Context& ctx,
                                                            const cluster::raft::RaftConfig& cfg) {
  namespace raft = cluster::raft;
  // The appliers' repositories stamp rows with each command's time, so every node stores the
  // same times of change.
  if (!command_clock_) command_clock_ = std::make_unique<raft::CommandClock>();
  // Batches that reach the log are ingested like posted ones, by a sink of the appliers' own: no
  // receivers, every batch stored.
  applier_sink_ =
      std::make_shared<cluster::metricstream::MetricSink>(cluster::metricstream::SinkDeps{
          .logger = logger_,
          .hosts = host_appliers_.ApplierRepo(*command_clock_),
          .samples = kinds_.Relays(),
          .publish = [broker = &broker_](
                         std::shared_ptr<const std::string> m) { broker->Publish(std::move(m)); },
          .local_cluster = cfg.ClusterID});
  // Each module registers the commands that write its records.
  const raft::ApplierEnv env{
      .ClusterID = cfg.ClusterID, .Clock = command_clock_.get(), .Logger = &logger_};
  auto commands = std::make_shared<raft::CommandRegistry>();
  for (const raft::CommandSet& set : commands_ ? commands_() : std::vector<raft::CommandSet>{}) {
    if (!set.Register) continue;
    if (auto st = set.Register(*commands, env); !st) return Fail(st.error());
  }
  if (auto st = cluster::metricstream::RegisterCommands(
          *commands, {.Env = env, .Sink = applier_sink_, .Format = batch_format_});
      !st) {
    return Fail(st.error());
  }
  // The token secrets are sealed at rest under this node's start-up secret: it stays the same
  // for the node's life, while the secret in force changes when the cluster's is adopted.
  // A server the setup wizard set up gets its start-up secret only then (SetMissingBootSecrets),
  // so the key is read when it is needed.
  return raft::Activate(ctx, &raft_,
                        {.Logger = logger_,
                         .DB = &db_,
                         .Appliers = {.Logger = &logger_,
                                      .DB = &db_,
                                      .ClusterID = cfg.ClusterID,
                                      .Clock = command_clock_.get(),
                                      .ClusterSecret = [this] { return secrets_.SealKey(); },
                                      .IsHub = [this] { return IsFederationHub(); },
                                      .Commands = std::move(commands)},
                         .Config = cfg,
                         .Restore = {{std::string(cluster::hosts::Host::TableName()),
                                      [this](db::Session& s, nlohmann::json& rows) {
                                        return cluster::hosts::LocalizeRestoredHosts(s, rows,
                                                                                     OwnMachine());
                                      }}}});
}

cluster::hosts::MachineIdentity Controller::OwnMachine() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSubmitBudget);
  auto info = host_service_.GetCurrentHostInfo(ctx);
  if (!info) {
    logger_.Warn("raft: could not collect this machine's identity for a snapshot restore",
                 {{"error", info.error()}});
    return {};
  }
  return {.MacAddress = info->MacAddress, .SystemHostID = info->HostID};
}

Status Controller::ActivateLocked(const Context& ctx, cluster::raft::RaftConfig cfg,
                                  std::function<void()>& hook) {
  if (raft_active_ && raft_.Enabled()) return Ok();
  cfg.Enabled = true;
  // Peers reach this node where it listens unless it says otherwise; the URL this node
  // advertises is derived from that address, so it must be known here too.
  if (cfg.AdvertiseAddr.empty()) cfg.AdvertiseAddr = cfg.BindAddr;
  // A hub records shared entries from the first one the log applies, replayed ones included.
  const bool was_hub = fed_hub_.exchange(
      cfg.Bridge.Enabled && cluster::bridge::NormalizeMode(cfg.Bridge.Mode) == "receive");
  auto activated = ActivateLayer(ctx, cfg);
  if (!activated) {
    fed_hub_ = was_hub;
    return Fail(activated.error());
  }
  activated->Node->SetForwardSecretProvider([this] { return CurrentClusterHMACSecret(); });
  LoadNodeKey(cfg.DataDir);
  activated->Node->SetNodeKey(node_key_.load());
  activated->Node->SetPeerTrust(trust_->Source());
  raft_fsm_ = activated->FSM;
  BuildMetricStream(cfg);
  if (hearing_ != nullptr) hearing_->MarkSince(std::chrono::system_clock::now());
  // Writes that older releases would skip wait until every member advertises what they need.
  auto missing = [this](const Context& c, std::string_view word) {
    auto [bounded, cancel] = WithTimeout(c, kCapabilityCheck);
    return cluster::raft::control::MissingCapability(bounded, &db_, &raft_, NodeIdentity().first,
                                                     word);
  };
  replicator_.SetReleaseCheck([missing](const Context& c) { return missing(c, "federation"); });
  replicator_.SetCapabilityCheck(missing);
  raft_cfg_snapshot_ = std::move(cfg);
  raft_active_ = true;
  member_.Running();
  const auto& bridge = raft_cfg_snapshot_.Bridge;
  if (bridge.Enabled || !strings::Trim(bridge.SharedSecret).empty()) {
    BuildBridgeLocked(bridge, raft_cfg_snapshot_.ClusterID, raft_cfg_snapshot_.NodeID);
    StartBridgeTasksLocked();
  }
  hook = post_activate_;
  return Ok();
}

bool Controller::SetMissingBootSecrets(const std::string& jwt_secret,
                                       const std::string& refresh_secret) {
  if (!secrets_.SetMissing(jwt_secret, refresh_secret)) return false;
  tokens_.SetSecrets(jwt_secret, refresh_secret);
  // A layer turned on before set-up built its metric stream without a secret, and would refuse
  // every other node's batch.
  SetClusterHMACSecret(jwt_secret);
  return true;
}

cluster::raft::RaftConfig Controller::CurrentRaftConfig() const {
  std::lock_guard lock(activate_mu_);
  return raft_cfg_snapshot_;
}

std::string Controller::RaftBootError() const {
  std::lock_guard lock(activate_mu_);
  return raft_boot_error_;
}

Result<std::string> Controller::TransportKey() const {
  auto key = keldra::raft::LoadTransportKey(CurrentRaftConfig().DataDir);
  if (!key) return Fail(key.error());
  return keldra::raft::EncodeTransportKey(*key);
}

bool Controller::LogCaughtUp() const { return cluster::raft::LogCaughtUp(raft_); }

Status Controller::AdvertiseSelfNow(const Context& ctx) {
  cluster::raft::RaftConfig cfg = CurrentRaftConfig();
  std::vector<std::string> capabilities = cluster::raft::CapabilitiesOf(capabilities_);
  // Only a node's own advertisement names its release: a leader that records another node's
  // address knows nothing of what that node runs.
  if (std::string word = cluster::raft::VersionCapability(version_); !word.empty()) {
    capabilities.push_back(std::move(word));
  }
  // The cluster pins the first key a node advertises: its requests are signed with it from then.
  if (auto key = node_key_.load()) capabilities.push_back(key->Capability());
  std::string url = cfg.AdvertiseURL;
  // A node that serves TLS is posted to over https: the other nodes' requests carry signed
  // writes and samples, and they verify it against the cluster's authority.
  const bool tls =
      std::find(capabilities.begin(), capabilities.end(), "https") != capabilities.end();
  if (url.empty()) url = cluster::raft::control::DeriveNodeURL(cfg.AdvertiseAddr, http_addr_, tls);
  // A URL given as http (a cluster started from a dashboard opened over http, or by an earlier
  // release) names the same port, where this node serves TLS: the peers' writes and samples go
  // there over https.
  if (!url.empty()) url = cluster::raft::control::BrowserURL(url, capabilities);
  if (url.empty() || !raft_.Enabled()) return Ok();
  auto [bounded, cancel] = WithTimeout(ctx, kSubmitBudget);
  auto st = replicator_.SubmitPeerNodeAdvertise(bounded, NodeIdentity().first, cfg.NodeID, url,
                                                capabilities);
  // A node that has just joined learns the leader's address a moment later: tried again.
  if (!st && st.error().Is(cluster::raft::kErrLeaderUnpublished)) {
    logger_.Info("raft: peer advertise waits for the leader's address (tried again)",
                 {{"error", st.error()}});
  } else if (!st) {
    logger_.Warn("raft: peer advertise failed", {{"error", st.error()}});
  }
  return st;
}

void Controller::LoadNodeKey(const std::string& dir) {
  if (dir.empty()) return;
  auto key = cluster::raft::NodeKey::LoadOrCreate(dir);
  if (!key) {
    // Its requests then carry the cluster's signature alone, which its peers take until the
    // cluster has pinned a key for it.
    logger_.Warn("raft: this node's own signing key is not available", {{"error", key.error()}});
    return;
  }
  node_key_.store(*key);
}

Controller::BootSecretsResult Controller::BootstrapClusterSecrets(const Context& ctx,
                                                                  const std::string& jwt,
                                                                  const std::string& refresh) {
  if (!raft_.Enabled()) return {jwt, refresh, Ok()};
  const std::string seal = secrets_.SealKey();
  auto jwt_read = cluster::raft::LookupTokenSecret(ctx, db_, "jwt_secret", seal);
  auto refresh_read = cluster::raft::LookupTokenSecret(ctx, db_, "refresh_secret", seal);
  if (!jwt_read || !refresh_read) {
    // Stored but not readable here: the cluster has its secrets, and seeding this node's own
    // would sign every earlier session out on every node.
    logger_.Warn("raft: the cluster's token secrets do not open on this node; not seeding any",
                 {{"error", !jwt_read ? jwt_read.error() : refresh_read.error()}});
    return {jwt, refresh, Ok()};
  }
  std::string cluster_jwt = *jwt_read;
  std::string cluster_refresh = *refresh_read;
  if (!cluster_jwt.empty() && !cluster_refresh.empty()) {
    logger_.Info("raft: using cluster-shared auth secrets from FSM");
    return {std::move(cluster_jwt), std::move(cluster_refresh), Ok()};
  }
  if (raft_.IsLeader() && !jwt.empty() && !refresh.empty()) {
    if (auto st = replicator_.SubmitAuthSecretSet(ctx, jwt, refresh); !st) {
      return {jwt, refresh, st};
    }
    logger_.Info("raft: seeded cluster auth secrets from local env");
  }
  return {jwt, refresh, Ok()};
}

void Controller::ReconcileClusterSecret(const Context& ctx) {
  if (!raft_.Enabled()) return;
  const auto [boot_jwt, boot_refresh] = secrets_.BootPair();
  auto [bounded, cancel] = WithTimeout(ctx, kSubmitBudget);
  auto jwt_read = cluster::raft::LookupTokenSecret(bounded, db_, "jwt_secret", boot_jwt);
  auto refresh_read = cluster::raft::LookupTokenSecret(bounded, db_, "refresh_secret", boot_jwt);
  // Secrets that are stored but do not open here are the cluster's all the same: a leader that
  // re-asserted its start-up pair instead would rotate them under every session.
  const bool unreadable = !jwt_read || !refresh_read;
  const std::string jwt = jwt_read ? *jwt_read : std::string();
  const std::string refresh = refresh_read ? *refresh_read : std::string();
  const bool leader = raft_.IsLeader();
  if (!leader) cluster_secret_log_asserted_ = false;
  if (leader && !cluster_secret_log_asserted_ && unreadable) {
    logger_.Warn("raft: the cluster's token secrets do not open on this node; not re-asserting",
                 {{"error", !jwt_read ? jwt_read.error() : refresh_read.error()}});
    cluster_secret_log_asserted_ = true;
  }
  if (leader && !cluster_secret_log_asserted_) {
    const bool cluster_pair = !jwt.empty() && !refresh.empty();
    const std::string& a = cluster_pair ? jwt : boot_jwt;
    const std::string& r = cluster_pair ? refresh : boot_refresh;
    if (!a.empty() && !r.empty()) {
      if (auto st = replicator_.SubmitAuthSecretSet(bounded, a, r); !st) {
        logger_.Warn("raft: re-assert cluster auth secret into log failed",
                     {{"error", st.error()}});
      } else {
        cluster_secret_log_asserted_ = true;
        logger_.Info(
            "raft: re-asserted cluster-shared auth secret into the replicated log (joiners now "
            "receive it)");
      }
    }
  }
  if (jwt.empty() || refresh.empty() || jwt == CurrentClusterHMACSecret()) return;
  SetClusterHMACSecret(jwt);
  tokens_.SetSecrets(jwt, refresh);
  logger_.Info(
      "raft: adopted cluster-shared auth secret from cluster_config (metrics + sessions now "
      "aligned)");
  // The leader refused this machine's row while it was signed with the start-up secret, and
  // drops the machine's figures until the row exists: it goes again now, not at the next store.
  auto [registering, end_registering] = WithTimeout(ctx, kSubmitBudget);
  if (auto host = host_service_.RegisterCurrentHostAnew(registering); !host) {
    logger_.Warn("raft: registering this machine with the cluster failed",
                 {{"error", host.error()}});
  }
}

Status Controller::SettleJoin(const Context& ctx) {
  if (!raft_.Enabled()) return Ok();
  const std::string seal = secrets_.BootPair().first;
  Status last = Failf("the cluster's token secrets have not arrived yet");
  do {
    // Until the cluster's secret signs this node's requests, the leader refuses its
    // advertisement, and the others take it for a node of an older release.
    auto jwt = cluster::raft::LookupTokenSecret(ctx, db_, "jwt_secret", seal);
    if (jwt && !jwt->empty()) {
      ReconcileClusterSecret(ctx);
      if (CurrentClusterHMACSecret() == *jwt) {
        last = AdvertiseSelfNow(ctx);
        if (last) return last;
      }
    }
  } while (!ctx.WaitFor(kSettlePoll));
  return last;
}

void Controller::SetAppContext(const Context& ctx) {
  std::lock_guard lock(activate_mu_);
  if (loops_started_) return;
  loops_started_ = true;
  app_ctx_ = ctx;
  StartBridgeTasksLocked();
  auto [loops_ctx, cancel] = WithCancel(ctx);
  loops_cancel_ = std::move(cancel);

  cluster_loops_.emplace_back([this, loops_ctx] {
    cluster::raft::control::MembershipManager m(&raft_, logger_);
    m.Run(loops_ctx);
  });
  StartAdvertiseLoop(loops_ctx);
  StartIsolationDetector(loops_ctx);
  StartStallAlertLoop(loops_ctx);
  StartMembershipWatch(loops_ctx);
  StartStorageWatch(loops_ctx);
  StartDatabaseWatch(loops_ctx);
  StartBootRetryLoop(loops_ctx);

  // The token secrets: 5 s after start, then every 20 s.
  cluster_loops_.emplace_back([this, loops_ctx] {
    if (loops_ctx.WaitFor(kReconcileFirst)) return;
    do {
      ReconcileClusterSecret(loops_ctx);
      ReconcileBridgeConfig(loops_ctx);
      ReconcileConnectorBackfill(loops_ctx);
      RunSubsystemReconcilers(loops_ctx);
    } while (!loops_ctx.WaitFor(kReconcileEvery));
  });
}

void Controller::StartAdvertiseLoop(const Context& loops_ctx) {
  // Self-advertising: when the URL changes, every 10 minutes, and at once on becoming leader;
  // never again within 30 s of a failure.
  cluster_loops_.emplace_back([this, loops_ctx] {
    std::string last_url;
    auto last_success = std::chrono::steady_clock::time_point{};
    auto last_attempt = std::chrono::steady_clock::time_point{};
    bool last_failed = false, was_leader = false, ever = false;
    while (!loops_ctx.WaitFor(kAdvertiseTick)) {
      if (!raft_.Enabled()) {
        was_leader = false;
        continue;
      }
      const bool leader = raft_.IsLeader();
      cluster::raft::RaftConfig cfg = CurrentRaftConfig();
      std::string url = cfg.AdvertiseURL.empty()
                            ? cluster::raft::control::DeriveNodeURL(cfg.AdvertiseAddr, http_addr_)
                            : cfg.AdvertiseURL;
      const auto now = std::chrono::steady_clock::now();
      bool due = (leader && !was_leader) || (!url.empty() && url != last_url) || !ever ||
                 now - last_success >= kAdvertiseRefresh;
      if (due && last_failed && now - last_attempt < kAdvertiseRetry) due = false;
      was_leader = leader;
      if (!due) continue;
      last_attempt = now;
      if (AdvertiseSelfNow(loops_ctx)) {
        last_failed = false;
        last_url = url;
        last_success = now;
        ever = true;
      } else {
        last_failed = true;
      }
    }
  });
}

void Controller::StartIsolationDetector(const Context& loops_ctx) {
  // The isolation detector: published before its loop runs, so the status endpoint and the
  // metric stream find it. What it reports goes to this machine's entry with the other alerts,
  // the one that says most first.
  auto detector = std::make_shared<cluster::raft::control::IsolationDetector>(
      cluster::raft::control::IsolationDeps{
          .logger = logger_,
          .svc = &raft_,
          .db = &db_,
          .settings = [this] { return CurrentRaftConfig(); },
          .capabilities = capabilities_,
          .report =
              [this](const std::optional<cluster::raft::control::Isolation>&) { ShowOwnAlert(); },
          .local_ipv4s = [&view = network_] { return view.LocalIPv4s(Context::Background()); },
          .gave_up_ipv4 =
              [&view = network_](const std::string& ip) {
                return view.GaveUpIPv4(Context::Background(), ip);
              },
          .primary_ipv4 = [&view = network_] { return view.PrimaryIPv4(Context::Background()); },
          .http_addr = http_addr_,
          .trust = trust_->Source()});
  isolation_.store(detector);
  cluster_loops_.emplace_back([detector, loops_ctx] { detector->Run(loops_ctx); });
}

void Controller::StartStallAlertLoop(const Context& loops_ctx) {
  // The stalled state machine's alert on this machine's host entry, set and renewed while the
  // stall lasts and cleared once it ends; the alerts that say more go first.
  cluster_loops_.emplace_back([this, loops_ctx] {
    std::optional<std::chrono::system_clock::time_point> since;
    do {
      const cluster::raft::RaftStatus status = raft_.Status();
      auto alert = StallAlertOf(status, since.value_or(std::chrono::system_clock::now()));
      db_problem_.store(alert
                            ? std::make_shared<const std::string>(
                                  status.ApplyError.empty() ? "no reason given" : status.ApplyError)
                            : nullptr);
      if (alert) {
        if (!since) since = alert->Since;
        stall_alert_.store(std::make_shared<const cluster::hosts::NodeAlert>(*alert));
        ShowOwnAlert();
      } else if (since) {
        since.reset();
        stall_alert_.store(nullptr);
        ShowOwnAlert();
      }
    } while (!loops_ctx.WaitFor(kStallAlertEvery));
  });
}

void Controller::StartStorageWatch(const Context& loops_ctx) {
  // A layer that cannot write its own files: shown while it lasts, and started again once it
  // can write (as a re-attach starts it).
  auto watch = std::make_shared<cluster::raft::StorageWatch>(cluster::raft::StorageWatchDeps{
      .logger = logger_,
      .svc = &raft_,
      .settings = [this] { return CurrentRaftConfig(); },
      .restart =
          [this, loops_ctx] {
            return RestartLayer(loops_ctx, CurrentRaftConfig(),
                                cluster::raft::LayerPause::kStorageRestart);
          },
      .probe = {},
      .now = {}});
  storage_watch_.store(watch);
  cluster_loops_.emplace_back([this, watch, loops_ctx] {
    bool shown = false;
    do {
      watch->Tick();
      const bool faulty = watch->Current().has_value();
      if (faulty || shown) ShowOwnAlert();
      shown = faulty;
    } while (!loops_ctx.WaitFor(kStorageWatchEvery));
  });
}

void Controller::ShowOwnAlert() {
  if (auto own = OwnAlert()) {
    node_alerts_.Set(cluster::hosts::kLocalHostID, *own);
  } else {
    node_alerts_.Clear(cluster::hosts::kLocalHostID);
  }
}

void Controller::StartDatabaseWatch(const Context& loops_ctx) {
  // The database is asked even while nothing else uses it, so that the health answer says it
  // cannot be reached before a user or the cluster meets it, and ok again once it answers.
  cluster_loops_.emplace_back([this, loops_ctx] {
    do {
      (void)db_.Exec("SELECT 1");
    } while (!loops_ctx.WaitFor(kDatabaseWatchEvery));
  });
}

std::vector<platform::health::Problem> Controller::HealthProblems() const {
  NodeHealthFacts facts{.database = db::RecentStoreFault(),
                        .member = MemberStateNow(),
                        .layer_running = raft_.Enabled()};
  // An activation holds the lock for as long as it takes (a join, seconds): the health answer
  // does not wait for it, and the member state says the layer is starting meanwhile.
  if (std::unique_lock lock(activate_mu_, std::try_to_lock); lock.owns_lock()) {
    facts.start_error = raft_boot_error_;
  }
  if (auto stalled = db_problem_.load()) facts.apply_stalled = *stalled;
  if (auto watch = storage_watch_.load()) facts.storage = watch->Current();
  facts.membership = MembershipAlert();
  std::vector<platform::health::Problem> problems = HealthProblemsOf(facts);
  std::lock_guard lock(boot_retry_mu_);
  if (boot_retry_ && !boot_retry_->storage_fault.empty()) {
    // A start refused for want of room on the consensus disk says so; the directory is named in
    // the detail and the log, never to an anonymous caller.
    problems.push_back({.Summary = "this node's cluster layer has no room for its log on its disk",
                        .Detail = boot_retry_->storage_fault});
  }
  return problems;
}

}  // namespace keldra::app::clusternode
