#include "cluster/raft/control/joiner.h"

#include <netdb.h>

#include <algorithm>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/dial.h"
#include "cluster/raft/control/join.h"
#include "cluster/raft/control/join_answer.h"
#include "cluster/raft/identity.h"
#include "cluster/raft/node_key.h"
#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "lib/raft/addresses.h"
#include "lib/raft/transport_key.h"
#include "lib/record/lenient.h"
#include "platform/tlsca/trust.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;
using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteErrorWith;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kProbeTimeout = 5s;
constexpr auto kJoinTimeout = 30s;
// The join's answer waits at most this long for the cluster's secrets and this node's
// advertisement; with the probe, the activation and the join request it stays within the
// server's write time-out.
constexpr auto kSettleTimeout = 8s;
constexpr auto kActivateTimeout = 15s;

namespace ps = platform::setup;

constexpr auto kDialTimeout = 3s;

// A member offered no authority with the fingerprint the join token names.
const Sentinel kErrAuthorityMismatch{"the peer's certificate authority is not the token's"};

// The one answer of the open join for a peer that could not be asked.
constexpr const char* kNoClusterNodeAt =
    "could not reach a cluster node; use the URL you open the node's dashboard with (typically "
    "port 8080): ";

// False, with the refusal written, when the consensus layer could not listen on the bind
// address or peers could not dial the advertise address: one not of the form host:port, or
// naming a host that does not resolve.
bool CheckRaftAddresses(const std::string& bind_addr, const std::string& advertise_addr,
                        http::Response& res) {
  if (auto split = keldra::raft::SplitHostPort(bind_addr); !split) {
    WriteErrorWith(res, 400, "validation_error",
                   "invalid Raft bind address " + strings::Quoted(bind_addr) +
                       " — expected host:port like \":7000\"",
                   {{"detail", split.error().Message()}});
    return false;
  }
  auto split = keldra::raft::SplitHostPort(advertise_addr);
  if (!split || split->first.empty()) {
    WriteErrorWith(res, 400, "validation_error",
                   "invalid Raft advertise address " + strings::Quoted(advertise_addr) +
                       " — expected host:port like \"10.0.0.2:7000\"",
                   {{"detail", split ? std::string("missing host") : split.error().Message()}});
    return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(split->first.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  if (rc != 0) {
    WriteErrorWith(res, 400, "validation_error",
                   "the Raft advertise host " + strings::Quoted(split->first) +
                       " does not resolve — give an IP address, or a name the other nodes can "
                       "look up",
                   {{"detail", fmt::format("lookup {}: {}", split->first, ::gai_strerror(rc))}});
    return false;
  }
  return true;
}

std::string TextMember(const json& body, const char* key) {
  return record::LenientMember<std::string>(body, key);
}

// The body of a join: an object naming at least the member's URL and the join token.
bool ReadJoinBody(const http::Request& req, json& body, http::Response& res) {
  body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || TextMember(body, "peer_url").empty() ||
      TextMember(body, "token").empty()) {
    WriteErrorWith(res, 400, "validation_error", "Invalid request data",
                   {{"detail", "peer_url and token are required"}});
    return false;
  }
  return true;
}

// The non-empty texts of a list member, trimmed; anything but a list of texts is none.
std::vector<std::string> SeedList(const json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (!s.is_string()) continue;
    std::string t(strings::Trim(s.get<std::string>()));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The uplink in a member's join answer, when it is on and complete.
std::optional<std::pair<std::string, std::vector<std::string>>> PeerBridge(const json& answer) {
  if (!answer.is_object() || !answer.contains("bridge")) return std::nullopt;
  const json& bridge = answer["bridge"];
  if (!bridge.is_object() || bridge.value("enabled", json(false)) != true) return std::nullopt;
  std::string secret = TextMember(bridge, "shared_secret");
  std::vector<std::string> seeds = SeedList(bridge, "remote_seeds");
  if (strings::Trim(secret).empty() || seeds.empty()) return std::nullopt;
  return std::pair{std::move(secret), std::move(seeds)};
}

// A cause the user can mend (a port in use, a privileged port, an address this machine does not
// have) conflicts with the machine and is told in words; anything else is the server's failure.
void WriteActivationFailure(http::Request& req, http::Response& res, const Error& err,
                            const std::string& bind_addr) {
  const std::string message = ps::raftActivationUserMsg(err.Message(), bind_addr);
  const bool mendable = message != ps::raftActivationUserMsg("", bind_addr);
  api::apperror::WriteReason(req, res, mendable ? 409 : 500, "raft_activation_failed", message,
                             {{"detail", err.Message()}});
}

// The member's refusals this machine's administrator mends here (another release, an id or an
// address the cluster already has): passed on with the member's own code and reason, so that
// the wizard and the join command say what to change. Only these codes pass, each a refusal of
// the cluster that issued the token; any other answer is told in this server's own words.
bool PassOnRefusal(const httpclient::Response& answer, http::Response& res) {
  static constexpr std::string_view kPassed[] = {"mixed_versions", "node_id_taken",
                                                 "node_addr_taken"};
  if (answer.status != 409) return false;
  const json refusal = json::parse(answer.body, nullptr, false);
  const std::string code = TextMember(refusal, "code");
  const std::string reason = TextMember(refusal, "error");
  if (reason.empty() || std::ranges::find(kPassed, code) == std::end(kPassed)) return false;
  json extra = json::object();
  for (const char* key : {"cluster_version", "version"}) {
    if (std::string v = TextMember(refusal, key); !v.empty()) extra[key] = std::move(v);
  }
  WriteErrorWith(res, 409, code, reason, extra);
  return true;
}

}  // namespace

// The one-line join command asks for text: the shell it runs in prints the answer as it comes.
void Joiner::JoinRaftCluster(http::Request& req, http::Response& res) {
  JoinBeforeSetup(req, res);
  if (WantsTextAnswer(req)) res.SetText(res.status, JoinAnswerText(res.status, res.body));
}

void Joiner::JoinBeforeSetup(http::Request& req, http::Response& res) {
  const Context ctx = RequestContext(req);
  auto accounts = deps_.node->CountAccounts(ctx);
  if (!accounts) return WriteError(res, 500, accounts.error().Message());
  if (*accounts > 0) {
    // A server with accounts joins as its administrator says, where its data loss is
    // acknowledged: the answer names that way, for the one-line command run on such a server.
    return WriteError(res, 403, "forbidden",
                      "Setup has already been completed; join is not allowed here. Sign in to "
                      "this server as an administrator and use Join a cluster on its Cluster page "
                      "(POST /api/v1/cluster/join)");
  }
  json body;
  if (!ReadJoinBody(req, body, res)) return;
  PerformRaftJoin(req, ctx, body, res, /*open=*/true);
}

// Joining replaces everything this server holds with the cluster's state, so the
// administrator must say so in the request.
void Joiner::AdminJoinCluster(http::Request& req, http::Response& res) {
  json body;
  if (!ReadJoinBody(req, body, res)) return;
  if (!body.contains("acknowledge_data_loss") || body["acknowledge_data_loss"] != true) {
    return WriteError(res, 400, "ack_required",
                      "joining a cluster replaces all local data with the cluster's state; set "
                      "acknowledge_data_loss=true to proceed");
  }
  PerformRaftJoin(req, RequestContext(req), body, res);
}

// What a join carries from one step to the next. Each step answers the request itself and
// returns false when the join ends there.
struct Joiner::JoinRun {
  http::Request& req;
  const Context& ctx;
  const json& body;
  http::Response& res;
  bool open = false;
  std::string peer_url, pin, trust_pem;
  JoinTokenParts token;
  bool https = false;
  std::string node_id, bind_addr, advertise_addr, data_dir, advertise_url, cluster_id;
  json peer;  // the member's answer

  std::string Text(const char* key) const { return TextMember(body, key); }
};

// The join road shared by the wizard and the administrator: probe the member, have it add
// this node, then run the consensus layer under the member's cluster id. Before set-up anyone
// may call it (open): then a failure is answered in words that tell neither how a port
// answered (closed, open, HTTP, another protocol) nor what the other side wrote; the log keeps
// the cause.
void Joiner::PerformRaftJoin(http::Request& req, const Context& ctx, const json& body,
                             http::Response& res, bool open) {
  JoinRun run{.req = req, .ctx = ctx, .body = body, .res = res, .open = open};
  if (!ReadPeer(run) || !PinPeerAuthority(run) || !PlanLocalNode(run) || !ProbePeerCluster(run)) {
    return;
  }
  // The layer this node runs now belongs to another cluster (or an older membership of this
  // one): it stops and its consensus files go before the new membership starts.
  if (deps_.node->Raft().Enabled()) {
    if (auto st = deps_.node->ShutdownAndWipeRaft(); !st) {
      return api::apperror::WriteReason(req, res, 500, "raft_wipe_failed", st.error().Message());
    }
  }
  if (!AskMemberToAdd(run) || !InstallPeerTransportKey(run) || !ActivateAsMember(run)) return;
  TakeOverUplink(body, run.peer);
  AnswerJoin(run);
}

// The member's URL and the token, and whether the token may travel there: over https to the
// authority the token names, and over plain HTTP only to this machine.
bool Joiner::ReadPeer(JoinRun& run) {
  run.peer_url = strings::Trim(run.Text("peer_url"));
  if (run.peer_url.ends_with('/')) run.peer_url.pop_back();
  if (run.peer_url.empty()) {
    WriteError(run.res, 400, "validation_error", "peer_url is required");
    return false;
  }
  if (!IsNodeURL(run.peer_url)) {
    WriteError(run.res, 400, "validation_error",
               "peer_url must be an http:// or https:// URL of a cluster node");
    return false;
  }
  run.token = SplitJoinToken(run.Text("token"));
  run.pin = run.token.CAFingerprint;
  if (std::string given = run.Text("ca_cert_hash"); !given.empty()) run.pin = given;
  if (!run.pin.empty()) {
    auto parsed = platform::tlsca::ParseCAHash(run.pin);
    if (!parsed) {
      WriteErrorWith(run.res, 400, "validation_error",
                     "the join token's certificate authority fingerprint is malformed",
                     {{"detail", parsed.error().Message()}});
      return false;
    }
    run.pin = *parsed;
  }
  run.https = strings::ToLower(run.peer_url).starts_with("https://");
  if (!run.https && !LoopbackURL(run.peer_url)) {
    WriteError(run.res, 400, "plain_http_join",
               "joining over plain HTTP is only accepted from this machine; use the node's "
               "https:// URL");
    return false;
  }
  return true;
}

// Over https with a pin, the member's authority: what this node trusts it by from now on.
bool Joiner::PinPeerAuthority(JoinRun& run) {
  if (!run.https || run.pin.empty()) return true;
  auto pinned = FetchPinnedAuthority(run.peer_url, run.pin);
  if (!pinned && run.open) {
    // Before set-up the answer says only whether a node of another authority answered.
    deps_.logger.Warn("join: the peer's certificate authority was not the token's",
                      {{"peer_url", run.peer_url}, {"error", pinned.error()}});
    if (!pinned.error().Is(kErrAuthorityMismatch)) {
      WriteError(run.res, 502, "peer_unreachable", kNoClusterNodeAt + run.peer_url);
    } else {
      WriteError(run.res, 502, "peer_untrusted",
                 "the node is not part of the cluster that issued this token (its certificate "
                 "authority is another); the token was not sent");
    }
    return false;
  }
  if (!pinned) {
    WriteErrorWith(run.res, 502, "peer_untrusted", pinned.error().Message(),
                   {{"detail", "nothing was sent to the peer"}});
    return false;
  }
  run.trust_pem = *pinned;
  return true;
}

// This node's id and addresses: the request's, else what the machine suggests.
bool Joiner::PlanLocalNode(JoinRun& run) {
  const ps::MachineHints hints = ps::DetectMachineHints(run.ctx, deps_.hints);
  const std::string& port = hints.suggested_raft_port;
  run.node_id = run.Text("node_id");
  if (run.node_id.empty()) run.node_id = ps::joinerNodeID(hints.suggested_hostname);
  if (auto st = CheckIdentity("node_id", run.node_id); !st) {
    WriteError(run.res, 400, "validation_error", st.error().Message());
    return false;
  }
  run.bind_addr = run.Text("bind_addr");
  if (run.bind_addr.empty()) run.bind_addr = ":" + port;
  run.advertise_addr = run.Text("advertise_addr");
  if (run.advertise_addr.empty()) {
    run.advertise_addr =
        hints.suggested_ipv4.empty() ? run.bind_addr : JoinHostPort(hints.suggested_ipv4, port);
  }
  run.data_dir = run.Text("data_dir");
  if (run.data_dir.empty()) run.data_dir = deps_.boot.DataDir;
  run.advertise_url = OwnURL(run.Text("advertise_url"));
  if (!CheckRaftAddresses(run.bind_addr, run.advertise_addr, run.res)) return false;
  if (!run.advertise_url.empty()) return true;
  // The URL the others will call is this node's own port, which shows a certificate of the
  // cluster's authority; an address that authority never certifies would join and then fail
  // every call made to it.
  run.advertise_url = DeriveNodeURL(run.advertise_addr, deps_.http_addr, deps_.tls);
  if (deps_.tls && !platform::tlsca::CertifiableURL(run.advertise_url)) {
    WriteError(run.res, 400, "validation_error",
               "the other nodes would reach this one at " + run.advertise_url +
                   ", an address the cluster's certificate authority does not certify (it "
                   "certifies private addresses and names under .internal); give a private "
                   "advertise address");
    return false;
  }
  return true;
}

// The id of the cluster the member belongs to.
bool Joiner::ProbePeerCluster(JoinRun& run) {
  auto cluster_id = ProbePeerClusterID(run.peer_url, run.trust_pem);
  if (!cluster_id && run.open) {
    deps_.logger.Warn("join: the peer did not answer as a cluster node",
                      {{"peer_url", run.peer_url}, {"error", cluster_id.error()}});
    WriteError(run.res, 502, "peer_unreachable", kNoClusterNodeAt + run.peer_url);
    return false;
  }
  if (!cluster_id) {
    WriteErrorWith(run.res, 502, "peer_unreachable",
                   PeerProbeUserMsg(cluster_id.error(), run.peer_url),
                   {{"detail", cluster_id.error().Message()}});
    return false;
  }
  // The id goes into this node's settings file and its own answers' headers.
  if (!ValidIdentity(*cluster_id)) {
    WriteError(run.res, 502, "peer_rejected", "the peer names its cluster with an invalid id");
    return false;
  }
  run.cluster_id = std::move(*cluster_id);
  return true;
}

// The member adds this node first: only its answer carries the transport key without which
// this node's consensus port cannot talk to the others.
bool Joiner::AskMemberToAdd(JoinRun& run) {
  json join_body = {{"token", run.token.Secret},
                    {"node_id", run.node_id},
                    {"advertise_addr", run.advertise_addr},
                    {"http_url", run.advertise_url},
                    {"version", deps_.version}};
  // The cluster pins this node's key with the join itself, before anything else could advertise
  // one for it. Without a key the node is heard on the cluster's signature alone.
  if (auto key = NodeKey::LoadOrCreate(run.data_dir); key) {
    join_body["node_key"] = (*key)->Public();
  } else {
    deps_.logger.Warn("raft join: this node's own signing key is not available",
                      {{"error", key.error()}});
  }
  auto post_join = [&](const std::string& member_url) {
    return httpclient::Do(
        {.method = "POST",
         .url = member_url + "/api/v1/raft/join",
         .headers = {{"Content-Type", "application/json"}},
         .body = join_body.dump(),
         .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kJoinTimeout),
         // The token and the transport key never take a detour through a proxy.
         .use_env_proxy = false,
         .trust_pem = run.trust_pem});
  };
  auto answer = post_join(run.peer_url);
  // A member that does not lead names the leader; the join follows it there once, when the
  // token cannot travel anywhere it would not have gone to the member itself.
  if (answer && answer->status == 503) {
    if (std::string leader = FollowableLeader(answer->body, run.peer_url, run.trust_pem);
        !leader.empty()) {
      deps_.logger.Info("join: the member does not lead; joining through the leader",
                        {{"peer_url", run.peer_url}, {"leader_url", leader}});
      answer = post_join(leader);
    }
  }
  if (!answer && run.open) {
    deps_.logger.Warn("join: the peer did not answer the join",
                      {{"peer_url", run.peer_url}, {"error", answer.error()}});
    WriteError(run.res, 502, "peer_unreachable", kNoClusterNodeAt + run.peer_url);
    return false;
  }
  if (!answer) {
    WriteError(run.res, 502, "peer_unreachable", answer.error().Message());
    return false;
  }
  // A member that asks to be asked again later (too many joins, no leader yet) says when; the
  // refusal passes that on to whoever retries.
  if (std::string_view wait = answer->Header("Retry-After");
      !wait.empty() && (answer->status < 200 || answer->status > 299)) {
    run.res.headers.Set("Retry-After", std::string(wait));
  }
  if ((answer->status < 200 || answer->status > 299) && PassOnRefusal(*answer, run.res)) {
    return false;
  }
  if ((answer->status < 200 || answer->status > 299) && run.open) {
    WriteError(run.res, 502, "peer_rejected",
               "the cluster node refused the join (HTTP " + std::to_string(answer->status) +
                   "): check the join token and that it is still valid");
    return false;
  }
  if (answer->status < 200 || answer->status > 299) {
    WriteErrorWith(run.res, 502, "peer_rejected", "peer returned " + answer->status_text,
                   {{"detail", answer->body}});
    return false;
  }
  run.peer = json::parse(answer->body, nullptr, false);
  return true;
}

