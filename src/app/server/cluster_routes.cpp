/*
 * Serves the cluster endpoints of a member and lets a fresh server join an existing cluster. A
 * join checks the request, pings the peer for its cluster id, has the peer add this node, stores
 * the transport key from the answer, starts the consensus layer and finally records the identity
 * in the settings file. That order matters, since each step needs what the one before it produced
 * and a failure up to the start ends the request with an error. Two free functions check the
 * consensus settings and write such lines to the settings file.
 */
#include "app/server/cluster_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "auth/users/service.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/join.h"
#include "cluster/raft/service.h"
#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "lib/raft/addresses.h"
#include "lib/raft/transport_key.h"

namespace keldra::app::server {

using namespace std::chrono_literals;
using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteErrorWith;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

namespace {

// One join request waits on these in turn, so with each at its limit it takes about 50 seconds (5
// + 30 + 15).
constexpr auto kProbeTimeout = 5s;
constexpr auto kJoinTimeout = 30s;
constexpr auto kActivateTimeout = 15s;

std::string LocalHostName() {
  // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
  // terminated even when it is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "node";
  return name;
}

// The lower-cased host name with blanks as "-", and four random hex digits.
std::string JoinerNodeID() {
  std::string base = strings::ToLower(LocalHostName());
  for (char& ch : base) {
    if (strings::IsSpace(ch)) ch = '-';
  }
  // The suffix keeps machines with the same host name apart. If no random bytes can be had, the id
  // ends in "0000" and the join still goes on.
  auto r = crypto::RandomBytes(crypto::SystemRandom, 2);
  std::string suffix =
      r ? crypto::HexLower(reinterpret_cast<const std::uint8_t*>(r->data()), 2) : "0000";
  return base + "-" + suffix;
}

// The cluster id a member answers its ping with. Node-to-node calls carry no header of the
// browser's request: neither its cookie nor its authorization reaches the other node.
Result<std::string> ProbePeerClusterID(const std::string& peer_url) {
  auto res = httpclient::Do(
      {.method = "GET",
       .url = peer_url + "/api/v1/raft/ping",
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout)});
  if (!res) return Fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return Failf("peer ping returned {}", res->status_text);
  }
  // Trimmed first, so a header holding only blanks counts as missing.
  std::string id(strings::Trim(res->Header("X-Raft-Cluster-ID")));
  // PeerProbeUserMsg recognises this case by the words "did not return X-Raft-Cluster-ID", so the
  // two texts must change together.
  if (id.empty()) return Failf("peer did not return X-Raft-Cluster-ID header");
  return id;
}

// Picks the advice for the user by searching the error text. An error that matches neither group
// gets the general message, and the caller passes the original text along as the detail.
std::string PeerProbeUserMsg(const Error& err, const std::string& peer_url) {
  const std::string text = err.Message();
  if (strings::Contains(text, "did not return X-Raft-Cluster-ID")) {
    return "the peer URL responds to HTTP but is not a keldra Raft node (missing "
           "X-Raft-Cluster-ID header). Double-check the URL.";
  }
  if (strings::Contains(text, "Connection refused") ||
      strings::Contains(text, "connection refused") ||
      strings::Contains(text, "Couldn't connect")) {
    return "the peer is not accepting HTTP connections on " + peer_url +
           ". Check the URL (use the HTTP API port, typically 8080) and that the cluster leader "
           "is running.";
  }
  return "could not reach peer /raft/ping at " + peer_url;
}

// Handles the joining side of the set-up. It holds a copy of the dependencies, but the
// configuration and the container inside are references, so both must outlive the routes.
class Joiner {
 public:
  explicit Joiner(const ClusterRouteDeps& deps) : deps_(deps) {}

