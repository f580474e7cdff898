// Whether a move can commit, judged by whom the leader hears from (a port that takes a
// connection says nothing of a process that is frozen), and reading the membership back.
#include "cluster/raft/control/move_check.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/dial.h"
#include "cluster/raft/control/handler.h"
#include "lib/base/strings.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;

namespace {

// How long a move refused for silent voters looks again: a leader that just took over (a
// leader that moves hands over first) judges a member it has not heard from yet, or only long
// ago, silent until that member's first answer reaches it.
constexpr auto kVerdictWait = 3s;
constexpr auto kVerdictPoll = 250ms;

bool IsVoter(const Peer& p, std::string_view mover) {
  return p.ID != mover && p.Suffrage == "voter";
}

// A port that refuses the connection (or does not answer it in time) says at once what the
// leader's view says only a few heartbeats later: a voter killed a moment ago does not answer.
// A port that takes the connection proves nothing and counts for nothing.
constexpr auto kPortDial = std::chrono::milliseconds(1000);

std::function<bool(const std::string& id)> PortsTakingConnections(const std::vector<Peer>& members,
                                                                  std::string_view mover,
                                                                  const std::string& self) {
  std::vector<std::pair<std::string, std::future<bool>>> dialled;
  for (const Peer& p : members) {
    if (!IsVoter(p, mover) || p.ID == self) continue;
    dialled.emplace_back(p.ID, std::async(std::launch::async, [addr = p.Addr] {
                           return static_cast<bool>(DialTCP(addr, kPortDial));
                         }));
  }
  std::vector<std::string> refused;
  for (auto& [id, taken] : dialled) {
    if (!taken.get()) refused.push_back(id);
  }
  return [refused = std::move(refused)](const std::string& id) {
    return std::ranges::find(refused, id) == refused.end();
  };
}

}  // namespace

std::vector<std::string> VotersBlockingMove(
    const std::vector<Peer>& members, std::string_view mover,
    const std::function<bool(const std::string& id)>& answers) {
  std::size_t voters = 0;
  std::vector<std::string> silent;
  for (const Peer& p : members) {
    if (!IsVoter(p, mover)) continue;
    ++voters;
    if (!answers(p.ID)) silent.push_back(p.ID);
  }
  if (voters - silent.size() > voters / 2) return {};
  return silent;
}

std::function<bool(const std::string& id)> AnsweringPer(const std::vector<Contact>& contacts) {
  return [contacts](const std::string& id) {
    return std::ranges::any_of(contacts,
                               [&](const Contact& c) { return c.ID == id && c.Answering; });
  };
}

Result<std::vector<PeerAdvertise>> OtherNodes(const Context& ctx, db::Database& db,
                                              const std::string& cluster_id,
                                              const std::string& self, const std::string& first) {
  auto rows = ListPeerAdvertises(ctx, db);
  if (!rows) return Fail(rows.error());
  std::vector<PeerAdvertise> peers;
  for (auto& row : *rows) {
    if (row.ClusterID != cluster_id || row.NodeID == self || strings::Trim(row.URL).empty()) {
      continue;
    }
    peers.push_back(std::move(row));
  }
  std::ranges::stable_partition(peers, [&](const PeerAdvertise& p) { return p.NodeID == first; });
  return peers;
}

SignedRoute RouteTo(const PeerAdvertise& peer, const std::string& from) {
  const bool binds =
      std::ranges::find(peer.Capabilities, kCapabilityControlToNode) != peer.Capabilities.end();
  return binds ? SignedRoute{.from = from, .to = peer.NodeID} : SignedRoute{};
}