bool Joiner::InstallPeerTransportKey(JoinRun& run) {
  const json& peer = run.peer;
  std::string key_text =
      peer.is_object() && peer.contains("transport_key") && peer["transport_key"].is_string()
          ? peer["transport_key"].get<std::string>()
          : std::string();
  auto key = keldra::raft::DecodeTransportKey(key_text);
  if (!key) {
    WriteError(run.res, 502, "peer_rejected", "the peer's answer carries no cluster transport key");
    return false;
  }
  if (auto st = keldra::raft::InstallTransportKey(run.data_dir, *key); !st) {
    api::apperror::WriteReason(run.req, run.res, 500, "raft_activation_failed",
                               "could not store the cluster transport key",
                               {{"detail", st.error().Message()}});
    return false;
  }
  return true;
}

// Runs the consensus layer as the cluster's new member and records that in the settings file.
bool Joiner::ActivateAsMember(JoinRun& run) {
  // A server without token secrets gets a random pair of its own: the token secrets at rest
  // are sealed under it, and the settings file cannot be written without one.
  std::optional<BootSecrets> taken;
  auto fresh_a = crypto::RandomBytes(crypto::SystemRandom, 32);
  auto fresh_r = crypto::RandomBytes(crypto::SystemRandom, 32);
  if (fresh_a && fresh_r) {
    auto hex = [](const std::string& b) {
      return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    };
    BootSecrets fresh{.access = hex(*fresh_a), .refresh = hex(*fresh_r)};
    if (deps_.node->SetMissingBootSecrets(fresh)) taken = std::move(fresh);
  }
  // Until the cluster's authority record arrives through the log, the pinned one is what this
  // node verifies its new peers against (forwarded writes, metric posts).
  if (!run.trust_pem.empty()) deps_.node->TrustAuthority(run.trust_pem);
  RaftConfig cfg;
  cfg.Enabled = true;
  cfg.ClusterID = run.cluster_id;
  cfg.NodeID = run.node_id;
  cfg.BindAddr = run.bind_addr;
  cfg.AdvertiseAddr = run.advertise_addr;
  cfg.DataDir = run.data_dir;
  cfg.AdvertiseURL = run.advertise_url;
  auto [actx, cancel] = WithTimeout(run.ctx, kActivateTimeout);
  if (auto st = deps_.node->ActivateRaft(actx, cfg); !st) {
    WriteActivationFailure(run.req, run.res, st.error(), run.bind_addr);
    return false;
  }
  if (auto st = deps_.node->RecordIdentity(cfg, taken); !st) {
    deps_.logger.Warn("join: recording the cluster identity in the settings file failed",
                      {{"error", st.error()}});
  }
  return true;
}

