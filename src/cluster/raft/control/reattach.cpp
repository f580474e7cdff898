// Re-attaching a node under a new consensus address: the signed request the moved node sends to
// the other nodes, and the endpoint that has the leader record the new address.
#include "cluster/raft/control/reattach.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/dial.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/move_check.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "lib/raft/engine.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;
using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

namespace {

// The leader's change of a member's address takes up to 10 s (the consensus layer's limit for a
// membership change); a request waits for its outcome, or the node that moved would take a
// change still under way for one that failed. A forward to the leader waits a little less than
// the node that asked it.
constexpr auto kPeerBudget = 15s;
constexpr auto kForwardBudget = 12s;
constexpr std::size_t kMaxReattachBody = 64 * 1024;
// Walks over the peers, and the pause between two: right after a leadership change a follower
// may not know the new leader yet.
constexpr int kReattachWalks = 3;
constexpr auto kReattachWalkPause = 1s;
constexpr auto kReattachDial = std::chrono::milliseconds(2000);

// The port text of "host:port" after trimming; empty when it does not split.
std::string PortOf(std::string_view addr) { return SplitAddrLoose(addr).port; }

}  // namespace

std::string BlockedMoveMessage(std::string_view mover, const std::vector<std::string>& blockers) {
  return fmt::format(
      "reattach: moving {} needs a majority of the other voters, and {} {} not answer; nothing "
      "was changed — bring {} back (or remove {} from the cluster) and try again",
      mover, strings::Join(blockers, ", "), blockers.size() == 1 ? "does" : "do",
      blockers.size() == 1 ? "it" : "them", blockers.size() == 1 ? "it" : "them");
}

std::string SuggestReattachAddr(std::string_view primary_ip, const RaftConfig& cfg) {
  if (primary_ip.empty()) return "";
  std::string port = PortOf(cfg.AdvertiseAddr);
  if (port.empty()) port = PortOf(cfg.BindAddr);
  if (port.empty()) return "";
  std::string addr = JoinHostPort(primary_ip, port);
  return addr == strings::Trim(cfg.AdvertiseAddr) ? "" : addr;
}

std::string ReattachHTTPURL(std::string_view addr, const RaftConfig& cfg,
                            std::string_view http_addr) {
  std::string base = TrimSlashes(std::string(strings::Trim(cfg.AdvertiseURL)));
  auto split = SplitAddr(addr);
  if (!split || split->host.empty()) return base;
  std::string scheme = "http", port;
  if (!base.empty()) {
    if (auto u = httpclient::ParseURL(base); u && !u->host.empty()) {
      const auto old = SplitAddr(cfg.AdvertiseAddr);
      if (SplitAddrLoose(u->host).host != (old ? old->host : "")) return base;
      if (!u->scheme.empty()) scheme = u->scheme;
      port = u->port;
    }
  }
  if (port.empty()) port = PortOf(http_addr);
  if (port.empty()) return base;
  return scheme + "://" + JoinHostPort(split->host, port);
}

std::string ReattachBindAddr(std::string_view bind, std::string_view old_addr,
                             std::string_view addr) {
  const auto split = SplitAddr(bind);
  const auto from = SplitAddr(old_addr);
  const auto to = SplitAddr(addr);
  // A listener on the very address the node leaves would listen where the machine may no longer
  // be: it moves with the node. A wildcard or another address of the machine stays.
  const bool follows = split && from && to && !split->host.empty() && !to->host.empty() &&
                       split->host == from->host && split->host != to->host;
  std::string port = PortOf(addr);
  if (!follows && (port.empty() || PortOf(bind) == port)) return std::string(bind);
  if (port.empty()) port = PortOf(bind);
  if (!split || split->host.empty()) return ":" + port;
  return JoinHostPort(follows ? to->host : split->host, port);
}

keldra::Status ReattachPayload::Validate() const {
  if (strings::Trim(ClusterID).empty() || strings::Trim(NodeID).empty()) {
    return Failf("reattach: cluster id and node id are required");
  }
  auto split = SplitAddr(RaftAddr);
  if (!split)
    return Failf("reattach: raft address must be host:port, got {}", strings::Quoted(RaftAddr));
  if (split->host.empty()) {
    return Failf("reattach: raft address needs a host, got {}", strings::Quoted(RaftAddr));
  }
  int port = 0;
  const std::string& p = split->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
    return Failf("reattach: {} is not a valid port", strings::Quoted(p));
  }
  return Ok();
}

