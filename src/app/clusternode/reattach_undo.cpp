// Reading the membership back after a move this node undid: the answer says the node is back
// only when the leader lists it at its address again.
#include <chrono>

#include "app/clusternode/controller.h"
#include "cluster/raft/control/move_check.h"
#include "cluster/raft/control/reattach.h"
#include "cluster/raft/service.h"

namespace keldra::app::clusternode {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// How long the node looks for itself in the leader's membership after it went back: the
// leader hears from it again within a heartbeat or two, and a change still under way there
// commits or fails within the consensus layer's limit for a membership change.
constexpr auto kBackWait = 12s;
constexpr auto kBackPoll = 500ms;

}  // namespace

void Controller::ConfirmBackAt(const Context& ctx, const cluster::raft::RaftConfig& was,
                               const std::string& why, json& result) {
  namespace control = cluster::raft::control;
  const std::string addr = was.AdvertiseAddr.empty() ? was.BindAddr : was.AdvertiseAddr;
  const control::ReattachPayload back{.ClusterID = was.ClusterID,
                                      .NodeID = was.NodeID,
                                      .RaftAddr = addr,
                                      .HTTPURL = was.AdvertiseURL};
  const auto until = std::chrono::steady_clock::now() + kBackWait;
  bool asked_back = false;
  for (;;) {
    const cluster::raft::RaftStatus st = raft_.Status();
    Result<control::LeaderView> read =
        raft_.IsLeader()
            ? Result<control::LeaderView>(control::LeaderView{
                  .LeaderID = st.NodeID, .Contacts = st.Contacts, .Members = st.Peers})
            : control::AskLeaderView(ctx, &db_, CurrentClusterHMACSecret(), st.ClusterID, st.NodeID,
                                     st.LeaderID, trust_->Source(), node_key_.load().get());
    // A leader of an earlier release does not say whom it lists: this node's copy stands in
    // once that leader is heard.
    if (read && read->Members.empty()) read->Members = st.Peers;
    bool listed = false;
    const std::string said =
        control::UndoneMoveMessage(why, was.NodeID, addr, read, st.Peers, &listed);
    const bool last = listed || std::chrono::steady_clock::now() >= until || ctx.Done();
    if (read && !listed && !asked_back && !last) {
      // The cluster lists the node elsewhere, or not at all: the leader puts it back at its
      // address as it would record a move there.
      asked_back = true;
      if (auto st2 =
              control::AskPeersToReattach(ctx, logger_, &db_, CurrentClusterHMACSecret(), back,
                                          trust_->Source(), read->LeaderID, node_key_.load().get());
          !st2) {
        logger_.Warn("raft: re-attach undone, and the cluster did not list this node back",
                     {{"addr", addr}, {"error", st2.error()}});
      }
      continue;
    }
    if (last) {
      result["error"] = said;
      result["member"] = listed;
      if (read) {
        json members = json::array();
        for (const auto& p : read->Members) {
          members.push_back({{"id", p.ID}, {"addr", p.Addr}, {"suffrage", p.Suffrage}});
        }
        result["membership"] = std::move(members);
      }
      if (listed) {
        logger_.Warn("raft: re-attach undone; the node is back at its address",
                     {{"addr", addr}, {"error", why}});
      } else {
        // Nobody could commit it back yet (a voter that does not answer): the membership watch
        // asks the leader again until it does, long after this answer.
        RejoinAfterUndo(was);
        logger_.Error("raft: re-attach undone, but the cluster does not list this node back",
                      {{"addr", addr}, {"error", said}});
      }
      return;
    }
    (void)ctx.WaitFor(kBackPoll);
  }
}

}  // namespace keldra::app::clusternode