  void JoinRaftCluster(http::Request& req, http::Response& res) {
    const Context ctx = RequestContext(req);
    // Joining is open only while the server has no users. A failed count is answered with 500 and
    // not taken as zero, so a database error cannot open the set-up again.
    auto users = deps_.container.GetUserService().Count(ctx);
    if (!users) return WriteError(res, 500, users.error().Message());
    if (*users > 0) {
      return WriteError(res, 403, "forbidden",
                        "Setup has already been completed; join is not allowed");
    }
    // Parsing without exceptions turns malformed JSON into a value that is not an object, which
    // the check below answers with 400. A key that is absent or not a string reads as empty, and
    // so counts as not given.
    json body = json::parse(req.body, nullptr, false);
    auto text = [&](const char* key) {
      return body.is_object() && body.contains(key) && body[key].is_string()
                 ? body[key].get<std::string>()
                 : std::string();
    };
    if (!body.is_object() || text("peer_url").empty() || text("token").empty()) {
      return WriteErrorWith(res, 400, "validation_error", "Invalid request data",
                            {{"detail", "peer_url and token are required"}});
    }
    std::string peer_url(strings::Trim(text("peer_url")));
    if (peer_url.ends_with('/')) peer_url.pop_back();
    if (peer_url.empty()) {
      return WriteError(res, 400, "validation_error", "peer_url is required");
    }
    // Checked before the first outgoing request, so that only a URL accepted as a node's is ever
    // called.
    if (!cluster::raft::control::IsNodeURL(peer_url)) {
      return WriteError(res, 400, "validation_error",
                        "peer_url must be an http:// or https:// URL of a cluster node");
    }
    std::string node_id = text("node_id");
    if (node_id.empty()) node_id = JoinerNodeID();
    std::string bind_addr = text("bind_addr");
    if (bind_addr.empty()) bind_addr = ":7000";
    std::string advertise_addr = text("advertise_addr");
    // The bind address may leave out the host, but the advertised one may not. A request that
    // gives neither address gets ":7000" for both and is refused with 400 below, because other
    // nodes could not reach it.
    if (advertise_addr.empty()) advertise_addr = bind_addr;
    std::string data_dir = text("data_dir");
    if (data_dir.empty()) data_dir = deps_.cfg.Raft.DataDir;
    if (auto split = keldra::raft::SplitHostPort(bind_addr); !split) {
      return WriteErrorWith(res, 400, "validation_error",
                            "invalid Raft bind address " + strings::Quoted(bind_addr) +
                                " — expected host:port like \":7000\"",
                            {{"detail", split.error().Message()}});
    }
    // The host is looked at only when the split succeeded; the detail then tells a missing host
    // from an address that could not be split.
    if (auto split = keldra::raft::SplitHostPort(advertise_addr); !split || split->first.empty()) {
      return WriteErrorWith(res, 400, "validation_error",
                            "invalid Raft advertise address " + strings::Quoted(advertise_addr) +
                                " — expected host:port like \"10.0.0.2:7000\"",
                            {{"detail", split ? "missing host" : split.error().Message()}});
    }
    // Asked before anything changes on either side, so a wrong URL costs only this request. The id
    // goes into the consensus settings and the settings file later.
    auto cluster_id = ProbePeerClusterID(peer_url);
    if (!cluster_id) {
      return WriteErrorWith(res, 502, "peer_unreachable",
                            PeerProbeUserMsg(cluster_id.error(), peer_url),
                            {{"detail", cluster_id.error().Message()}});
    }
    // Has to come before the join request; otherwise the member would be asked to add a node that
    // is already running the cluster layer.
    if (deps_.container.GetRaftService().Enabled()) {
      return WriteError(res, 409, "raft_active",
                        "this node already runs the cluster layer; reset it before joining");
    }
    std::string advertise_url = text("advertise_url");
    if (advertise_url.empty())
      advertise_url =
          cluster::raft::control::DeriveNodeURL(advertise_addr, deps_.cfg.Addr, deps_.cfg.TLS);

    // The member adds this node first: only its answer carries the transport key without which
    // this node's consensus port cannot talk to the others.
    json join_body = {{"token", text("token")},
                      {"node_id", node_id},
                      {"advertise_addr", advertise_addr},
                      {"http_url", advertise_url},
                      {"version", deps_.cfg.BuildVersion}};
    auto answer = httpclient::Do(
        {.method = "POST",
         .url = peer_url + "/api/v1/raft/join",
         .headers = {{"Content-Type", "application/json"}},
         .body = join_body.dump(),
         .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kJoinTimeout)});
    if (!answer) return WriteError(res, 502, "peer_unreachable", answer.error().Message());
    if (answer->status < 200 || answer->status > 299) {
      return WriteErrorWith(res, 502, "peer_rejected", "peer returned " + answer->status_text,
                            {{"detail", answer->body}});
    }
    // An answer that is not JSON, or has no string under transport_key, gives an empty key text,
    // which is left to DecodeTransportKey to judge.
    json peer = json::parse(answer->body, nullptr, false);
    std::string key_text =
        peer.is_object() && peer.contains("transport_key") && peer["transport_key"].is_string()
            ? peer["transport_key"].get<std::string>()
            : std::string();
    auto key = keldra::raft::DecodeTransportKey(key_text);
    if (!key) {
      return WriteError(res, 502, "peer_rejected",
                        "the peer's answer carries no cluster transport key");
    }
    // Stored before ActivateRaft and under the same data directory that cfg names below, so that
    // the key is in place when the consensus port opens.
    if (auto st = keldra::raft::InstallTransportKey(data_dir, *key); !st) {
      return WriteErrorWith(res, 500, "raft_activation_failed",
                            "could not store the cluster transport key",
                            {{"detail", st.error().Message()}});
    }