// Answered only once the other members can reach this node and know what it runs: a write
// gated on every member's release would otherwise be refused right after the join.
void Joiner::AnswerJoin(JoinRun& run) {
  {
    auto [sctx, scancel] = WithTimeout(run.ctx, kSettleTimeout);
    if (auto st = deps_.node->SettleJoin(sctx); !st) {
      deps_.logger.Warn(
          "join: the cluster's secrets or this node's advertisement are still "
          "on their way; the background loops finish them",
          {{"error", st.error()}});
    }
  }
  // The member's answer goes back without the keys: they stay on this machine.
  json& peer = run.peer;
  if (peer.is_object()) {
    peer.erase("transport_key");
    if (auto b = peer.find("bridge"); b != peer.end() && b->is_object()) {
      b->erase("shared_secret");
    }
  }
  WriteJSON(run.res, 200,
            {{"data",
              {{"message",
                "Join accepted. Snapshot replication is starting; once the cluster's first "
                "admin lands you'll be redirected to sign in."},
               {"cluster_id", run.cluster_id},
               {"node_id", run.node_id},
               {"url", OwnURL(run.advertise_url)},
               {"peer_response", peer}}}});
}

std::string Joiner::OwnURL(std::string_view url) const {
  return BrowserURL(url,
                    deps_.tls ? std::vector<std::string>{"https"} : std::vector<std::string>{});
}

