// The cluster node's bridge: which bridge parts this node runs for its settings, their
// tasks, the hub's description of itself for its sites and a site's adoption of it, and the
// federation queries.
#include <algorithm>
#include <future>
#include <set>

#include "app/clusternode/controller.h"
#include "auth/nodetoken/keys.h"
#include "cluster/bridge/picker.h"
#include "cluster/bridge/puller.h"
#include "cluster/bridge/receiver.h"
#include "cluster/bridge/sender.h"
#include "cluster/bridge/state.h"
#include "cluster/bridge/uplink.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/federation.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/federation_handler.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "platform/tlsca/manager.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

using namespace std::chrono_literals;
namespace bridge = cluster::bridge;

namespace {
// Limits the capability check of the mirror gate and the bridge_mode lookup in IsFederationHub().
constexpr auto kMirrorGateCheck = 2s;
// One budget for a whole reconcile run: the host backfill, the shared records and the mirror
// snapshot draw on the same 30 seconds.
constexpr auto kReconcileBudget = 30s;
// Limits the reads behind a hub's description, the publishing and reconciling of settings, and the
// peer list in ReceivingNodes().
constexpr auto kHubInfoBudget = 5s;
// Counts for each ping. The pings run side by side, so four silent peers cost about 2.5 seconds,
// not 10.
constexpr auto kReceiverProbe = 2500ms;
}  // namespace

// One build of the bridge, replaced as a whole. The mode decides which parts are set: push has
// picker, sender and puller, receive has just the receiver, and another mode has receiver, picker
// and sender. Picker, sender and puller also need a state machine at build time.
struct Controller::BridgeParts {
  std::string mode;
  std::shared_ptr<bridge::Picker> picker;
  std::shared_ptr<bridge::Sender> sender;
  std::shared_ptr<bridge::Receiver> receiver;
  std::shared_ptr<bridge::Puller> puller;
  // The state machine whose apply events the sender reads: kept while the sender may run, even
  // after a shutdown has let go of it.
  std::shared_ptr<cluster::raft::FSM> fsm;
  // The tasks of this build, and those of earlier builds that were told to stop; all are
  // joined when the parts go.
  Canceler cancel;
  // Declared last, so it is destroyed first: the threads are joined while the other members still
  // exist.
  std::vector<std::jthread> tasks;

  // Has to cancel before the members go. A jthread joins when destroyed, and these tasks end by
  // their context, so joining without the cancel could wait for ever.
  ~BridgeParts() { cancel(); }
};

