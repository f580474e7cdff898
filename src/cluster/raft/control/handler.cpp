#include "cluster/raft/control/handler.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "api/middleware/ratelimit.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/dial.h"
#include "cluster/raft/control/join.h"
#include "cluster/raft/control/leave.h"
#include "cluster/raft/control/member_check.h"
#include "cluster/raft/control/reattach.h"
#include "cluster/raft/identity.h"
#include "cluster/raft/node.h"
#include "cluster/raft/write_gate.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/http/binding.h"
#include "lib/raft/engine.h"
#include "lib/record/lenient.h"
#include "platform/update/versions.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;
using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kJoinBudget = 10s;
constexpr auto kCatalogBudget = 3s;
constexpr auto kProbeLimit = 3s;
// How long the join waits for an answer at the consensus address an earlier member holds.
constexpr std::chrono::milliseconds kStaleMemberDial = 2s;
// How long a factory reset waits for the leader to take this node out first (a leader hands its
// leadership over before that).
constexpr auto kFactoryResetLeaveBudget = 15s;
constexpr auto kLeaderPoll = 50ms;

// Ids read back from the log or the settings of an older release may hold anything; only the
// ones this release would accept go out in a header.
void SetIfValid(http::Response& res, std::string_view name, const std::string& value) {
  if (ValidIdentity(value)) res.headers.Set(name, value);
}

// A failure whose text the administrator acts on: a peer that cannot be reached, the consensus
// layer's refusal. It is answered as it is in every mode.
void Reason(http::Request& req, http::Response& res, int status, std::string_view message) {
  api::apperror::WriteReason(req, res, status, "", message);
}

const Peer* FindPeer(const RaftStatus& st, std::string_view id) {
  for (const Peer& p : st.Peers) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// A release as people write it: "v1.4.0" for "1.4.0" and for itself.
std::string ReleaseName(std::string_view version) {
  const std::string_view v = strings::Trim(version);
  if (v.empty()) return "an unnumbered build";
  return v.starts_with('v') ? std::string(v) : "v" + std::string(v);
}

json PeersJSON(const RaftStatus& st) {
  json peers = json::array();
  for (const Peer& p : st.Peers) {
    peers.push_back({{"id", p.ID}, {"addr", p.Addr}, {"suffrage", p.Suffrage}});
  }
  return peers;
}

}  // namespace

Handler::Handler(HandlerDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()),
      verifier_(std::make_unique<SignedRequestVerifier>(
          [this] { return ForwardSecret(); }, [this] { return LiveClusterID(); }, clock_,
          ReceiverIdentity{.self = [this] { return deps_.svc->Status().NodeID; },
                           .unbound_allowed = [this] { return UnboundControlAllowed(); },
                           .standing =
                               [this](std::string_view from) {
                                 auto [ctx, cancel] =
                                     WithTimeout(Context::Background(), kCatalogBudget);
                                 return StandingOf(ctx, deps_.db, deps_.svc->Status(), from);
                               }})) {}

void Handler::RefuseSigned(http::Response& res, int status, const std::string& message) {
  if (status == 403) {
    return api::httputil::WriteErrorWith(res, 403, kCodeNotAMember, message, {});
  }
  WriteError(res, 401, message);
}

std::string Handler::BoundTo(const Context& ctx, const std::string& cluster,
                             const std::string& node_id) const {
  if (deps_.db == nullptr || node_id.empty()) return "";
  auto [bounded, cancel] = WithTimeout(ctx, kCatalogBudget);
  return PeerHasCapability(bounded, *deps_.db, cluster, node_id, kCapabilityControlToNode)
             ? node_id
             : std::string();
}

bool Handler::UnboundControlAllowed() const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCatalogBudget);
  return !MissingCapability(ctx, deps_.db, deps_.svc, LiveClusterID(), kCapabilityControlToNode)
              .empty();
}

std::shared_ptr<const NodeKey> Handler::OwnKey() const {
  return deps_.node_key ? deps_.node_key() : nullptr;
}

std::string Handler::ForwardSecret() const {
  return deps_.forward_secret ? deps_.forward_secret() : std::string();
}