    // A server without token secrets gets a random pair of its own: the token secrets at rest
    // are sealed under it, and the settings file cannot be written without one.
    std::map<std::string, std::string> env_lines;
    // Each secret is 32 random bytes, written as 64 hex digits. If either draw fails, neither is
    // set and the join continues without new secrets.
    auto fresh_a = crypto::RandomBytes(crypto::SystemRandom, 32);
    auto fresh_r = crypto::RandomBytes(crypto::SystemRandom, 32);
    if (fresh_a && fresh_r) {
      auto hex = [](const std::string& b) {
        return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
      };
      // The pair is recorded only when the container reports that it took it. Otherwise the lines
      // would replace secrets that are already in use.
      if (deps_.container.SetMissingBootSecrets(hex(*fresh_a), hex(*fresh_r))) {
        env_lines["JWT_SECRET"] = hex(*fresh_a);
        env_lines["REFRESH_SECRET"] = hex(*fresh_r);
      }
    }
    cluster::raft::RaftConfig cfg;
    cfg.Enabled = true;
    cfg.ClusterID = *cluster_id;
    cfg.NodeID = node_id;
    cfg.BindAddr = bind_addr;
    cfg.AdvertiseAddr = advertise_addr;
    cfg.DataDir = data_dir;
    cfg.AdvertiseURL = advertise_url;
    // The start is bound to the request's context as well as to its own limit, so whichever ends
    // first stops the wait.
    auto [actx, cancel] = WithTimeout(ctx, kActivateTimeout);
    if (auto st = deps_.container.ActivateRaft(actx, cfg); !st) {
      return WriteErrorWith(res, 500, "raft_activation_failed",
                            "could not start the cluster layer on " + bind_addr,
                            {{"detail", st.error().Message()}});
    }
    // Reached only after a successful start, so a failed one leaves no RAFT_ENABLED line for the
    // next boot to act on.
    if (deps_.write_env) {
      // insert does not replace existing keys, but the map can hold only the two secrets at this
      // point, so nothing clashes. RAFT_BOOTSTRAP is "false" because this node enters a cluster
      // that already exists.
      env_lines.insert({{"RAFT_ENABLED", "true"},
                        {"RAFT_CLUSTER_ID", *cluster_id},
                        {"RAFT_NODE_ID", node_id},
                        {"RAFT_BIND_ADDR", bind_addr},
                        {"RAFT_ADVERTISE_ADDR", advertise_addr},
                        {"RAFT_DATA_DIR", data_dir},
                        {"RAFT_BOOTSTRAP", "false"},
                        {"RAFT_ADVERTISE_PUBLIC_URL", advertise_url}});
      // The node is already running in the cluster by now, so a failed write is only logged and
      // the request still succeeds.
      if (auto st = deps_.write_env(env_lines); !st) {
        deps_.logger.Warn("join: recording the cluster identity in the settings file failed",
                          {{"error", st.error()}});
      }
    }
    // The member's answer goes back without the key: it stays on this machine.
    if (peer.is_object()) peer.erase("transport_key");
    WriteJSON(res, 200,
              {{"data",
                {{"message",
                  "Join accepted. Snapshot replication is starting; once the cluster's first "
                  "admin lands you'll be redirected to sign in."},
                 {"cluster_id", *cluster_id},
                 {"peer_response", peer}}}});
  }

  // Reports the consensus state while a join is under way. Empty strings are left out of the
  // answer, whereas the three indexes are present even at 0, so a reader must allow for missing
  // names but not for missing numbers.
  void RaftProgress(http::Request&, http::Response& res) {
    const cluster::raft::Status st = deps_.container.GetRaftService().Status();
    json out = {{"enabled", st.Enabled}};
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) out[k] = v;
    };
    put("state", st.State);
    put("leader_id", st.LeaderID);
    out["applied_index"] = st.AppliedIndex;
    out["commit_index"] = st.CommitIndex;
    out["last_index"] = st.LastIndex;
    put("node_id", st.NodeID);
    put("cluster_id", st.ClusterID);
    put("advertise_addr", st.AdvertiseAddr);
    WriteJSON(res, 200, {{"data", out}});
  }

 private:
  ClusterRouteDeps deps_;
};

}  // namespace