// The caller holds activate_mu_ and has already put the new settings into raft_cfg_snapshot_, from
// which the advertised address is read. This only builds; StartBridgeTasksLocked() has to follow
// before the new parts run.
void Controller::BuildBridgeLocked(const cluster::raft::RaftBridgeConfig& cfg,
                                   const std::string& cluster_id, const std::string& node_id) {
  auto parts = std::make_shared<BridgeParts>();
  parts->mode = cluster::bridge::NormalizeMode(cfg.Mode);
  if (bridge_) {
    // The old tasks end with their context; they are joined with the new parts.
    bridge_->cancel();
    // Without this move, replacing bridge_ at the end would join the old threads right here and
    // hold activate_mu_ until they finish.
    parts->tasks = std::move(bridge_->tasks);
  }
  // The cluster secret is a function because it can change while the parts live; the bridge secret
  // is fixed for this build, as new settings make new parts.
  bridge::SecretCodec codec{.LocalSecret = [this] { return CurrentClusterHMACSecret(); },
                            .BridgeSecret = cfg.SharedSecret};
  if (parts->mode != "push") {
    parts->receiver =
        std::make_shared<bridge::Receiver>(logger_, &raft_, &db_, cfg.SharedSecret, cluster_id);
    // Answers a site that asks for this hub's description. The secret is copied, so the answer
    // stays sealed under the one this receiver was built with.
    parts->receiver->WithFederation(codec, [this, secret = cfg.SharedSecret](const Context& ctx) {
      return OwnHubInfo(ctx, secret);
    });
    // The gate is open when no capability is reported missing. The check has a short limit of its
    // own, so a slow database cannot hold the caller for long.
    parts->receiver->WithMirrorGate([this](const Context& ctx) {
      auto [bounded, cancel] = WithTimeout(ctx, kMirrorGateCheck);
      return cluster::raft::control::MissingCapability(bounded, &db_, &raft_, NodeIdentity().first,
                                                       "federation")
          .empty();
    });
  }
  // Without a state machine there are no apply events to ship, so a push node built at that point
  // gets none of its three parts.
  if (parts->mode != "receive" && raft_fsm_) {
    parts->picker = std::make_shared<bridge::Picker>(logger_, &db_, cluster_id, cfg.RemoteSeeds,
                                                     raft_cfg_snapshot_.AdvertiseURL, TrustedDo());
    // Prefers the id the running layer reports and falls back on the one given at build time while
    // the layer is off or has no id yet.
    parts->picker->WithLocalClusterFn([this, cluster_id] {
      if (raft_.Enabled()) {
        std::string live = raft_.Status().ClusterID;
        if (!live.empty()) return live;
      }
      return cluster_id;
    });
    // The sender reads the apply events through a plain pointer: its task holds the state
    // machine, so that a shutdown letting go of it cannot leave the sender reading freed memory.
    parts->fsm = raft_fsm_;
    parts->sender =
        std::make_shared<bridge::Sender>(logger_, &raft_, &parts->fsm->ApplyEvents(), parts->picker,
                                         cfg.SharedSecret, cluster_id, node_id, TrustedDo());
    // True for a push node; in the mode that both sends and receives the sender is not limited to
    // the uplink.
    parts->sender->WithUplinkOnly(parts->mode == "push");
    if (parts->mode == "push") {
      parts->sender->WithFederation(
          codec, [this] { return bridge::GlobalsReady(Context::Background(), &db_); });
      // The sender owns the callback below, so a shared pointer in it would be a cycle and the
      // sender would not be freed.
      std::weak_ptr<bridge::Sender> sender = parts->sender;
      parts->sender->WithReconcile(
          [this, sender, codec](const Context& ctx) { ReconcileUplink(ctx, sender, codec); });
      // Fetches from the hub, which just a push node does. It shares the sender's picker and
      // passes what the hub says about itself to ApplyHubInfo().
      parts->puller = std::make_shared<bridge::Puller>(
          logger_, &raft_, &db_, parts->picker, cfg.SharedSecret, cluster_id, node_id, codec,
          parts->sender,
          [this, secret = cfg.SharedSecret](const Context& ctx, const bridge::HubInfo& hub) {
            return ApplyHubInfo(ctx, hub, secret);
          },
          TrustedDo());
    }
  }
  // The metric stream posts to the hub's seeds with the bridge secret, and takes other
  // clusters' batches signed with it.
  if (metric_sender_) {
    metric_sender_->SetBridge({.Enabled = cfg.Enabled,
                               .RemoteSeeds = cfg.RemoteSeeds,
                               .SharedSecret = cfg.SharedSecret,
                               .Mode = cfg.Mode});
  }
  // Set in each build, also when the secret is empty, so the secret of earlier settings does not
  // stay in force.
  if (metric_receiver_) metric_receiver_->SetBridgeSecret(cfg.SharedSecret);
  // Drops the controller's hold on the old parts. Old tasks that are still ending have their own
  // shared pointers to the sender or puller they run.
  bridge_ = std::move(parts);
}