std::string Handler::LiveClusterID() const {
  std::string live(strings::Trim(deps_.svc->Status().ClusterID));
  return live.empty() ? deps_.cluster_id : live;
}

void Handler::RefuseDisabled(http::Response& res) const {
  // A member's layer is off only for a while (it restarts, starts, or waits for its files to
  // take writes again): the caller is told why, and to come back, as for a leader it cannot
  // reach.
  const MemberState state = deps_.membership_state ? deps_.membership_state() : MemberState{};
  if (RouteOf(state) == WriteRoute::kRefuse) {
    const auto retry = RetryAfterOf(state, std::chrono::system_clock::now());
    if (retry.count() > 0) res.headers.Set("Retry-After", std::to_string(retry.count()));
    return api::httputil::WriteError(res, 503, kCodeLeaderUnavailable, PauseText(state));
  }
  WriteError(res, 503, "raft disabled");
}

bool Handler::Enabled() const { return deps_.svc != nullptr && deps_.svc->Enabled(); }

bool Handler::Removed() const {
  return deps_.membership_state && deps_.membership_state().pause == LayerPause::kRemoved;
}

void Handler::Ping(http::Request&, http::Response& res) {
  const RaftStatus st = deps_.svc->Status();
  SetIfValid(res, "X-Raft-Cluster-ID", st.ClusterID);
  SetIfValid(res, "X-Raft-Node-ID", st.NodeID);
  SetIfValid(res, "X-Raft-State", st.State);
  SetIfValid(res, "X-Raft-Leader-ID", st.LeaderID);
  if (deps_.bridge_receiving && deps_.bridge_receiving()) {
    res.headers.Set(kBridgeReceivingHeader, "true");
  }
  res.status = 204;
  res.body.clear();
}

namespace {

// Sets "version" on each peer of a status's JSON form whose advertisement in the catalog names
// its release.
void AddVersions(json& status, const std::string& cluster, const std::vector<PeerAdvertise>& rows) {
  auto peers = status.find("peers");
  if (peers == status.end() || !peers->is_array()) return;
  for (json& p : *peers) {
    for (const PeerAdvertise& row : rows) {
      if (row.ClusterID != cluster || row.NodeID != p.value("id", "")) continue;
      if (std::string version = VersionIn(row.Capabilities); !version.empty()) {
        p["version"] = version;
      }
    }
  }
}

}  // namespace

void Handler::Status(http::Request& req, http::Response& res) {
  json out;
  const RaftStatus st = deps_.svc->Status();
  out["status"] = ToJson(st);
  if (st.Enabled && st.Contacts.empty()) {
    AddContacts(out["status"], LeaderContacts(RequestContext(req), st));
  }
  out["bridge_samples"] = deps_.picker_info ? json(deps_.picker_info()) : json(nullptr);
  if (deps_.bridge_info) {
    if (auto info = deps_.bridge_info(); !info.is_null()) {
      // The node's start-up settings are not the whole story: a bridge configured since (by an
      // administrator, or from the cluster's replicated settings) runs all the same.
      out["status"]["bridge_enabled"] = true;
      out["bridge"] = std::move(info);
    }
  }
  if (deps_.boot_error) {
    if (std::string err = deps_.boot_error(); !err.empty()) out["boot_error"] = err;
  }
  if (auto stats = deps_.svc->Stats()) {
    json s = json::object();
    for (const auto& [k, v] : *stats) s[k] = v;
    out["raft_stats"] = std::move(s);
  }
  if (deps_.isolation) {
    if (auto alert = deps_.isolation()) out["isolation"] = std::move(*alert);
  }
  if (deps_.membership) {
    if (auto alert = deps_.membership()) out["membership"] = std::move(*alert);
  }
  if (deps_.deliveries) {
    if (auto d = deps_.deliveries(); !d.is_null()) out["metric_deliveries"] = std::move(d);
  }
  if (deps_.db != nullptr) {
    if (auto rows = ListPeerAdvertises(RequestContext(req), *deps_.db); rows && !rows->empty()) {
      AddVersions(out["status"], LiveClusterID(), *rows);
      json urls = json::array();
      for (const PeerAdvertise& p : *rows) {
        json caps = p.Capabilities.empty() ? json(nullptr) : json(p.Capabilities);
        urls.push_back({{"cluster_id", p.ClusterID},
                        {"node_id", p.NodeID},
                        {"url", BrowserURL(p.URL, p.Capabilities)},
                        {"advertise_url", p.URL},
                        {"capabilities", std::move(caps)}});
      }
      out["peer_urls"] = std::move(urls);
    }
  }
  WriteJSON(res, 200, out);
}