// Builds one handler for the member's side and one Joiner, both kept alive by the route closures
// that share them. The container is held by reference and must outlive the routes.
void RegisterClusterRoutes(http::RouteGroup& api, const ClusterRouteDeps& deps) {
  namespace control = cluster::raft::control;
  di::Container& c = deps.container;
  // The boot error and the transport key are passed as functions and read when needed, because a
  // join can start the consensus layer and install a key long after the routes were registered.
  auto h = std::make_shared<control::Handler>(
      control::HandlerDeps{.svc = &c.GetRaftService(),
                           .replicator = &c.GetRaftReplicator(),
                           .db = &c.GetDB(),
                           .logger = deps.logger,
                           .cluster_id = deps.cfg.Raft.ClusterID,
                           .boot_error = [&c] { return c.RaftBootError(); },
                           .transport_key = [&c] { return c.TransportKey(); },
                           .version = deps.cfg.BuildVersion});
  auto bind = [h](void (control::Handler::*fn)(http::Request&, http::Response&)) {
    return [h, fn](http::Request& req, http::Response& res) { ((*h).*fn)(req, res); };
  };
  const std::vector<http::Middleware> admin = {deps.user_or_node, deps.admin};
  // Ping and join stand without the admin guards because a joining node has no account here: it
  // pings without credentials and sends its token in the body of the join, which has a limiter of
  // its own.
  api.GET("/raft/ping", bind(&control::Handler::Ping));
  api.POST("/raft/join", bind(&control::Handler::Join), {deps.join_limit});
  api.GET("/raft/status", bind(&control::Handler::Status), admin);
  api.POST("/raft/peers", bind(&control::Handler::AddPeer), admin);
  api.DELETE("/raft/peers/:id", bind(&control::Handler::RemovePeer), admin);
  api.POST("/raft/join-token", bind(&control::Handler::IssueJoinToken), admin);
  api.POST("/raft/probe-voter", bind(&control::Handler::ProbeVoter), admin);

  // The set-up routes take no guard either, since a fresh server has no administrator yet;
  // JoinRaftCluster itself refuses once a user exists.
  auto joiner = std::make_shared<Joiner>(deps);
  api.POST("/setup/join-raft-cluster", [joiner](http::Request& req, http::Response& res) {
    joiner->JoinRaftCluster(req, res);
  });
  api.GET("/setup/raft-progress",
          [joiner](http::Request& req, http::Response& res) { joiner->RaftProgress(req, res); });
}

// Settings are not looked at while the layer is off. When it is on, blank values count as missing
// and all gaps are named at once: with only the cluster id set, the error lists "RAFT_NODE_ID,
// RAFT_BIND_ADDR".
Status CheckRaftSettings(const cluster::raft::RaftConfig& cfg) {
  if (!cfg.Enabled) return Ok();
  std::vector<std::string> missing;
  if (strings::Trim(cfg.ClusterID).empty()) missing.push_back("RAFT_CLUSTER_ID");
  if (strings::Trim(cfg.NodeID).empty()) missing.push_back("RAFT_NODE_ID");
  if (strings::Trim(cfg.BindAddr).empty()) missing.push_back("RAFT_BIND_ADDR");
  if (missing.empty()) return Ok();
  return Failf("RAFT_ENABLED=true needs {} set", strings::Join(missing, ", "));
}

Status WriteRaftEnvLines(platform::setup::ConfigWriter& writer,
                         const std::map<std::string, std::string>& lines) {
  // All values are checked before the update begins, so one bad value means that none of the lines
  // is written.
  for (const auto& [k, v] : lines) {
    // The length is given explicitly because the literal would otherwise end at its NUL, and that
    // character would not be searched for.
    if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Failf("refusing to write {}: the value holds a line break or NUL", k);
    }
  }
  // All lines go through a single Update, and the first variable that cannot be set ends it with
  // that error.
  auto written = writer.Update([&lines](platform::setup::ConfigValues& values) -> Status {
    for (const auto& [k, v] : lines) {
      if (auto st = platform::setup::SetVariable(values, k, v); !st) return st;
    }
    return Ok();
  });
  if (!written) return Fail(written.error());
  return Ok();
}

}  // namespace keldra::app::server