std::string ReattachPayload::Encode() const {
  json j = {{"cluster_id", ClusterID}, {"node_id", NodeID}, {"raft_addr", RaftAddr}};
  if (!HTTPURL.empty()) j["http_url"] = HTTPURL;
  return j.dump();
}

Result<ReattachPayload> ReattachPayload::Decode(std::string_view body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return Failf("not a JSON object");
  ReattachPayload p;
  auto text = [&](const char* key, std::string& out) -> keldra::Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_string()) return Failf("{} must be a string", key);
    out = j[key].get<std::string>();
    return Ok();
  };
  for (auto [key, out] : {std::pair{"cluster_id", &p.ClusterID}, std::pair{"node_id", &p.NodeID},
                          std::pair{"raft_addr", &p.RaftAddr}, std::pair{"http_url", &p.HTTPURL}}) {
    if (auto st = text(key, *out); !st) return Fail(st.error());
  }
  return p;
}

keldra::Status PostReattach(const Context& ctx, const std::string& peer_url,
                            const std::string& secret, int hop, const ReattachPayload& payload,
                            SignedRoute route, const httpclient::TrustSource& trust,
                            std::vector<std::string>* unreachable) {
  const std::string body = payload.Encode();
  auto headers = SignedHeaders(secret, kClusterReattachPath, payload.ClusterID, body,
                               std::chrono::system_clock::now(), route);
  headers.emplace_back(std::string(kReattachHopHeader), std::to_string(hop));
  httpclient::Request request{
      .method = "POST",
      .url = TrimSlashes(peer_url) + std::string(kClusterReattachPath),
      .headers = std::move(headers),
      .body = body,
      .timeout = Bounded(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  hop == 0 ? kPeerBudget : kForwardBudget))};
  httpclient::ApplyTrust(request, trust);
  auto reply = httpclient::Do(request);
  if (!reply) return Fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    std::string text = fmt::format("status {} {}", reply->status,
                                   strings::Trim(std::string_view(reply->body).substr(0, 256)));
    if (reply->status >= 400 && reply->status < 500) {
      return Fail(WrapAs(kErrReattachRefused, text, Error(text)));
    }
    const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply->status == 503 && answer.is_object() &&
        answer.value("code", "") == kCodeVotersUnreachable) {
      const auto named = answer.value("unreachable", nlohmann::json::array());
      if (unreachable != nullptr && named.is_array()) {
        unreachable->clear();
        for (const auto& id : named) {
          if (id.is_string()) unreachable->push_back(id.get<std::string>());
        }
      }
      const std::string said = answer.value("error", text);
      return Fail(WrapAs(kErrVotersUnreachable, said, Error(said)));
    }
    return Fail(Error(text));
  }
  return Ok();
}

keldra::Status AskPeersToReattach(const Context& ctx, const log::Logger& logger, db::Database* db,
                                  const std::string& secret, const ReattachPayload& payload,
                                  const httpclient::TrustSource& trust, const std::string& leader,
                                  const NodeKey* key, std::vector<std::string>* unreachable) {
  if (auto st = payload.Validate(); !st) return st;
  if (secret.empty()) return Failf("reattach: no cluster secret to sign the request with");
  if (db == nullptr) return Failf("reattach: no peer catalog available");
  // The leader applies the change itself; a follower has to know it and reach it.
  auto peers = OtherNodes(ctx, *db, payload.ClusterID, payload.NodeID, leader);
  if (!peers) return Fail(Wrap("reattach: read peer catalog", peers.error()));
  if (peers->empty()) {
    return Failf(
        "reattach: this node knows no peer to ask — no other node has published its URL yet");
  }
  std::vector<std::string> failures;
  for (int walk = 0; walk < kReattachWalks; ++walk) {
    if (walk > 0 && ctx.WaitFor(kReattachWalkPause)) break;
    failures.clear();
    bool refused = true;
    for (const PeerAdvertise& peer : *peers) {
      const std::string& url = peer.URL;
      const SignedRoute route = RouteTo(peer, payload.NodeID, key);
      auto [bounded, cancel] = WithTimeout(ctx, kPeerBudget);
      if (auto st = PostReattach(bounded, url, secret, 0, payload, route, trust, unreachable); st) {
        logger.Info("raft: cluster accepted this node's new address",
                    {{"peer", url}, {"addr", payload.RaftAddr}});
        return Ok();
      } else if (st.error().Is(kErrVotersUnreachable)) {
        // The leader's word (directly or forwarded): asking the silent voters themselves would
        // only wait out their time-outs, while the node waits away from its address.
        return st;
      } else {
        refused = refused && st.error().Is(kErrReattachRefused);
        failures.push_back(url + ": " + st.error().Message());
      }
    }
    if (refused) break;
  }
  return Failf("reattach: no peer could apply the change ({})", strings::Join(failures, "; "));
}