// Each field is filled independently: a failed read leaves it empty, and ApplyHubInfo() on the
// site's side skips empty fields, so a partial answer is still of use.
bridge::HubInfo Controller::OwnHubInfo(const Context& ctx, const std::string& bridge_secret) {
  bridge::HubInfo hub{.ClusterID = NodeIdentity().first};
  auto [bounded, cancel] = WithTimeout(ctx, kHubInfoBudget);
  if (auto peers = cluster::raft::ListPeerAdvertises(bounded, db_)) {
    for (const auto& p : *peers) {
      // The table also lists peers of other clusters; only this cluster's nodes with an address
      // can be reached as the hub.
      if (p.ClusterID != hub.ClusterID || p.URL.empty()) continue;
      hub.NodeURLs.push_back(cluster::raft::control::BrowserURL(p.URL, p.Capabilities));
    }
  }
  if (auto key = cluster::raft::LookupClusterConfig(bounded, db_, "auth_fed_key")) {
    // Just the public key derived from the stored one goes out to the sites.
    if (!key->empty()) hub.FedPub = auth::nodetoken::PublicKeyOf(*key);
  }
  if (auto ca = cluster::raft::LookupClusterConfig(bounded, db_, "tls_ca"); ca && !ca->empty()) {
    // Changes the seal from this cluster's secret to the bridge secret, which the site shares.
    // ApplyHubInfo() makes the opposite change with the site's own cluster secret.
    if (auto resealed = platform::tlsca::Reseal(*ca, CurrentClusterHMACSecret(), bridge_secret)) {
      hub.TLSCA = *resealed;
    }
  }
  return hub;
}

// Run by the sender as its reconcile step. It first submits this site's hosts that are not yet in
// the shared records, then queues what the hub may lack.
void Controller::ReconcileUplink(const Context& ctx, const std::weak_ptr<bridge::Sender>& sender,
                                 const bridge::SecretCodec& codec) {
  auto [bounded, cancel] = WithTimeout(ctx, kReconcileBudget);
  const std::string site = NodeIdentity().first;
  auto hosts = cluster::hosts::BackfillOwnHosts(bounded, replicator_, hosts_, db_, site);
  if (!hosts) {
    // The error can carry the number of hosts submitted before it; without that detail the log
    // shows 0. A failed backfill does not stop the steps below.
    const int* n = hosts.error().Detail<int>();
    logger_.Warn("bridge: reconcile backfill failed",
                 {{"submitted", n != nullptr ? *n : 0}, {"error", hosts.error()}});
  } else if (*hosts > 0) {
    logger_.Debug("bridge: reconcile backfill submitted", {{"hosts", *hosts}});
  }
  // Null when the bridge was rebuilt or dropped meanwhile; there is then nowhere to queue
  // anything.
  auto s = sender.lock();
  if (!s) return;
  // Entries dropped while the hub was away never reach it from the log: the shared records go
  // again as they stand now.
  if (s->TakeDropped() > 0) {
    if (auto state = bridge::GlobalState(bounded, &db_, codec, site, NodeIdentity().second)) {
      s->Enqueue(std::move(*state));
    }
  }
  // Queued at each run, whether or not entries were dropped, so the hub's mirror is brought level
  // again regularly.
  if (auto snap = bridge::MirrorSnapshotEnvelope(bounded, &db_, site)) s->Enqueue({*snap});
}

// The caller holds activate_mu_. bridge_ itself stays, because it owns the threads and freeing it
// would join them here; the getters and BridgeInfo() return null from now on.
void Controller::ForgetBridgePartsLocked() {
  if (!bridge_) return;
  // Their tasks keep what they hold and run until the next start of bridge tasks or the end of
  // the application.
  bridge_->picker.reset();
  bridge_->sender.reset();
  bridge_->receiver.reset();
  bridge_->puller.reset();
  bridge_->fsm.reset();
}

// The caller holds activate_mu_. Does nothing before the application has its context or before
// parts are built, so both have to be there when it is called.
void Controller::StartBridgeTasksLocked() {
  if (!app_ctx_ || !bridge_) return;
  // One context for the tasks started here, so a single cancel ends them together when the parts
  // are replaced.
  auto [ctx, cancel] = WithCancel(*app_ctx_);
  bridge_->cancel = std::move(cancel);
  // Each task captures its part by shared pointer and so keeps it alive after
  // ForgetBridgePartsLocked(). The receiver gets no task.
  if (auto p = bridge_->picker) bridge_->tasks.emplace_back([p, ctx] { p->Run(ctx); });
  if (auto s = bridge_->sender) {
    bridge_->tasks.emplace_back([s, fsm = bridge_->fsm, ctx] { s->Run(ctx); });
  }
  if (auto p = bridge_->puller) bridge_->tasks.emplace_back([p, ctx] { p->Run(ctx); });
}