void Handler::AddPeer(http::Request& req, http::Response& res) {
  if (!Enabled()) return RefuseDisabled(res);
  auto body = http::BindJSON(
      req, http::Rules().Required("id").String("id").Required("addr").String("addr"));
  if (!body) return WriteError(res, 400, body.error().message);
  const std::string id = body->value("id", "");
  const std::string addr = body->value("addr", "");
  if (auto st = CheckIdentity("id", id); !st) return WriteError(res, 400, st.error().Message());
  if (auto hp = SplitAddr(addr); !hp || hp->host.empty() || hp->port.empty()) {
    return WriteError(res, 400, "addr must be host:port");
  }
  // A voter at an address where nothing answers never catches up and would be left half added
  // in the membership: such a peer is refused before the consensus layer takes it. A member
  // already voting at that address is left to the consensus layer.
  const RaftStatus status = deps_.svc->Status();
  const Peer* known = FindPeer(status, id);
  if (known == nullptr || known->Addr != addr || known->Suffrage != "voter") {
    if (auto dial = DialTCP(addr, Bounded(RequestContext(req), kProbeLimit)); !dial) {
      return Reason(
          req, res, 502,
          fmt::format("peer {} at {} cannot be reached: {}", id, addr, dial.error().Message()));
    }
  }
  if (auto st = deps_.svc->AddVoter(id, addr); !st) {
    // Something accepts connections there without speaking the consensus protocol (the HTTP
    // port typed for the Raft port); the consensus layer has taken the member back.
    if (st.error().Is(::keldra::raft::kErrUnreachable)) {
      return Reason(req, res, 502,
                    fmt::format("peer {} at {} does not answer as a member of this cluster (is {} "
                                "its Raft port?): {}",
                                id, addr, addr, st.error().Message()));
    }
    if (st.error().Is(::keldra::raft::kErrTimeout)) {
      return Reason(req, res, 504,
                    fmt::format("peer {} at {} did not become a voter in time: {}", id, addr,
                                st.error().Message()));
    }
    return Reason(req, res, 500, st.error().Message());
  }
  WriteJSON(res, 200, {{"added", id}});
}

void Handler::RemovePeer(http::Request& req, http::Response& res) {
  if (!Enabled()) return RefuseDisabled(res);
  const std::string id(req.Param("id"));
  if (id.empty()) return WriteError(res, 400, "missing id");
  if (Removed()) {
    return Reason(req, res, 409,
                  fmt::format("This node was removed from its cluster (or left it) and changes "
                              "its membership no more; remove {} on a member of the cluster",
                              id));
  }
  const RaftStatus status = deps_.svc->Status();
  if (FindPeer(status, id) == nullptr) {
    return Reason(req, res, 404, fmt::format("no cluster member has the id {}", id));
  }
  // Only the leader changes the membership: a follower sends the request on, as it does writes.
  if (strings::ToLower(status.State) != "leader") {
    return RemoveThroughLeader(req, status, id, res);
  }
  if (!CheckRemovalMayCommit(req, id, res)) return;
  if (auto st = deps_.svc->RemovePeer(id); !st) {
    // Refused before it was proposed: the leadership had moved on, and the new leader decides.
    if (st.error().Is(::keldra::raft::kErrNotLeader)) {
      return RemoveThroughLeader(req, deps_.svc->Status(), id, res);
    }
    return AnswerFailedRemoval(id, st.error(), res);
  }
  if (deps_.replicator != nullptr) {
    if (auto st = deps_.replicator->SubmitPeerNodeRemove(RequestContext(req), LiveClusterID(), id);
        !st) {
      deps_.logger.Warn("raft: remove peer URL catalog entry failed",
                        {{"node_id", id}, {"error", st.error()}});
    }
  }
  WriteJSON(res, 200, {{"removed", id}});
}