std::string Handler::LeaderURL(const Context& ctx, const RaftStatus& st) const {
  if (deps_.db == nullptr || st.LeaderID.empty() || st.LeaderID == st.NodeID) return "";
  auto url = LookupPeerURL(ctx, *deps_.db, st.ClusterID, st.LeaderID);
  return url ? TrimSlashes(*url) : std::string();
}

void Handler::ClusterReattach(http::Request& req, http::Response& res) {
  if (!Enabled()) return RefuseDisabled(res);
  const std::string_view body = std::string_view(req.body).substr(0, kMaxReattachBody);
  const std::string secret = ForwardSecret();
  if (secret.empty()) return WriteError(res, 503, "no cluster secret configured");
  if (auto [status, message] = verifier_->Check(req, kClusterReattachPath, body, false);
      status != 0) {
    return RefuseSigned(res, status, message);
  }
  auto payload = ReattachPayload::Decode(body);
  if (!payload) return WriteError(res, 400, "decode: " + payload.error().Message());
  if (auto st = payload->Validate(); !st) return WriteError(res, 400, st.error().Message());
  const RaftStatus st = deps_.svc->Status();
  if (payload->ClusterID != st.ClusterID)
    return WriteError(res, 403, "reattach: different cluster");
  if (payload->NodeID == st.NodeID)
    return WriteError(res, 400, "reattach: a node cannot ask itself");

  if (deps_.svc->IsLeader()) return ApplyReattach(req, *payload, st, res);
  std::string_view hop_text = req.headers.Get(kReattachHopHeader);
  int hop = 0;
  std::from_chars(hop_text.data(), hop_text.data() + hop_text.size(), hop);
  if (hop > 0) return WriteError(res, 503, "reattach: not the leader (already forwarded once)");
  // The node that asks cannot apply its own move, and its old address is no longer where it
  // answers: the request waits until this node hears of the leader that took over.
  if (st.LeaderID == payload->NodeID) {
    return WriteError(res, 503,
                      "reattach: the moving node still leads as far as this node knows; ask "
                      "again once another node leads");
  }
  const std::string leader = LeaderURL(RequestContext(req), st);
  if (leader.empty()) {
    return WriteError(res, 503,
                      "reattach: this node is not the leader and does not know the leader's URL");
  }
  const std::string to = BoundTo(RequestContext(req), st.ClusterID, st.LeaderID);
  const auto key = OwnKey();
  const SignedRoute route =
      to.empty() ? SignedRoute{} : SignedRoute{.from = st.NodeID, .to = to, .key = key.get()};
  std::vector<std::string> unreachable;
  if (auto sent = PostReattach(RequestContext(req), leader, secret, 1, *payload, route, deps_.trust,
                               &unreachable);
      !sent) {
    if (sent.error().Is(kErrVotersUnreachable)) {
      // The leader's refusal goes back as it was given, so that the moving node stops there.
      res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
      return api::httputil::WriteErrorWith(res, 503, kCodeVotersUnreachable, sent.error().Message(),
                                           {{"unreachable", unreachable}});
    }
    return WriteError(res, 502,
                      "reattach: forwarding to the leader failed: " + sent.error().Message());
  }
  WriteJSON(res, 200, {{"applied", payload->NodeID}, {"via", "leader"}});
}

