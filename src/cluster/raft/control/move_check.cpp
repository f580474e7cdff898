// Whether a move can commit, judged by whom the leader hears from and by a fresh answer of each
// voter at that moment, and reading the membership back.
#include "cluster/raft/control/move_check.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/dial.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/member_check.h"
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

// A voter answers a move's check only with an answer it gives now: the leader's judgement is a
// few heartbeats old, and a process frozen a moment ago is still counted in it; a port that takes
// a connection proves nothing either (a frozen process's kernel completes the handshake). Its own
// server has to answer a ping within the limit, naming itself, and its consensus port has to take
// a connection too: a server that answers while the port the others reach it on does not leaves
// the change just as uncommitted. A voter without a published URL is judged by its consensus
// port alone. The limit leaves a busy machine (two cores shared with other work) the time it
// needs for a TLS handshake and an answer: a frozen voter never answers, however long it is given.
constexpr auto kFreshAnswer = std::chrono::milliseconds(3000);

bool AnswersNow(const Peer& p, const std::string& url, const httpclient::TrustSource& trust) {
  if (!DialTCP(p.Addr, kFreshAnswer)) return false;
  if (url.empty()) return true;
  httpclient::Request ping{.url = TrimSlashes(url) + "/api/v1/raft/ping",
                           .timeout = kFreshAnswer,
                           .use_env_proxy = false,
                           .max_body = 4096};
  httpclient::ApplyTrust(ping, trust);
  auto reply = httpclient::Do(ping);
  if (!reply || reply->status < 200 || reply->status > 299) return false;
  const std::string named(strings::Trim(reply->Header("X-Raft-Node-ID")));
  return named.empty() || named == p.ID;
}

std::function<bool(const std::string& id)> VotersAnsweringNow(
    const Context& ctx, db::Database* db, const std::vector<Peer>& members, std::string_view mover,
    const RaftStatus& st, const httpclient::TrustSource& trust) {
  std::vector<PeerAdvertise> catalog;
  if (db != nullptr) {
    if (auto rows = OtherNodes(ctx, *db, st.ClusterID, st.NodeID, ""); rows) catalog = *rows;
  }
  std::vector<std::pair<std::string, std::future<bool>>> asked;
  for (const Peer& p : members) {
    if (!IsVoter(p, mover) || p.ID == st.NodeID) continue;
    std::string url;
    for (const PeerAdvertise& row : catalog) {
      if (row.NodeID == p.ID) url = row.URL;
    }
    asked.emplace_back(p.ID, std::async(std::launch::async,
                                        [p, url, trust] { return AnswersNow(p, url, trust); }));
  }
  std::vector<std::string> silent;
  for (auto& [id, answered] : asked) {
    if (!answered.get()) silent.push_back(id);
  }
  return [silent = std::move(silent)](const std::string& id) {
    return std::ranges::find(silent, id) == silent.end();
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

SignedRoute RouteTo(const PeerAdvertise& peer, const std::string& from, const NodeKey* key) {
  const bool binds =
      std::ranges::find(peer.Capabilities, kCapabilityControlToNode) != peer.Capabilities.end();
  return binds ? SignedRoute{.from = from, .to = peer.NodeID, .key = key} : SignedRoute{};
}

Result<LeaderView> AskLeaderView(const Context& ctx, db::Database* db, const std::string& secret,
                                 const std::string& cluster_id, const std::string& self,
                                 const std::string& leader, const httpclient::TrustSource& trust,
                                 const NodeKey* key) {
  if (secret.empty()) return Failf("no cluster secret to sign the question with");
  if (db == nullptr) return Failf("no peer catalog available");
  auto peers = OtherNodes(ctx, *db, cluster_id, self, leader);
  if (!peers) return Fail(Wrap("read peer catalog", peers.error()));
  if (peers->empty()) return Failf("no other node has published its URL");
  std::vector<std::string> failures;
  for (const PeerAdvertise& peer : *peers) {
    auto view = FetchLeaderView(ctx, peer.URL, secret, cluster_id, RouteTo(peer, self, key), trust);
    if (view) return view;
    // Any member's word that this node is not one of them settles it: no leader would answer.
    if (view.error().Is(kErrNotAMember)) return view;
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
  const auto key = OwnKey();
  return AskLeaderView(ctx, deps_.db, ForwardSecret(), st.ClusterID, st.NodeID, st.LeaderID,
                       deps_.trust, key.get());
}

Result<std::vector<std::string>> Handler::MoveBlockers(const Context& ctx,
                                                       const std::string& mover) const {
  const auto until = std::chrono::steady_clock::now() + kVerdictWait;
  // Voters that answered a ping during this check: one slow to answer a first time (a loaded
  // machine) counts once it has answered.
  std::set<std::string> answered;
  for (;;) {
    const RaftStatus st = deps_.svc->Status();
    auto view = ViewForChange(ctx, st);
    if (!view) return Fail(view.error());
    // A leader of an earlier release does not say whom it lists: this node's copy stands in.
    const std::vector<Peer>& members = view->Members.empty() ? st.Peers : view->Members;
    const auto heard = AnsweringPer(view->Contacts);
    const auto now = VotersAnsweringNow(ctx, deps_.db, members, mover, st, deps_.trust);
    auto blockers = VotersBlockingMove(members, mover, [&](const std::string& id) {
      if (now(id)) answered.insert(id);
      return heard(id) && answered.contains(id);
    });
    if (blockers.empty() || std::chrono::steady_clock::now() >= until ||
        ctx.WaitFor(kVerdictPoll)) {
      return blockers;
    }
  }
}

}  // namespace keldra::cluster::raft::control