void Handler::ProbeVoter(http::Request& req, http::Response& res) {
  auto body = http::BindJSON(req, http::Rules().Required("addr").String("addr"));
  if (!body) return WriteError(res, 400, body.error().message);
  const std::string addr = body->value("addr", "");
  if (auto st = DialTCP(addr, Bounded(RequestContext(req), kProbeLimit)); !st) {
    return WriteJSON(res, 200,
                     {{"reachable", false}, {"addr", addr}, {"error", st.error().Message()}});
  }
  WriteJSON(res, 200, {{"reachable", true}, {"addr", addr}});
}

void Handler::ResetConfig(http::Request& req, http::Response& res) {
  if (!deps_.reset_config) return WriteError(res, 503, "reset not wired");
  if (auto st = deps_.reset_config(); !st) return Reason(req, res, 500, st.error().Message());
  WriteJSON(res, 200, {{"reset", true}, {"next", "restart the process to apply"}});
}

void Handler::WipeState(http::Request& req, http::Response& res) {
  if (!deps_.wipe_state) return WriteError(res, 503, "wipe-state not wired");
  if (auto st = deps_.wipe_state(); !st) {
    // A layer that never ran has no state: the request does not fit this node as it is.
    return Reason(req, res, st.error().Is(kErrDisabled) ? 409 : 500, st.error().Message());
  }
  const std::string cluster = LiveClusterID();
  WriteJSON(res, 200,
            {{"wiped", true},
             {"cluster_id", cluster},
             {"next", "this node now leads a new cluster of its own, " + cluster +
                          ", beside the one it was in; to go back, reset it (Factory reset) and "
                          "join that cluster with a join token (Join a cluster on the Cluster "
                          "page)"}});
}

void Handler::FactoryReset(http::Request& req, http::Response& res) {
  if (!deps_.factory_reset) return WriteError(res, 503, "factory-reset not wired");
  // The reset goes ahead whatever the leader says: it is the way out when the cluster cannot
  // act. While it can, the node's membership goes too.
  bool removed = false;
  {
    auto [ctx, cancel] = WithTimeout(RequestContext(req), kFactoryResetLeaveBudget);
    if (auto st = LeaveBeforeReset(ctx); st) {
      removed = true;
    } else {
      deps_.logger.Info("raft factory reset: the leader did not remove this node first",
                        {{"error", st.error()}});
    }
  }
  if (auto st = deps_.factory_reset(); !st) return Reason(req, res, 500, st.error().Message());
  WriteJSON(res, 200,
            {{"reset", true},
             {"removed_from_cluster", removed},
             // The accounts stay, so the setup wizard stays closed: a node that has them joins
             // again from the Cluster section of the admin page.
             {"next",
              "Raft is now disabled on this node. Restart the process to confirm; to join a "
              "cluster again, use Join in the Cluster section of the admin page (POST "
              "/api/v1/cluster/join) with a new join token."}});
}

keldra::Status Handler::LeaveBeforeReset(const Context& ctx) {
  RaftStatus st = deps_.svc->Status();
  // A leader cannot take itself out: it hands the leadership to another voter, as a leave does,
  // and asks that one once this node has heard of it.
  if (st.Enabled && deps_.svc->IsLeader() && CountVoters(st) > 1) {
    if (auto moved = deps_.svc->TransferLeadership(); !moved) return moved;
    while ((st = deps_.svc->Status()).LeaderID.empty() || st.LeaderID == st.NodeID) {
      if (ctx.WaitFor(kLeaderPoll)) {
        return Failf("handed the leadership over, but heard of no new leader in time");
      }
    }
  }
  return AskLeaderToRemoveSelf(ctx);
}

