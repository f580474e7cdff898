// The cluster node's operations on a running cluster layer: resets and wipes, re-attaching
// under a new address, noticing that the cluster removed this node, and the isolation alert.
#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/clusternode/controller.h"
#include "app/clusternode/isolation_alert.h"
#include "app/clusternode/storage_alert.h"
#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/isolation.h"
#include "cluster/raft/control/reattach.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/node.h"
#include "cluster/raft/service.h"
#include "cluster/raft/storage_watch.h"
#include "lib/base/strings.h"
#include "lib/raft/transport_key.h"
#include "platform/envvars/names.h"
#include "platform/hostnet/hostnet.h"
#include "platform/setup/hints.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kWipeActivateBudget = 15s;
constexpr auto kReattachRestartBudget = 20s;
// How long a node whose move got no answer looks for itself at the new address in the
// configuration it holds.
constexpr auto kReattachListedWait = 3s;
constexpr auto kReattachListedPoll = 100ms;
// How long a leader that handed the leadership over waits to hear from the new one.
constexpr auto kHandOverSettle = 5s;
constexpr auto kWatermarkBudget = 5s;
// What the modules do for a node that left its cluster: local writes only.
constexpr auto kLeftClusterBudget = 10s;

// The settings that make a node a cluster member; clearing them leaves a standalone node.
constexpr const char* kClusterSettings[] = {platform::envvars::kRaftEnabled,
                                            platform::envvars::kRaftClusterID,
                                            platform::envvars::kRaftNodeID,
                                            platform::envvars::kRaftBindAddr,
                                            platform::envvars::kRaftAdvertiseAddr,
                                            platform::envvars::kRaftDataDir,
                                            platform::envvars::kRaftBootstrap,
                                            platform::envvars::kRaftAdvertisePublicURL,
                                            platform::envvars::kRaftBridgeEnabled,
                                            platform::envvars::kRaftBridgeMode,
                                            platform::envvars::kRaftBridgeSharedSecret,
                                            platform::envvars::kRaftBridgeRemoteSeeds};

// Empties every cluster setting in the environment file, when there is one to write.
Status ClearClusterSettings(
    const std::function<Status(const std::map<std::string, std::string>&)>& write_env) {
  if (!write_env) return Ok();
  std::map<std::string, std::string> cleared;
  for (const char* k : kClusterSettings) cleared[k] = "";
  return write_env(cleared);
}

std::string HostOf(std::string_view addr) {
  auto split = cluster::raft::control::SplitAddr(addr);
  return split ? split->host : std::string();
}

bool IsIPv4(const std::string& host) {
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace

// Only what the consensus layer itself made goes: an administrator may have pointed the data
// directory at a folder that holds other files too.
Status WipeRaftFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty() || !fs::exists(dir, ec)) return Ok();
  for (std::string_view name : {cluster::raft::kEngineDir, keldra::raft::kTransportKeyFile}) {
    const fs::path path = fs::path(dir) / name;
    fs::remove_all(path, ec);
    if (ec) return Failf("remove {}: {}", path.string(), ec.message());
  }
  return Ok();
}

void Controller::ShutdownRaftLocked() {
  if (auto st = raft_.Close(); !st) {
    logger_.Warn("raft: shutdown returned error (continuing)", {{"error", st.error()}});
  }
  raft_.Swap(nullptr);
  raft_fsm_.reset();
  ForgetBridgePartsLocked();
  raft_boot_error_.clear();
  raft_active_ = false;
}

Status Controller::ShutdownAndWipeLocked() {
  if (!raft_.Enabled() && raft_cfg_snapshot_.NodeID.empty()) return Ok();
  ShutdownRaftLocked();
  // An activation always names its directory (the configured default when none was given).
  if (auto st = WipeRaftFiles(raft_cfg_snapshot_.DataDir); !st) {
    return Fail(Wrap("raft wipe: clear data dir", st.error()));
  }
  // The rows stay, but the log they were counted in is gone: the next log numbers its entries
  // from the start again, and none of them may be skipped.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWatermarkBudget);
  if (auto st = cluster::raft::SQLAppliedIndexStore(&db_).Store(ctx, {}); !st) {
    logger_.Warn("raft wipe: could not reset the applied-index watermark", {{"error", st.error()}});
  }
  return Ok();
}