// A joined node ships to its cluster's hub at once rather than at the uplink reconciler's next
// pass: with the uplink of the request, or else the one the member answered with.
void Joiner::TakeOverUplink(const json& body, const json& peer) {
  std::string secret = TextMember(body, "bridge_shared_secret");
  std::vector<std::string> seeds = SeedList(body, "bridge_remote_seeds");
  if (strings::Trim(secret).empty() || seeds.empty()) {
    if (auto up = PeerBridge(peer)) std::tie(secret, seeds) = std::move(*up);
  }
  if (strings::Trim(secret).empty() || seeds.empty()) return;
  if (auto st = deps_.node->TakeOverUplink(secret, seeds); !st) {
    deps_.logger.Warn("join: applying leader bridge uplink failed", {{"error", st.error()}});
    return;
  }
  deps_.logger.Info(
      "join: enabled cross-cluster uplink from leader config — this node now ships its own "
      "metrics to the hub",
      {{"seeds", strings::Join(seeds, ",")}});
}

// Turns a standalone server into the first member and leader of a new cluster.
void Joiner::AdminStartCluster(http::Request& req, http::Response& res) {
  const Context ctx = RequestContext(req);
  if (deps_.node->Raft().Enabled()) {
    return WriteError(res, 409, "raft_already_active", "this node is already part of a cluster");
  }
  // A member whose layer failed to start is still a member: a new cluster here would split
  // the fleet in two.
  if (const std::string failed = deps_.node->RaftBootError();
      !failed.empty() && !deps_.boot.ClusterID.empty()) {
    return WriteError(
        res, 409, "raft_identity_held",
        fmt::format("This node belongs to cluster {}, whose layer did not start: {}. Mend that "
                    "and restart the server; starting a new cluster here would split the fleet.",
                    deps_.boot.ClusterID, failed));
  }
  // Every member is optional, so an absent or unreadable body asks for the defaults.
  const json body = json::parse(req.body, nullptr, false);
  auto text = [&](const char* key) { return std::string(strings::Trim(TextMember(body, key))); };
  const ps::MachineHints hints = ps::DetectMachineHints(ctx, deps_.hints);
  const std::string& port = hints.suggested_raft_port;
  auto or_default = [](std::string v, std::string fallback) { return v.empty() ? fallback : v; };
  RaftConfig cfg;
  cfg.Enabled = true;
  cfg.Bootstrap = true;
  cfg.ClusterID = or_default(text("cluster_id"), ps::defaultClusterID(hints.suggested_hostname));
  cfg.NodeID = or_default(text("node_id"), ps::defaultNodeID(hints.suggested_hostname));
  // A port given on one address is the port of both: peers dial the port this node listens
  // on, so a start that advertises 7100 must not listen on the default.
  const std::string given_bind = text("bind_addr"), given_advertise = text("advertise_addr");
  std::string listen_port = port;
  for (const std::string* given : {&given_bind, &given_advertise}) {
    if (given->empty()) continue;
    if (auto split = keldra::raft::SplitHostPort(*given); split && split->second != 0) {
      listen_port = std::to_string(split->second);
      break;
    }
  }
  cfg.BindAddr = or_default(given_bind, ":" + listen_port);
  cfg.AdvertiseAddr =
      or_default(given_advertise, hints.suggested_ipv4.empty()
                                      ? cfg.BindAddr
                                      : JoinHostPort(hints.suggested_ipv4, listen_port));
  cfg.DataDir = or_default(text("data_dir"), deps_.boot.DataDir);
  cfg.AdvertiseURL = OwnURL(text("advertise_url"));
  for (auto [what, id] : {std::pair{"cluster_id", &cfg.ClusterID}, {"node_id", &cfg.NodeID}}) {
    if (auto st = CheckIdentity(what, *id); !st) {
      return WriteError(res, 400, "validation_error", st.error().Message());
    }
  }
  if (!CheckRaftAddresses(cfg.BindAddr, cfg.AdvertiseAddr, res)) return;
  {
    auto [actx, cancel] = WithTimeout(ctx, kActivateTimeout);
    if (auto st = deps_.node->ActivateRaft(actx, cfg); !st) {
      return WriteActivationFailure(req, res, st.error(), cfg.BindAddr);
    }
  }
  // Neither needs to succeed now: the secret reconciler puts this node's token secrets into
  // the log once it leads, and the advertising loop repeats the entry.
  deps_.node->ReconcileClusterSecret(ctx);
  if (auto st = deps_.node->AdvertiseSelfNow(ctx); !st) {
    deps_.logger.Warn("cluster start: advertising this node failed", {{"error", st.error()}});
  }
  if (auto st = deps_.node->RecordIdentity(cfg, std::nullopt); !st) {
    deps_.logger.Warn(
        "cluster start: recording the cluster identity in the settings file "
        "failed",
        {{"error", st.error()}});
  }
  WriteJSON(res, 200,
            {{"data",
              {{"message",
                "This node is now the cluster leader. Issue a join token below to add more "
                "nodes."},
               {"cluster_id", cfg.ClusterID},
               {"node_id", cfg.NodeID},
               {"advertise_addr", cfg.AdvertiseAddr}}}});
}