Result<LeaderView> AskLeaderView(const Context& ctx, db::Database* db, const std::string& secret,
                                 const std::string& cluster_id, const std::string& self,
                                 const std::string& leader, const httpclient::TrustSource& trust) {
  if (secret.empty()) return Failf("no cluster secret to sign the question with");
  if (db == nullptr) return Failf("no peer catalog available");
  auto peers = OtherNodes(ctx, *db, cluster_id, self, leader);
  if (!peers) return Fail(Wrap("read peer catalog", peers.error()));
  if (peers->empty()) return Failf("no other node has published its URL");
  std::vector<std::string> failures;
  for (const PeerAdvertise& peer : *peers) {
    auto view = FetchLeaderView(ctx, peer.URL, secret, cluster_id, RouteTo(peer, self), trust);
    if (view) return view;
    failures.push_back(peer.NodeID + ": " + view.error().Message());
  }
  return Failf("no node answered as the leader ({})", strings::Join(failures, "; "));
}

std::string DescribeMembership(const std::vector<Peer>& members) {
  if (members.empty()) return "no member";
  std::vector<std::string> parts;
  for (const Peer& p : members) {
    parts.push_back(
        fmt::format("{} ({} at {})", p.ID, p.Suffrage.empty() ? "member" : p.Suffrage, p.Addr));
  }
  return strings::Join(parts, ", ");
}

std::string NotListedAt(const std::vector<Peer>& members, std::string_view node,
                        std::string_view addr) {
  auto it = std::ranges::find_if(members, [&](const Peer& p) { return p.ID == node; });
  if (it == members.end()) return fmt::format("{} is not a member", node);
  if (it->Addr != addr) return fmt::format("{} is listed at {}, not at {}", node, it->Addr, addr);
  return "";
}

std::string UndoneMoveMessage(std::string_view why, std::string_view node, std::string_view addr,
                              const Result<LeaderView>& read, const std::vector<Peer>& own,
                              bool* listed) {
  *listed = false;
  const std::string again = fmt::format(
      "re-attach this node at {} again (POST /api/v1/raft/reattach with \"raft_addr\": \"{}\"), "
      "which puts it back in the membership",
      addr, addr);
  if (!read) {
    return fmt::format(
        "{}; the move was undone on this node, which listens at {} again, but no leader could "
        "be asked whether the cluster lists it there ({}); this node's own copy of the "
        "membership lists {} — once the cluster has a leader, look on the Cluster page, and if "
        "{} is not listed at {} there, {}",
        why, addr, read.error().Message(), DescribeMembership(own), node, addr, again);
  }
  const std::string gap = NotListedAt(read->Members, node, addr);
  if (gap.empty()) {
    *listed = true;
    return fmt::format("{}; the move was undone and this node is back at {}", why, addr);
  }
  return fmt::format(
      "{}; the move was undone on this node, which listens at {} again, but the cluster did "
      "not take it back: {} (the leader {} lists {}) — once every voter answers again, {}",
      why, addr, gap, read->LeaderID, DescribeMembership(read->Members), again);
}

Result<LeaderView> Handler::ViewForChange(const Context& ctx, const RaftStatus& st) const {
  if (deps_.svc->IsLeader()) {
    return LeaderView{.LeaderID = st.NodeID, .Contacts = st.Contacts, .Members = st.Peers};
  }
  return AskLeaderView(ctx, deps_.db, ForwardSecret(), st.ClusterID, st.NodeID, st.LeaderID,
                       deps_.trust);
}

Result<std::vector<std::string>> Handler::MoveBlockers(const Context& ctx,
                                                       const std::string& mover) const {
  const auto until = std::chrono::steady_clock::now() + kVerdictWait;
  for (;;) {
    const RaftStatus st = deps_.svc->Status();
    auto view = ViewForChange(ctx, st);
    if (!view) return Fail(view.error());
    // A leader of an earlier release does not say whom it lists: this node's copy stands in.
    const std::vector<Peer>& members = view->Members.empty() ? st.Peers : view->Members;
    const auto heard = AnsweringPer(view->Contacts);
    const auto taking = PortsTakingConnections(members, mover, st.NodeID);
    auto blockers = VotersBlockingMove(
        members, mover, [&](const std::string& id) { return heard(id) && taking(id); });
    if (blockers.empty() || std::chrono::steady_clock::now() >= until ||
        ctx.WaitFor(kVerdictPoll)) {
      return blockers;
    }
  }
}

}  // namespace keldra::cluster::raft::control