std::function<Result<httpclient::Response>(const httpclient::Request&)> Controller::TrustedDo()
    const {
  // Holds a plain pointer, so the returned function must not outlive the controller. It uses the
  // same trust object to which ApplyHubInfo() adds the hub's authority.
  return [trust = trust_.get()](const httpclient::Request& r) { return trust->Do(r); };
}

// The signing key is judged first, because a changed key has to end the call before the addresses
// or the authority are touched. The other steps are best effort: a failed submit is not reported
// as an error.
Status Controller::ApplyHubInfo(const Context& ctx, const bridge::HubInfo& hub,
                                const std::string& bridge_secret) {
  if (!hub.FedPub.empty()) {
    auto stored = cluster::raft::LookupClusterConfig(ctx, db_, "auth_fed_pubs");
    const std::string trusted = stored ? *stored : "";
    switch (bridge::JudgeHubKey(trusted, hub.ClusterID, hub.FedPub)) {
      case bridge::HubKey::kChanged:
        // Trusted at first contact: a hub that shows another key is not the hub this site
        // knows, and nothing it hands over is adopted.
        logger_.Error("federation: the hub's signing key changed; refusing it",
                      {{"hub", hub.ClusterID}});
        return Failf("federation: the hub's signing key changed; refusing it");
      case bridge::HubKey::kTrustNew:
        // If the submit fails nothing is stored, so the same key is judged as new again at the
        // next contact.
        if (replicator_.SubmitConfigSet(ctx, "auth_fed_pubs",
                                        bridge::TrustHubKey(trusted, hub.ClusterID, hub.FedPub))) {
          logger_.Info("federation: trusting the hub's signing key", {{"hub", hub.ClusterID}});
        }
        break;
      case bridge::HubKey::kKnown:
        break;
    }
  }
  if (!hub.NodeURLs.empty()) {
    auto urls = hub.NodeURLs;
    // Sorted so that the order of the hub's answer does not matter: b,a and a,b give the same
    // text, and the comparison below sees no change.
    std::sort(urls.begin(), urls.end());
    std::string text = nlohmann::json(urls).dump();
    auto stored = cluster::raft::LookupClusterConfig(ctx, db_, "federation_hub_urls");
    // Submitted just when the list differs, which spares the log an entry for each contact with an
    // unchanged hub.
    if (!stored || *stored != text)
      (void)replicator_.SubmitConfigSet(ctx, "federation_hub_urls", text);
  }
  if (!hub.TLSCA.empty()) {
    auto theirs = platform::tlsca::DecodeStored(hub.TLSCA);
    // An authority that cannot be read is skipped, not reported as a failure, since the steps
    // above have already been done.
    if (!theirs || theirs->cert_pem.empty()) return Ok();
    // Only an authority whose key opens under the bridge secret is the hub's: anyone between
    // the two could hand over a certificate, not a key sealed under the shared secret.
    auto resealed = platform::tlsca::Reseal(hub.TLSCA, bridge_secret, CurrentClusterHMACSecret());
    if (!resealed) return Ok();
    // The hub's nodes are reached under its authority from now on, also before this cluster's
    // nodes have re-issued their certificates from it.
    trust_->Add(theirs->cert_pem);
    auto local = cluster::raft::LookupClusterConfig(ctx, db_, "tls_ca");
    if (local && !local->empty()) {
      auto mine = platform::tlsca::DecodeStored(*local);
      // Compared by certificate and not by stored text: the two texts are sealed under different
      // secrets and differ even for the same authority.
      if (mine && mine->cert_pem == theirs->cert_pem) return Ok();
    }
    // Stores the copy sealed under this cluster's secret, which its nodes can open; the hub's own
    // copy needs the bridge secret.
    if (replicator_.SubmitConfigSet(ctx, "tls_ca", *resealed)) {
      logger_.Info("federation: adopted the hub's certificate authority", {{"hub", hub.ClusterID}});
    }
  }
  return Ok();
}