// The addresses this node could advertise, each URL dialled to show whether it answers.
void Joiner::AdvertiseHints(http::Request& req, http::Response& res) {
  const ps::MachineHints hints = ps::DetectMachineHints(RequestContext(req), deps_.hints);
  std::string http_port = "8080";
  if (auto split = keldra::raft::SplitHostPort(deps_.http_addr)) {
    http_port = std::to_string(split->second);
  }
  std::vector<std::string> candidates;
  if (auto origin = httpclient::ParseURL(strings::Trim(req.QueryOr("origin")));
      origin && (origin->scheme == "http" || origin->scheme == "https") && !origin->host.empty()) {
    candidates.push_back(origin->scheme + "://" + origin->HostPort());
  }
  std::string raft_addr;
  if (!hints.suggested_ipv4.empty()) {
    raft_addr = JoinHostPort(hints.suggested_ipv4, hints.suggested_raft_port);
    std::string own = "http://" + JoinHostPort(hints.suggested_ipv4, http_port);
    if (candidates.empty() || candidates.front() != own) candidates.push_back(std::move(own));
  }
  std::vector<std::future<json>> probes;
  for (const std::string& url : candidates) {
    probes.push_back(std::async(std::launch::async, [url] {
      json entry = {{"url", url}, {"reachable", false}};
      auto parsed = httpclient::ParseURL(url);
      if (!parsed) {
        entry["error"] = parsed.error().Message();
        return entry;
      }
      std::string port = parsed->port;
      if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
      auto st = DialTCP(parsed->host + ":" + port,
                        std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout));
      if (st) {
        entry["reachable"] = true;
      } else {
        entry["error"] = st.error().Message();
      }
      return entry;
    }));
  }
  json list = json::array();
  for (auto& probe : probes) list.push_back(probe.get());
  WriteJSON(res, 200,
            {{"data",
              {{"ipv4", hints.suggested_ipv4},
               {"raft_addr", raft_addr},
               {"candidates", std::move(list)}}}});
}