void Controller::AfterActivation(const std::function<void()>& hook) {
  if (hook) hook();
  if (persist_identity_) {
    cluster::raft::RaftConfig now = CurrentRaftConfig();
    persist_identity_(now.ClusterID, now.NodeID);
  }
  if (raft_.IsLeader()) StartLeaderBackfill();
}

Status Controller::ResetRaftConfig() {
  if (auto st = ClearClusterSettings(write_env_); !st) return st;
  {
    std::lock_guard lock(activate_mu_);
    raft_boot_error_.clear();
  }
  LeftCluster();
  return Ok();
}

void Controller::LeftCluster() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLeftClusterBudget);
  for (const module::ClusterHooks& hooks : hooks_) {
    if (hooks.left_cluster) hooks.left_cluster(ctx);
  }
}

Status Controller::WipeRaftState(const Context& ctx) {
  std::function<void()> hook;
  Status activated = Ok();
  {
    std::lock_guard lock(activate_mu_);
    if (!raft_.Enabled() && raft_cfg_snapshot_.NodeID.empty()) {
      return Fail(WrapAs(cluster::raft::kErrDisabled,
                         "raft: nothing to wipe (layer never activated)",
                         Error(cluster::raft::kErrDisabled)));
    }
    cluster::raft::RaftConfig cfg = raft_cfg_snapshot_;
    member_.Paused(cluster::raft::LayerPause::kStarting);
    if (auto st = ShutdownAndWipeLocked(); !st) {
      member_.Paused(cluster::raft::LayerPause::kStartFailed, st.error().Message());
      return st;
    }
    // A new log with this node as its only voter: peers from the start-up list join again like
    // every other node. It is a new cluster beside the old one, which runs on: under the old id
    // the two would be taken for one wherever their ids are shown or sent.
    cfg.Bootstrap = true;
    cfg.Peers.clear();
    cfg.ClusterID = platform::setup::successorClusterID(cfg.ClusterID);
    auto [actx, cancel] = WithTimeout(ctx, kWipeActivateBudget);
    activated = ActivateLocked(actx, cfg, hook);
    if (!activated) {
      raft_boot_error_ = activated.error().Message();
      member_.Paused(cluster::raft::LayerPause::kStartFailed, raft_boot_error_);
    }
  }
  if (activated) AfterActivation(hook);
  return activated;
}

Status Controller::ShutdownAndWipeRaft() {
  std::lock_guard lock(activate_mu_);
  auto st = ShutdownAndWipeLocked();
  // The node gives up its membership to join another cluster.
  if (st) member_.Left();
  return st;
}

Status Controller::FactoryResetRaft() {
  {
    std::lock_guard lock(activate_mu_);
    if (auto st = ShutdownAndWipeLocked(); !st) return st;
    raft_boot_error_.clear();
    raft_cfg_snapshot_ = {};
    member_.Left();
  }
  // The layer and its data are gone whatever becomes of the settings file.
  LeftCluster();
  return ClearClusterSettings(write_env_);
}

std::string Controller::SuggestReattachAddr() const {
  // The address the isolation alert proposes is the one the administrator was shown.
  if (auto detector = isolation_.load()) {
    if (auto found = detector->Current(); found && !found->MoveTo.empty()) return found->MoveTo;
  }
  // As the detector sees this machine: outside a container the route's source address.
  return cluster::raft::control::SuggestReattachAddr(network_.PrimaryIPv4(Context::Background()),
                                                     CurrentRaftConfig());
}