// Puts new settings in force at once: it stores them, rebuilds the parts and starts their tasks
// under one lock. adopted tells settings taken from the replicated configuration from those made
// on this node.
Status Controller::ConfigureBridge(cluster::raft::RaftBridgeConfig cfg,
                                   const std::string& advertise_url, bool adopted) {
  std::lock_guard lock(activate_mu_);
  if (!raft_.Enabled()) return Failf("raft: activate the layer first");
  raft_cfg_snapshot_.Bridge = cfg;
  bridge_adopted_ = adopted;
  // A save on this node is marked so that the next publish is forced. Adopted settings came from
  // the cluster and PublishOwnBridge() does not send them back.
  bridge_save_unpublished_ = !adopted;
  // Kept apart from the snapshot so that IsFederationHub() can read it without activate_mu_.
  fed_hub_ = cfg.Enabled && cluster::bridge::NormalizeMode(cfg.Mode) == "receive";
  // An empty address keeps the present one, which is how ReconcileBridgeConfig() calls this. It
  // has to be set before the build, which gives the address to the picker.
  if (!advertise_url.empty()) raft_cfg_snapshot_.AdvertiseURL = advertise_url;
  BuildBridgeLocked(cfg, raft_cfg_snapshot_.ClusterID, raft_cfg_snapshot_.NodeID);
  StartBridgeTasksLocked();
  return Ok();
}

// Shows the settings in force and takes each empty field from the file instead. With a running
// mode of push and no seeds, for example, the mode stays push and the seeds are the file's.
Controller::BridgeSettingsView Controller::BridgeSettings(const BridgeSettingsView& file) const {
  BridgeSettingsView v;
  {
    std::lock_guard lock(activate_mu_);
    v.mode = raft_cfg_snapshot_.Bridge.Mode;
    v.secret = raft_cfg_snapshot_.Bridge.SharedSecret;
    v.seeds = raft_cfg_snapshot_.Bridge.RemoteSeeds;
    v.advertise_url = raft_cfg_snapshot_.AdvertiseURL;
  }
  if (v.secret.empty()) v.secret = strings::Trim(file.secret);
  if (v.seeds.empty()) v.seeds = file.seeds;
  if (v.mode.empty()) v.mode = file.mode;
  if (v.advertise_url.empty()) v.advertise_url = strings::Trim(file.advertise_url);
  // Normalised after the fallback, so the test above sees whether a mode was really set.
  v.mode = cluster::bridge::NormalizeMode(v.mode);
  return v;
}

// Takes no lock. When the flag is not set, the replicated bridge_mode decides, so a node also
// counts as a hub before it has adopted that setting; a failed lookup counts as no.
bool Controller::IsFederationHub() const {
  if (fed_hub_.load()) return true;
  // Asked by the appliers too, also while an activation replays the log before the layer is
  // swapped in.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMirrorGateCheck);
  auto mode = cluster::raft::LookupClusterConfig(ctx, db_, "bridge_mode");
  return mode && bridge::NormalizeMode(*mode) == "receive";
}

// The shared pointer keeps the receiver usable for the caller even if the bridge is rebuilt
// meanwhile. Null on a push node and before the first build.
std::shared_ptr<bridge::Receiver> Controller::GetBridgeReceiver() const {
  std::lock_guard lock(activate_mu_);
  return bridge_ ? bridge_->receiver : nullptr;
}

// Null on a node that only receives, as it has no hub to pick.
std::shared_ptr<bridge::Picker> Controller::GetBridgePicker() const {
  std::lock_guard lock(activate_mu_);
  return bridge_ ? bridge_->picker : nullptr;
}