// One TCP dial of the given address; an address that does not answer is an answer too.
void Joiner::CheckReachable(http::Request& req, http::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("addr") || !body["addr"].is_string()) {
    return WriteErrorWith(res, 400, "validation_error", "Invalid request data",
                          {{"detail", "addr is required"}});
  }
  const std::string addr(strings::Trim(body["addr"].get<std::string>()));
  if (addr.empty()) return WriteError(res, 400, "validation_error", "addr is required");
  // Open before the first account exists: held to the gate of every address a user types, so
  // it never tells whether the instance's metadata service answers.
  auto st = DialTCP(addr, std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout),
                    httpclient::NotLinkLocalOrMetadata);
  json out = {{"reachable", st.has_value()}, {"addr", addr}};
  if (!st) out["error"] = st.error().Message();
  WriteJSON(res, 200, {{"data", out}});
}

void Joiner::RaftProgress(http::Request&, http::Response& res) {
  const RaftStatus st = deps_.node->Raft().Status();
  json out = {{"enabled", st.Enabled}};
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) out[k] = v;
  };
  put("state", st.State);
  put("leader_id", st.LeaderID);
  put("leader", LeaderShown(st));
  out["applied_index"] = st.AppliedIndex;
  out["commit_index"] = st.CommitIndex;
  out["last_index"] = st.LastIndex;
  put("node_id", st.NodeID);
  put("cluster_id", st.ClusterID);
  put("advertise_addr", st.AdvertiseAddr);
  WriteJSON(res, 200, {{"data", out}});
}