bool Handler::CheckMoveMayCommit(http::Request& req, http::Response& res) {
  // Checked before anything is handed over, restarted or written: a move the cluster cannot
  // commit would leave it without this member, or without a leader, until the others are back.
  // A voter counts as answering only when it answers now, never because the leader heard from
  // it lately or its port takes a connection: a frozen process's kernel still completes the
  // handshake.
  if (!Enabled()) return true;
  const RaftStatus st = deps_.svc->Status();
  auto blockers = MoveBlockers(RequestContext(req), st.NodeID);
  return MayCommit(blockers, "reattach",
                   BlockedMoveMessage(st.NodeID, blockers.value_or(std::vector<std::string>{})),
                   res);
}

void Handler::IssueJoinToken(http::Request& req, http::Response& res) {
  if (!Enabled() || deps_.replicator == nullptr) return RefuseDisabled(res);
  long long ttl_minutes = 0;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("ttl_minutes") && body["ttl_minutes"].is_number()) {
    // Read as a double first: a value past the 64-bit range must cap, not wrap.
    double asked = body["ttl_minutes"].get<double>();
    ttl_minutes = asked > static_cast<double>(kMaxJoinTokenTTL.count())
                      ? kMaxJoinTokenTTL.count()
                      : static_cast<long long>(asked);
  }
  auto token = NewJoinToken(crypto::SystemRandom);
  if (!token) return WriteError(res, 500, token.error().Message());
  const auto expires_at =
      std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now() + JoinTokenTTL(ttl_minutes));
  std::uint64_t created_by = 0;
  if (deps_.caller_id) {
    if (auto uid = deps_.caller_id(req)) created_by = *uid;
  }
  auto issued = deps_.replicator->SubmitJoinTokenIssue(RequestContext(req), token->Hash, expires_at,
                                                       created_by);
  // Committed but not yet stored on this node: the token is made and will be honoured, so the
  // caller gets it; without it, "do not make it again" could not be followed.
  const bool later = !issued && issued.error().Is(kErrAppliedLater);
  if (!issued && !later) return Reason(req, res, 500, issued.error().Message());
  const std::string fingerprint = deps_.ca_fingerprint ? deps_.ca_fingerprint() : "";
  json out = {{"token", JoinTokenText(token->Token, fingerprint)},
              {"expires_at", FormatRFC3339(expires_at)},
              {"cluster_id", LiveClusterID()}};
  if (!fingerprint.empty()) out["ca_cert_hash"] = "sha256:" + fingerprint;
  if (std::string url = deps_.join_url ? deps_.join_url() : ""; !url.empty()) {
    out["peer_url"] = url;
  }
  if (later) {
    out["code"] = "applied_later";
    out["message"] = api::middleware::kAppliedLaterMessage;
  }
  WriteJSON(res, later ? 202 : 200, out);
}

void Handler::Join(http::Request& req, http::Response& res) {
  if (!Enabled() || deps_.replicator == nullptr || deps_.db == nullptr) {
    return RefuseDisabled(res);
  }
  if (!deps_.svc->IsLeader()) return RefuseJoinAsFollower(req, res);
  // The reply hands over the cluster's transport key: it never crosses a network in the clear.
  if (!req.tls && !IsLoopbackIP(req.remote_ip)) {
    return WriteError(res, 403,
                      "joining over plain HTTP is only accepted from this machine; use the "
                      "node's https:// URL");
  }
  JoinRequest join;
  if (!ReadJoin(req, res, join)) return;
  auto transport_key = deps_.transport_key ? deps_.transport_key()
                                           : Result<std::string>(Failf("no transport key source"));
  if (!transport_key) return WriteError(res, 500, transport_key.error().Message());

  auto [ctx, cancel] = WithTimeout(RequestContext(req), kJoinBudget);
  {
    std::lock_guard lock(join_mu_);
    if (!CheckJoin(ctx, join, res) || !ClearEarlierMembership(ctx, join, res) ||
        !AddJoiner(ctx, join, res)) {
      return;
    }
  }
  AnswerJoin(*transport_key, res);
}