cluster::raft::FederationStatus Controller::FederationStatus(const Context& ctx) const {
  cluster::raft::FederationStatus s{.Role = "standalone", .SiteID = NodeIdentity().first};
  cluster::raft::RaftBridgeConfig cfg;
  std::shared_ptr<bridge::Puller> puller;
  {
    // Copies what it needs and lets go of the lock: the reads and probes below can take seconds,
    // and ReceivingNodes() takes the same mutex again through GetBridgeReceiver().
    std::lock_guard lock(activate_mu_);
    cfg = raft_cfg_snapshot_.Bridge;
    if (bridge_) puller = bridge_->puller;
  }
  if (cfg.Enabled) {
    std::string mode = cluster::bridge::NormalizeMode(cfg.Mode);
    if (mode == "push") {
      s.Role = "spoke";
    } else if (mode == "receive") {
      s.Role = "hub";
      s.GlobalHead = cluster::raft::GlobalLogHead(ctx, db_);
    } else {
      // A mode that is neither push nor receive both sends and receives.
      s.Role = "pair";
    }
  }
  if (puller) s.Pull = bridge::ToJson(puller->GetStatus(ctx));
  if (s.Role == "hub" || s.Role == "pair") s.Receivers = ReceivingNodes(ctx);
  if (auto pubs = cluster::raft::LookupClusterConfig(ctx, db_, "auth_fed_pubs");
      pubs && !pubs->empty()) {
    // A stored value that does not parse leaves the list of hubs empty and the rest of the status
    // intact.
    try {
      auto j = nlohmann::json::parse(*pubs);
      if (j.is_object()) {
        for (const auto& [k, v] : j.items()) s.HubSites.push_back(k);
      }
    } catch (const std::exception&) {
    }
    std::sort(s.HubSites.begin(), s.HubSites.end());
  }
  // The other sites: those this node's machines came from and those it keeps a mirror of.
  std::set<std::string> sites;
  for (const auto& known :
       {cluster::hosts::OriginClusters(db_), cluster::raft::MirroredSites(ctx, db_)}) {
    // A list that could not be read is left out, so the status may name fewer sites but still
    // answers.
    if (!known) continue;
    for (const std::string& id : *known) {
      if (id != s.SiteID) sites.insert(id);
    }
  }
  s.Sites.assign(sites.begin(), sites.end());
  return s;
}

namespace {

// The stored settings, the secret opened with the current cluster secret or a boot one.
bridge::StoredUplink ReadStoredBridge(const Context& ctx, db::Database& db, std::string current,
                                      std::vector<std::string> boot) {
  // The current secret comes first and the start-up ones after it, so a value sealed before the
  // secret changed can still be opened.
  std::vector<std::string> keys{std::move(current)};
  for (auto& k : boot) keys.push_back(std::move(k));
  auto read = [&](const char* key) {
    auto v = cluster::raft::LookupClusterConfig(ctx, db, key);
    // A missing value and a failed read both come back as an empty string.
    return v ? *v : std::string();
  };
  bridge::StoredUplink stored{.Seeds = read("bridge_remote_seeds"), .Mode = read("bridge_mode")};
  if (std::string sealed = read("bridge_shared_secret"); !sealed.empty()) {
    // A secret that none of the keys opens stays empty, as if it were not stored.
    if (auto opened = bridge::OpenUplinkSecret(keys, sealed)) stored.Secret = *opened;
  }
  return stored;
}

}  // namespace