// Node-to-node calls carry no header of the browser's request: neither its cookie nor its
// authorization reaches the other node.
Result<std::string> ProbePeerClusterID(const std::string& peer_url, const std::string& trust_pem) {
  auto res = httpclient::Do(
      {.method = "GET",
       .url = peer_url + "/api/v1/raft/ping",
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
       .use_env_proxy = false,
       .trust_pem = trust_pem});
  if (!res) return Fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return Failf("peer ping returned {}", res->status_text);
  }
  std::string id(strings::Trim(res->Header("X-Raft-Cluster-ID")));
  if (id.empty()) return Failf("peer did not return X-Raft-Cluster-ID header");
  return id;
}

Result<std::string> FetchPinnedAuthority(const std::string& peer_url,
                                         const std::string& fingerprint) {
  // Unverified on purpose: the answer is public and is checked against the fingerprint below.
  auto res = httpclient::Do(
      {.method = "GET",
       .url = peer_url + "/api/v1/tls/ca",
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
       .use_env_proxy = false,
       .verify_tls = false,
       .max_body = 64u << 10});
  if (!res) return Fail(Wrap("could not fetch the peer's certificate authority", res.error()));
  if (res->status < 200 || res->status > 299) {
    return Failf("could not fetch the peer's certificate authority: it answered {}",
                 res->status_text);
  }
  std::vector<std::string> offered;
  for (const std::string& block : platform::tlsca::CertBlocks(res->body)) {
    auto cert = platform::tlsca::ParseCertPEM(block);
    if (!cert) continue;
    std::string fp = platform::tlsca::Fingerprint(cert->get());
    if (fp == fingerprint) return block;
    offered.push_back("sha256:" + fp);
  }
  const std::string text = fmt::format(
      "the peer's certificate authority ({}) is not the one the join token names (sha256:{}): "
      "this is not the cluster that issued the token, or the token was mistyped; the token was "
      "not sent",
      offered.empty() ? std::string("none offered") : strings::Join(offered, ", "), fingerprint);
  return Fail(WrapAs(kErrAuthorityMismatch, text, Error(text)));
}