void Handler::ApplyReattach(http::Request& req, const ReattachPayload& payload,
                            const RaftStatus& st, http::Response& res) {
  // A member moves through the engine's re-address (remove, add, assign): the engine keeps the
  // first address it learnt for a member, so adding it again would change nothing.
  const auto listed =
      std::ranges::find_if(st.Peers, [&](const Peer& p) { return p.ID == payload.NodeID; });
  const bool member = listed != st.Peers.end();
  // Without a majority of the others the member would leave the configuration and the change
  // would never commit: the cluster would wait for the nodes that are gone.
  // A voter counts only when this leader heard from it lately: a frozen process still has
  // its port take connections.
  if (member) {
    auto blockers = MoveBlockers(RequestContext(req), payload.NodeID);
    if (blockers && !blockers->empty()) {
      // The voters may answer again shortly: the caller is told when to ask again.
      res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
      return api::httputil::WriteErrorWith(res, 503, kCodeVotersUnreachable,
                                           BlockedMoveMessage(payload.NodeID, *blockers),
                                           {{"unreachable", *blockers}});
    }
  }
  // The member leaves the configuration and comes back at the new address: where nobody
  // answers there it would not come back, and the cluster would be a voter short.
  if (auto dialled = member ? DialTCP(payload.RaftAddr, kReattachDial) : Ok(); !dialled) {
    return WriteError(res, 502,
                      fmt::format("reattach: {} does not answer ({}); the membership was left "
                                  "as it was",
                                  payload.RaftAddr, dialled.error().Message()));
  }
  // A nonvoter asking to be where it is listed is a node back at its address after a move that
  // was cut short (the leader put it back there without its vote): it answers, so it votes again.
  const bool back = member && listed->Addr == payload.RaftAddr && listed->Suffrage != "voter";
  auto changed = member && !back ? deps_.svc->ReaddressPeer(payload.NodeID, payload.RaftAddr)
                                 : deps_.svc->AddVoter(payload.NodeID, payload.RaftAddr);
  if (!changed)
    return AnswerFailedReattach(payload, member ? listed->Addr : "", changed.error(), res);
  if (deps_.replicator != nullptr && !payload.HTTPURL.empty()) {
    if (auto sub = deps_.replicator->SubmitPeerNodeAdvertise(RequestContext(req), payload.ClusterID,
                                                             payload.NodeID, payload.HTTPURL,
                                                             CapabilitiesOf(deps_.capabilities));
        !sub) {
      deps_.logger.Warn("raft: reattach published address but not the URL",
                        {{"node_id", payload.NodeID}, {"error", sub.error()}});
    }
  }
  deps_.logger.Info("raft: applied a node's new address on its request",
                    {{"node_id", payload.NodeID}, {"addr", payload.RaftAddr}});
  WriteJSON(res, 200, {{"applied", payload.NodeID}, {"addr", payload.RaftAddr}});
}

void Handler::AnswerFailedReattach(const ReattachPayload& payload, const std::string& was,
                                   const Error& err, http::Response& res) {
  // The leader owns the change it began: whatever became of it is said, and where the member
  // stands now in this leader's copy of the membership.
  const RaftStatus now = deps_.svc->Status();
  const auto listed =
      std::ranges::find_if(now.Peers, [&](const Peer& p) { return p.ID == payload.NodeID; });
  const std::string stands = listed == now.Peers.end()
                                 ? fmt::format("{} is not listed", payload.NodeID)
                                 : fmt::format("{} is listed as a {} at {}", payload.NodeID,
                                               listed->Suffrage, listed->Addr);
  deps_.logger.Warn("raft: a node's move was not made",
                    {{"node_id", payload.NodeID}, {"addr", payload.RaftAddr}, {"error", err}});
  // Refused as a conflict, not a fault to try again: asked again at once, the member would move
  // as the nonvoter it now is, without anything to show that it answers there.
  if (err.Is(::keldra::raft::kErrPutBack)) {
    return api::httputil::WriteErrorWith(
        res, 409, kCodeMovePutBack,
        fmt::format("reattach: {} did not take its new address {} ({}); the move was not made and "
                    "the leader put it back at {} as a nonvoter — it votes again once it answers "
                    "there ({})",
                    payload.NodeID, payload.RaftAddr, err.Message(), was, stands),
        {{"put_back_at", was}});
  }
  res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
  api::httputil::WriteErrorWith(
      res, 503, kCodeLeaderUnavailable,
      fmt::format("reattach: the leader did not finish moving {} to {} ({}); in this node's copy "
                  "of the membership {} — the change is made or dropped once a leader holds a "
                  "majority of the voters; ask again then",
                  payload.NodeID, payload.RaftAddr, err.Message(), stands),
      {});
}

}  // namespace keldra::cluster::raft::control
