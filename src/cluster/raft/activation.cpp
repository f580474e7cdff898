#include "cluster/raft/activation.h"

#include <thread>

#include "cluster/raft/identity.h"
#include "cluster/raft/snapshot.h"
#include "lib/raft/transport_key.h"
#include "platform/envvars/names.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {
constexpr auto kLeaderWait = 5s;
constexpr auto kLeaderPoll = 50ms;
}  // namespace

Result<Activation> Activate(const Context& ctx, SwappableService* holder, ActivateDeps deps) {
  if (holder == nullptr) return Failf("raft activate: SwappableService is required");
  if (!deps.Config.Enabled) return Failf("raft activate: cfg.Enabled is false");
  if (deps.Config.ClusterID.empty()) {
    return Failf("raft activate: {} is required", platform::envvars::kRaftClusterID);
  }
  if (auto st = CheckIdentity(deps.Config); !st) return Fail(Wrap("raft activate", st.error()));
  if (holder->Enabled()) {
    return Failf(
        "raft activate: layer is already active; restart to reconfigure node-level settings");
  }

  // Every setting of the state machine is made before the node starts: the engine's threads
  // never see it half configured. The node attaches the applied-index store when it opens its
  // log, before any snapshot or entry reaches the state machine.
  auto fsm = std::make_shared<FSM>(deps.Logger);
  deps.Appliers.DB = deps.Appliers.DB != nullptr ? deps.Appliers.DB : deps.DB;
  if (deps.Appliers.ClusterID.empty()) deps.Appliers.ClusterID = deps.Config.ClusterID;
  if (auto st = RegisterAppliers(fsm.get(), deps.Appliers); !st) {
    return Fail(Wrap("raft activate: register commands", st.error()));
  }
  std::vector<ReplicatedTable> tables = ClusterReplicatedTables();
  if (deps.Appliers.Commands) {
    const auto& theirs = deps.Appliers.Commands->Tables();
    tables.insert(tables.end(), theirs.begin(), theirs.end());
  }
  const TokenSecretKeys keys{.Own = deps.Appliers.ClusterSecret,
                             .Transit = [dir = deps.Config.DataDir] {
                               auto key = keldra::raft::LoadTransportKey(dir);
                               return key ? *key : std::string();
                             }};
  deps.Restore.try_emplace("cluster_config", TokenSecretsFromSnapshot(keys));
  fsm->SetSnapshotter(std::make_shared<SQLiteSnapshotter>(
      deps.DB, tables, SnapshotRewrites{{"cluster_config", TokenSecretsIntoSnapshot(keys)}}));
  fsm->SetRestorer(
      std::make_shared<SQLiteRestorer>(deps.DB, std::move(tables), std::move(deps.Restore)));

  auto node = std::make_shared<Node>(deps.Logger, deps.Config, fsm, deps.DB);
  if (auto st = node->Start(ctx); !st) return Fail(Wrap("raft activate: start node", st.error()));

  // Only a cluster made just now waits for its first leader; a node that bootstrapped on an
  // earlier start is a member like any other and may well follow another leader.
  if (node->Bootstrapped()) {
    auto until = std::chrono::steady_clock::now() + kLeaderWait;
    while (!node->IsLeader()) {
      if (ctx.Done()) {
        (void)node->Close();
        return Fail(Wrap("raft activate: cancelled while waiting for leader",
                         ctx.Err() ? Error(kErrCanceled) : ctx.Err().error()));
      }
      if (std::chrono::steady_clock::now() >= until) {
        deps.Logger.Warn(
            "raft: bootstrapped node did not become leader within 5s; commands may temporarily "
            "fail with ErrNotLeader",
            {{"node_id", deps.Config.NodeID}});
        break;
      }
      std::this_thread::sleep_for(kLeaderPoll);
    }
  }

  holder->Swap(node);
  deps.Logger.Info("raft: layer activated at runtime",
                   {{"cluster_id", deps.Config.ClusterID},
                    {"node_id", deps.Config.NodeID},
                    {"bootstrap", node->Bootstrapped()},
                    {"advertise", deps.Config.AdvertiseAddr.empty() ? deps.Config.BindAddr
                                                                    : deps.Config.AdvertiseAddr}});
  return Activation{.Node = std::move(node), .FSM = std::move(fsm)};
}

}  // namespace keldra::cluster::raft