Result<json> Controller::ReattachNode(const Context& ctx, std::string addr) {
  namespace control = cluster::raft::control;
  const cluster::raft::RaftConfig cfg = CurrentRaftConfig();
  if (!raft_.Enabled()) {
    return Failf("re-attach: the cluster layer is not running on this node");
  }
  addr = std::string(strings::Trim(addr));
  if (addr.empty()) addr = SuggestReattachAddr();
  // This move supersedes what an earlier undone one still asked of the leader.
  rejoin_at_.store(nullptr);
  moving_.store(true);
  struct Moved {
    std::atomic<bool>& flag;
    ~Moved() { flag.store(false); }
  } moved{moving_};
  if (addr.empty()) {
    return Failf(
        "re-attach: this node cannot tell which of its addresses the cluster should use — enter "
        "one");
  }
  const std::string url = control::ReattachHTTPURL(addr, cfg, http_addr_);
  const control::ReattachPayload payload{
      .ClusterID = cfg.ClusterID, .NodeID = cfg.NodeID, .RaftAddr = addr, .HTTPURL = url};
  if (auto st = payload.Validate(); !st) return Fail(st.error());
  // A member with others has to be moved by them; a cluster of one has nobody to tell.
  const cluster::raft::RaftStatus before = raft_.Status();
  const bool others = std::ranges::any_of(
      before.Peers, [&](const cluster::raft::Peer& p) { return p.ID != before.NodeID; });

  // A leader hands the leadership to another voter before anything changes: the new leader
  // records the move like any member's. Left leading, it would restart elsewhere while its peers
  // still took it for the leader and forwarded the change to its old address, and the cluster
  // would be without a leader it can reach until the others elected one among themselves.
  auto handed = HandOverLeadership();
  if (!handed) return Fail(handed.error());

  cluster::raft::RaftConfig next = cfg;
  next.AdvertiseAddr = addr;
  next.AdvertiseURL = url;
  next.Bootstrap = false;
  next.BindAddr = control::ReattachBindAddr(
      cfg.BindAddr, cfg.AdvertiseAddr.empty() ? cfg.BindAddr : cfg.AdvertiseAddr, addr);

  json result = {{"raft_addr", addr}, {"http_url", url}, {"cluster_updated", false}};
  if (!handed->empty()) result["leadership_handed_to"] = *handed;
  if (auto st = RestartLayer(ctx, next); !st) {
    return UndoReattach(
        ctx, cfg, std::move(result),
        fmt::format("re-attach: restart the cluster layer on {}: {}", addr, st.error().Message()));
  }
  std::vector<std::string> unreachable;
  if (auto st = control::AskPeersToReattach(ctx, logger_, &db_, CurrentClusterHMACSecret(), payload,
                                            trust_->Source(), *handed, node_key_.load().get(),
                                            &unreachable);
      st || (others && ListedAt(ctx, addr))) {
    result["cluster_updated"] = true;
  } else if (others) {
    // The others still dial the old address: the node goes back there rather than stay where
    // nobody reaches it.
    auto undone = UndoReattach(ctx, cfg, std::move(result), st.error().Message());
    if (undone && st.error().Is(control::kErrVotersUnreachable)) {
      // Refused by the leader before anything changed there: answered as this node's own check
      // would have refused it, naming the voters that do not answer.
      (*undone)["code"] = control::kCodeVotersUnreachable;
      (*undone)["unreachable"] = unreachable;
    }
    return undone;
  } else {
    result["cluster_error"] = st.error().Message();
  }
  // Only a move that went through is saved: after a restart the node comes back where the
  // cluster looks for it.
  PersistReattach(addr, url, next.BindAddr, result);
  (void)AdvertiseSelfNow(ctx);
  return result;
}

Status Controller::RestartLayer(const Context& ctx, const cluster::raft::RaftConfig& cfg,
                                cluster::raft::LayerPause why) {
  std::function<void()> hook;
  {
    std::lock_guard lock(activate_mu_);
    auto [rctx, cancel] = WithTimeout(ctx, kReattachRestartBudget);
    // From here until the layer runs again, every replicated write through this node is
    // refused with this cause: none is written here alone.
    member_.Paused(why);
    ShutdownRaftLocked();
    auto st = ActivateLocked(rctx, cfg, hook);
    if (!st) {
      raft_boot_error_ = st.error().Message();
      // The storage watch starts it again once it can; any other restart waits for a hand.
      member_.Paused(why == cluster::raft::LayerPause::kStorageRestart
                         ? cluster::raft::LayerPause::kWaitingToStart
                         : cluster::raft::LayerPause::kStartFailed,
                     raft_boot_error_);
      return st;
    }
  }
  AfterActivation(hook);
  return Ok();
}

bool Controller::ListedAt(const Context& ctx, const std::string& addr) {
  // An answer that got lost on its way back: the configuration the leader committed reaches
  // this node at its new address moments later.
  auto [wait, cancel] = WithTimeout(ctx, kReattachListedWait);
  do {
    const cluster::raft::RaftStatus st = raft_.Status();
    for (const cluster::raft::Peer& p : st.Peers) {
      if (p.ID == st.NodeID && p.Addr == addr) return true;
    }
  } while (!wait.WaitFor(kReattachListedPoll));
  return false;
}