// Submits this node's own bridge settings to the cluster and returns how many values went out; 0
// means there was nothing to send. forced matters for a hub's settings alone. It takes
// activate_mu_ itself, so the caller must not hold it.
Result<int> Controller::PublishOwnBridge(const Context& ctx, bool forced) {
  cluster::raft::RaftBridgeConfig local;
  bool adopted = false;
  {
    std::lock_guard lock(activate_mu_);
    local = raft_cfg_snapshot_.Bridge;
    adopted = bridge_adopted_;
  }
  const std::string mode = bridge::NormalizeMode(local.Mode);
  // Adopted settings are the cluster's already, and without the layer there is nowhere to submit
  // them.
  if (adopted || !raft_.Enabled()) return 0;
  const bridge::StoredUplink stored =
      ReadStoredBridge(ctx, db_, CurrentClusterHMACSecret(), BootSecrets());
  std::vector<std::pair<std::string, std::string>> values;
  if (bridge::Ships(mode, local)) {
    values = bridge::UplinkToPublish(local, stored);
  } else if (bridge::Hosts(mode, local)) {
    values = bridge::HubToPublish(local, stored, forced);
  }
  int submitted = 0;
  // Works on a copy of each pair, because the secret is replaced by its sealed form just before it
  // is submitted.
  for (auto [key, value] : values) {
    if (key == "bridge_shared_secret") {
      auto sealed = bridge::SealUplinkSecret(CurrentClusterHMACSecret(), value);
      if (!sealed) return Fail(sealed.error());
      value = *sealed;
    }
    if (auto st = replicator_.SubmitConfigSet(ctx, key, value); !st) {
      // Values submitted before the failure stay; a later run compares with what is stored by
      // then.
      return Fail(Wrap("publish the bridge settings", st.error()));
    }
    ++submitted;
  }
  return submitted;
}

Status Controller::PublishSavedBridge(const Context& ctx) {
  auto [bounded, cancel] = WithTimeout(ctx, kHubInfoBudget);
  auto published = PublishOwnBridge(bounded, true);
  if (!published) return Fail(published.error());
  // Locked only now, since PublishOwnBridge() takes the same mutex. After a failure the mark stays
  // set, and ReconcileBridgeConfig() publishes with force at its next run.
  std::lock_guard lock(activate_mu_);
  bridge_save_unpublished_ = false;
  return Ok();
}

// Brings this node and the replicated settings together in one of two directions: a node with
// settings of its own publishes them, another adopts what the cluster has stored. One run does not
// do both.
void Controller::ReconcileBridgeConfig(const Context& ctx) {
  if (!raft_.Enabled()) return;
  auto [bounded, cancel] = WithTimeout(ctx, kHubInfoBudget);
  cluster::raft::RaftBridgeConfig local;
  bool adopted = false, unpublished = false;
  {
    std::lock_guard lock(activate_mu_);
    local = raft_cfg_snapshot_.Bridge;
    adopted = bridge_adopted_;
    unpublished = bridge_save_unpublished_;
  }
  const std::string mode = bridge::NormalizeMode(local.Mode);
  const bool ships = bridge::Ships(mode, local);
  const bridge::StoredUplink stored =
      ReadStoredBridge(bounded, db_, CurrentClusterHMACSecret(), BootSecrets());
  const auto now = std::chrono::steady_clock::now();
  // Logged at the first run, when the time is still unset, and then again once more than 120
  // seconds have passed.
  if (bridge_reconcile_diag_at_ == std::chrono::steady_clock::time_point{} ||
      now - bridge_reconcile_diag_at_ > 120s) {
    bridge_reconcile_diag_at_ = now;
    logger_.Info("raft: bridge reconcile", {{"is_leader", raft_.IsLeader()},
                                            {"local_mode", mode},
                                            {"local_ships", ships},
                                            {"local_adopted", adopted},
                                            {"local_seeds", local.RemoteSeeds.size()},
                                            {"cfg_has_secret", !stored.Secret.empty()},
                                            {"cfg_has_seeds", !stored.Seeds.empty()},
                                            {"cfg_mode", stored.Mode}});
  }
  if (!adopted && (ships || bridge::Hosts(mode, local))) {
    // Submit failures are tried again at the next run.
    auto submitted = PublishOwnBridge(bounded, unpublished);
    if (!submitted) return;
    // The mark goes once publishing has succeeded, even with 0 values sent, because the cluster
    // then already holds these settings.
    if (unpublished) {
      std::lock_guard lock(activate_mu_);
      bridge_save_unpublished_ = false;
    }
    if (*submitted == 0) return;
    if (ships) {
      logger_.Info(
          "raft: published cluster-shared bridge uplink config so peers ship their own metrics "
          "to the hub",
          {{"seeds", strings::Join(local.RemoteSeeds, ",")}});
    } else {
      logger_.Info(
          "raft: published cluster-shared bridge hub config so every node can receive from the "
          "sites");
    }
    // Ends here, so a node that has just published does not also adopt in the same run.
    return;
  }
  auto wanted = bridge::SettingsToAdopt(mode, local, adopted, stored);
  if (!wanted) return;
  // The empty address keeps the node's own, and true marks the settings as adopted, so the next
  // run does not publish them as this node's.
  if (auto st = ConfigureBridge(*wanted, "", true); !st) {
    logger_.Warn("raft: apply replicated bridge config failed", {{"error", st.error()}});
    return;
  }
  if (wanted->Mode == "receive") {
    logger_.Info(
        "raft: applied replicated bridge hub config — this node now receives from the sites "
        "whenever it leads");
    return;
  }
  logger_.Info(
      "raft: applied replicated bridge uplink config — this node now ships its own metrics to "
      "the hub",
      {{"seeds", stored.Seeds}});
}