bool LoopbackURL(std::string_view url) {
  auto u = httpclient::ParseURL(url);
  if (!u) return false;
  std::string host = strings::ToLower(u->host);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || IsLoopbackIP(host);
}

std::string PeerProbeUserMsg(const Error& err, const std::string& peer_url) {
  const std::string text = strings::ToLower(err.Message());
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (strings::Contains(text, w)) return true;
    }
    return false;
  };
  // A binary protocol gives an HTTP client an empty or unreadable answer.
  if (any({"eof", "malformed http response", "empty reply from server", "weird server reply",
           "received http/0.9", "unsupported http version"})) {
    return "the peer URL points at the Raft TCP transport port (binary protocol), not the HTTP "
           "API. Use the same URL you open in a browser — typically port 8080 (e.g. "
           "http://192.168.1.10:8080).";
  }
  if (any({"certificate", "ssl peer", "self-signed", "self signed"})) {
    return "the peer's HTTPS certificate is not trusted here (" + err.Message() +
           "). Paste the whole join token as issued: it carries the fingerprint of the "
           "cluster's certificate authority, which this server then checks the peer against.";
  }
  if (any({"connection refused", "couldn't connect", "could not connect"})) {
    return "the peer is not accepting HTTP connections on " + peer_url +
           ". Check the URL (use the HTTP API port, typically 8080) and that the cluster leader "
           "is running.";
  }
  if (any({"no such host", "no route to host", "resolve host"})) {
    return "could not resolve / route to " + peer_url +
           ". Check the hostname / IP and that this node can reach it.";
  }
  if (!any({"did not return x-raft-cluster-id"})) {
    return "could not reach peer /raft/ping at " + peer_url;
  }
  return "the peer URL responds to HTTP but is not a keldra Raft node (missing "
         "X-Raft-Cluster-ID header). Double-check the URL.";
}

std::string FollowableLeader(const std::string& refusal, const std::string& peer_url,
                             const std::string& trust_pem) {
  const json body = json::parse(refusal, nullptr, false);
  std::string leader =
      body.is_object() ? record::LenientMember<std::string>(body, "leader_url") : "";
  while (!leader.empty() && leader.back() == '/') leader.pop_back();
  auto to = httpclient::ParseURL(leader);
  auto from = httpclient::ParseURL(peer_url);
  if (!to || !from || to->host.empty() || leader == peer_url) return "";
  if (to->scheme == "https" && !trust_pem.empty()) return leader;
  if ((to->scheme == "http" || to->scheme == "https") && to->scheme == from->scheme &&
      to->host == from->host) {
    return leader;
  }
  return "";
}

}  // namespace keldra::cluster::raft::control