Result<json> Controller::UndoReattach(const Context& ctx, const cluster::raft::RaftConfig& was,
                                      json result, const std::string& why) {
  const std::string attempted = result.value("raft_addr", "");
  if (auto back = RestartLayer(ctx, was); !back) {
    logger_.Error("raft: re-attach failed and the node could not go back to its address",
                  {{"addr", was.AdvertiseAddr}, {"error", back.error()}});
    return Failf("{}; going back to {} failed too: {} — the cluster layer is off on this node", why,
                 was.AdvertiseAddr, back.error().Message());
  }
  // The answer says the node is back only once the membership, read back, lists it there.
  ConfirmBackAt(ctx, was, why, result);
  result["reverted"] = true;
  result["attempted_addr"] = attempted;
  result["raft_addr"] = was.AdvertiseAddr;
  result["http_url"] = was.AdvertiseURL;
  result["cluster_error"] = why;
  return result;
}

void Controller::PersistReattach(const std::string& addr, const std::string& url,
                                 const std::string& bind, json& result) {
  if (write_env_) {
    std::map<std::string, std::string> lines = {{platform::envvars::kRaftAdvertiseAddr, addr},
                                                {platform::envvars::kRaftAdvertisePublicURL, url},
                                                {platform::envvars::kRaftBindAddr, bind}};
    if (const std::string host = HostOf(addr); IsIPv4(host)) lines[platform::envvars::kIPv4] = host;
    if (auto st = write_env_(lines); !st) {
      result["persist_error"] = st.error().Message();
      logger_.Warn("raft: re-attach could not persist the new address", {{"error", st.error()}});
    }
  }
  // In a controller-run stack the address also goes into the stack's own settings.
  if (const std::string host = HostOf(addr); request_ipv4_ && IsIPv4(host)) {
    if (auto filed = request_ipv4_(host); !filed) {
      result["controller_error"] = filed.error().Message();
      logger_.Warn("raft: re-attach could not hand the address to the deployment controller",
                   {{"error", filed.error()}});
    } else {
      result["controller_pending"] = *filed;
    }
  }
}

Result<std::string> Controller::HandOverLeadership() {
  const cluster::raft::RaftStatus before = raft_.Status();
  if (!raft_.IsLeader()) return std::string();
  const bool other_voter = std::ranges::any_of(before.Peers, [&](const cluster::raft::Peer& p) {
    return p.ID != before.NodeID && p.Suffrage == "voter";
  });
  // The only voter keeps leading wherever it listens: nobody has to reach it to elect it.
  if (!other_voter) return std::string();
  if (auto st = raft_.TransferLeadership(); !st) {
    return Fail(
        Wrap("re-attach: this node leads the cluster and could not hand the leadership "
             "to another voter first; nothing was changed",
             st.error()));
  }
  // The new leader is known here once its first heartbeat arrived; the request for the move goes
  // to it first.
  const auto until = std::chrono::steady_clock::now() + kHandOverSettle;
  for (;;) {
    const cluster::raft::RaftStatus now = raft_.Status();
    if (!now.LeaderID.empty() && now.LeaderID != now.NodeID) {
      logger_.Info("raft: re-attach handed the leadership over first", {{"to", now.LeaderID}});
      return now.LeaderID;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return Failf(
          "re-attach: this node handed the leadership over, but no new leader was known "
          "within {}s; the address was not changed — try again",
          std::chrono::duration_cast<std::chrono::seconds>(kHandOverSettle).count());
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<cluster::hosts::NodeAlert> Controller::OwnAlert() const {
  // A layer that cannot write its files hears nobody either: the disk is what to mend.
  if (auto watch = storage_watch_.load()) {
    if (auto fault = watch->Current()) return StorageAlertOf(*fault, raft_.Status());
  }
  // Out of the membership says more than cut off: the fix is to be let back in.
  if (auto out = MembershipAlert()) return out;
  if (auto isolated = IsolationAlert()) return isolated;
  if (auto stalled = stall_alert_.load()) return *stalled;
  return std::nullopt;
}

std::optional<cluster::hosts::NodeAlert> Controller::IsolationAlert() const {
  auto detector = isolation_.load();
  if (!detector) return std::nullopt;
  auto found = detector->Current();
  if (!found) return std::nullopt;
  return NodeAlertOf(*found);
}

}  // namespace keldra::app::clusternode