void Handler::RefuseJoinAsFollower(http::Request& req, http::Response& res) {
  // The joiner was given any member's URL; it may follow this one to the leader.
  const RaftStatus st = deps_.svc->Status();
  std::string leader_url;
  if (!st.LeaderID.empty()) {
    auto [lookup, cancel] = WithTimeout(RequestContext(req), kProbeLimit);
    if (auto rows = ListPeerAdvertises(lookup, *deps_.db); rows) {
      for (const PeerAdvertise& p : *rows) {
        if (p.ClusterID == LiveClusterID() && p.NodeID == st.LeaderID) {
          leader_url = BrowserURL(p.URL, p.Capabilities);
        }
      }
    }
  }
  if (leader_url.empty()) {
    return WriteError(res, 503, "not the leader; retry against the cluster leader");
  }
  api::httputil::WriteErrorWith(res, 503, "not the leader; retry against the cluster leader",
                                {{"leader_url", leader_url}});
}

bool Handler::ReadJoin(http::Request& req, http::Response& res, JoinRequest& join) {
  auto body = http::BindJSON(
      req, http::Rules().Required("token").Required("node_id").Required("advertise_addr"));
  if (!body) {
    WriteError(res, 400, body.error().message);
    return false;
  }
  auto text = [&](const char* key) { return record::LenientMember<std::string>(*body, key); };
  // A joiner hands over the secret alone; a whole token (an older joiner) is read the same way.
  join.token_hash = HashJoinToken(SplitJoinToken(text("token")).Secret);
  join.node_id = text("node_id");
  join.addr = text("advertise_addr");
  join.http_url = text("http_url");
  join.version = text("version");
  join.node_key = text("node_key");
  if (!join.node_key.empty() && !ValidNodePublicKey(join.node_key)) {
    WriteError(res, 400, "node_key must be an Ed25519 public key in unpadded base64url");
    return false;
  }
  if (!join.http_url.empty() && !IsNodeURL(join.http_url)) {
    WriteError(res, 400, "http_url must be an http:// or https:// URL with a host");
    return false;
  }
  if (auto st = CheckIdentity("node_id", join.node_id); !st) {
    WriteError(res, 400, st.error().Message());
    return false;
  }
  return true;
}

bool Handler::CheckJoin(const Context& ctx, const JoinRequest& join, http::Response& res) {
  auto found = LookupJoinToken(ctx, *deps_.db, join.token_hash);
  std::string refusal;
  if (!found) {
    WriteError(res, 500, found.error().Message());
    return false;
  }
  if (!*found)
    refusal = "unknown join token";
  else if ((*found)->ConsumedAt)
    refusal = "token already used";
  else if (clock_.Now() > (*found)->ExpiresAt)
    refusal = "token expired";
  if (!refusal.empty()) {
    WriteError(res, 401, refusal);
    return false;
  }
  if (refusal = joinIDConflict(join.node_id, join.addr, deps_.svc->Status()); !refusal.empty()) {
    api::httputil::WriteError(res, 409, "node_id_taken", refusal);
    return false;
  }
  // A newer joiner could write changes this cluster's nodes would skip without a word. Both
  // releases travel with the refusal: the joining machine tells its administrator which.
  if (!deps_.version.empty() && platform::update::newerAvailable(deps_.version, join.version)) {
    std::vector<std::string> members;
    for (const Peer& p : deps_.svc->Status().Peers) members.push_back(p.ID);
    const std::string cluster = ReleaseName(deps_.version), joiner = ReleaseName(join.version);
    api::httputil::WriteErrorWith(res, 409, "mixed_versions",
                                  "the cluster runs " + cluster + ", this machine " + joiner +
                                      ": update the cluster's nodes (" +
                                      strings::Join(members, ", ") + ") to " + joiner +
                                      " first, or join with a package of " + cluster +
                                      "; older nodes would silently skip what a newer one writes",
                                  {{"cluster_version", cluster}, {"version", joiner}});
    return false;
  }
  return true;
}