// Lists this cluster's nodes and whether each receives. Other nodes are asked over HTTP at the
// same time, while this node answers from its own state; if the peer list cannot be read, it is
// the only entry.
std::vector<cluster::raft::FederationNode> Controller::ReceivingNodes(const Context& ctx) const {
  using cluster::raft::FederationNode;
  const auto [cluster_id, self_id] = NodeIdentity();
  FederationNode self{.NodeID = self_id,
                      .Reachable = true,
                      .Receiving = GetBridgeReceiver() != nullptr,
                      .Leader = raft_.IsLeader()};
  std::vector<FederationNode> out;
  std::vector<std::future<FederationNode>> probes;
  auto [bounded, cancel] = WithTimeout(ctx, kHubInfoBudget);
  if (auto peers = cluster::raft::ListPeerAdvertises(bounded, db_)) {
    for (const auto& p : *peers) {
      if (p.ClusterID != cluster_id) continue;
      const std::string url = cluster::raft::control::BrowserURL(p.URL, p.Capabilities);
      if (p.NodeID == self_id) {
        // The loop supplies just the address of this node, which is why self is added after it.
        self.URL = url;
        continue;
      }
      FederationNode n{.NodeID = p.NodeID, .URL = url};
      // A node without an address is listed but not asked.
      if (url.empty()) {
        out.push_back(std::move(n));
        continue;
      }
      // Asked as the picker of a site asks: only the answer of the node itself tells.
      probes.push_back(std::async(std::launch::async, [n, fetch = TrustedDo()]() mutable {
        httpclient::Request req{
            .method = "GET",
            .url = cluster::raft::control::TrimSlashes(n.URL) + "/api/v1/raft/ping",
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReceiverProbe)};
        auto res = fetch(req);
        if (res && res->status >= 200 && res->status <= 299) {
          n.Reachable = true;
          n.Receiving = res->Header(cluster::raft::control::kBridgeReceivingHeader) == "true";
          n.Leader = res->Header("X-Raft-State") == "Leader";
        }
        return n;
      }));
    }
  }
  // Waits for each probe in turn; the sort below puts the nodes in order whatever the order of the
  // answers.
  for (auto& p : probes) out.push_back(p.get());
  out.push_back(std::move(self));
  std::sort(out.begin(), out.end(),
            [](const FederationNode& a, const FederationNode& b) { return a.NodeID < b.NodeID; });
  return out;
}

nlohmann::ordered_json Controller::BridgeInfo() const {
  std::lock_guard lock(activate_mu_);
  // Null as well after ForgetBridgePartsLocked(), when bridge_ is still set but its parts are
  // gone.
  if (!bridge_ || (!bridge_->sender && !bridge_->receiver)) return nullptr;
  nlohmann::ordered_json j;
  j["mode"] = cluster::bridge::NormalizeMode(raft_cfg_snapshot_.Bridge.Mode);
  if (bridge_->sender) j["sender"] = bridge::ToJson(bridge_->sender->Snapshot());
  // Says that a receiver exists here, not that a site is sending to it.
  j["receiving"] = bridge_->receiver != nullptr;
  return j;
}

}  // namespace keldra::app::clusternode