bool Handler::ClearEarlierMembership(const Context& ctx, const JoinRequest& join,
                                     http::Response& res) {
  // A member at the joiner's consensus address under another id is this machine's earlier
  // membership, left behind by a reset or a factory reset before a join under a new id: only
  // one process listens on an address, so while nothing answers there it is replaced. One that
  // answers is a live member, and the joiner has the wrong address.
  for (const Peer& p : deps_.svc->Status().Peers) {
    if (p.ID == join.node_id || p.Addr != join.addr) continue;
    if (DialTCP(join.addr, kStaleMemberDial)) {
      api::httputil::WriteError(res, 409, "node_addr_taken",
                                "the consensus address " + join.addr +
                                    " belongs to the live member " + strings::Quoted(p.ID) +
                                    " — give the new node its own address");
      return false;
    }
    if (auto st = deps_.svc->RemovePeer(p.ID); !st) {
      WriteError(res, 500, st.error().Message());
      return false;
    }
    if (auto st = deps_.replicator->SubmitPeerNodeRemove(ctx, LiveClusterID(), p.ID); !st) {
      deps_.logger.Warn("raft join: remove the stale member's catalog entry failed",
                        {{"node_id", p.ID}, {"error", st.error()}});
    }
    deps_.logger.Info("raft join: replaced the stale member at the joiner's address",
                      {{"stale_node_id", p.ID}, {"node_id", join.node_id}, {"addr", join.addr}});
  }
  // A member joining again has lost its log (a wipe, a new disk): it comes back as a new
  // nonvoter. Kept as it was, a voter would count towards quorums with a log it no longer has.
  const RaftStatus before = deps_.svc->Status();
  if (std::ranges::any_of(before.Peers, [&](const Peer& p) { return p.ID == join.node_id; })) {
    if (auto st = deps_.svc->RemovePeer(join.node_id); !st) {
      WriteError(res, 500, st.error().Message());
      return false;
    }
    deps_.logger.Info("raft join: a member joins again; removed it before adding it anew",
                      {{"node_id", join.node_id}});
  }
  return true;
}

bool Handler::AddJoiner(const Context& ctx, const JoinRequest& join, http::Response& res) {
  if (auto st = deps_.svc->AddNonvoter(join.node_id, join.addr); !st) {
    WriteError(res, st.error().Is(kErrDisabled) ? 503 : 500, st.error().Message());
    return false;
  }
  // The joiner's own advertisement (with what it can do) supersedes this first record; a
  // repeated join must not wipe it, or cluster-wide writes would wait for the node again.
  bool advertised = false;
  if (auto rows = ListPeerAdvertises(ctx, *deps_.db); rows) {
    advertised = std::ranges::any_of(*rows, [&](const PeerAdvertise& p) {
      return p.NodeID == join.node_id && p.URL == join.http_url &&
             std::ranges::any_of(p.Capabilities, [](const std::string& word) {
               return !word.starts_with(kNodeKeyPrefix);
             });
    });
  }
  if (!join.http_url.empty() && !advertised) {
    std::vector<std::string> words;
    if (!join.node_key.empty()) words.push_back(NodeKeyCapability(join.node_key));
    if (auto st = deps_.replicator->SubmitPeerNodeAdvertise(ctx, LiveClusterID(), join.node_id,
                                                            join.http_url, words);
        !st) {
      deps_.logger.Warn("raft join: failed to publish joiner URL",
                        {{"node_id", join.node_id}, {"error", st.error()}});
    }
  }
  if (auto st =
          deps_.replicator->SubmitJoinTokenConsume(ctx, join.token_hash, join.node_id, join.addr);
      !st) {
    deps_.logger.Warn("join: SubmitJoinTokenConsume failed", {{"error", st.error()}});
  }
  return true;
}

void Handler::AnswerJoin(const std::string& transport_key, http::Response& res) {
  const RaftStatus st = deps_.svc->Status();
  nlohmann::ordered_json reply = {
      {"cluster_id", st.ClusterID.empty() ? LiveClusterID() : st.ClusterID},
      {"leader_id", st.LeaderID},
      {"leader_addr", st.LeaderAddr},
      {"peers", PeersJSON(st)},
      {"applied_idx", st.AppliedIndex},
      {"transport_key", transport_key}};
  if (deps_.bridge_uplink) {
    if (auto up = deps_.bridge_uplink(); !up.secret.empty() && !up.seeds.empty()) {
      reply["bridge"] = {
          {"enabled", true}, {"shared_secret", up.secret}, {"remote_seeds", up.seeds}};
    }
  }
  WriteJSON(res, 200, reply);
}

}  // namespace keldra::cluster::raft::control
