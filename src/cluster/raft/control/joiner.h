#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "platform/setup/hints.h"

// The side of a join that runs on the joining server, and the start of a new cluster: the
// wizard's join, the administrator's join and start, and the address checks they offer.
namespace keldra::cluster::raft::control {

// The token secrets a server without its own gets when it joins.
struct BootSecrets {
  std::string access, refresh;
};

// What joining and starting need of the server they run on; the composition root answers it
// from the cluster controller and the settings file.
class LocalNode {
 public:
  virtual ~LocalNode() = default;
  virtual Service& Raft() = 0;
  // The error of the last failed start of the consensus layer; empty when none.
  virtual std::string RaftBootError() const = 0;
  virtual keldra::Status ActivateRaft(const Context& ctx, const RaftConfig& cfg) = 0;
  // Stops the consensus layer and removes its files.
  virtual keldra::Status ShutdownAndWipeRaft() = 0;
  // Waits until the cluster's secrets and this node's advertisement have arrived.
  virtual keldra::Status SettleJoin(const Context& ctx) = 0;
  virtual void ReconcileClusterSecret(const Context& ctx) = 0;
  virtual keldra::Status AdvertiseSelfNow(const Context& ctx) = 0;
  // Takes the given token secrets where the server has none; true when it took them.
  virtual bool SetMissingBootSecrets(const BootSecrets& secrets) = 0;
  // From now on, calls to the other nodes also trust this authority (PEM).
  virtual void TrustAuthority(const std::string& pem) = 0;
  // Writes the running identity into the settings file so that the next start runs the same
  // node, with the token secrets taken for it; Ok when there is no settings file to write.
  virtual keldra::Status RecordIdentity(const RaftConfig& cfg,
                                        const std::optional<BootSecrets>& taken) = 0;
  // Ships to the cluster's hub with this uplink from now on, and after a restart.
  virtual keldra::Status TakeOverUplink(const std::string& secret,
                                        const std::vector<std::string>& seeds) = 0;
  // Joining is open only while no account exists.
  virtual Result<std::int64_t> CountAccounts(const Context& ctx) = 0;
};

struct JoinerDeps {
  log::Logger logger;
  std::shared_ptr<LocalNode> node;
  // The consensus settings the server started with: its data directory and its cluster.
  RaftConfig boot;
  // The server's listen address and whether it serves TLS: the URL other nodes call it by.
  std::string http_addr;
  bool tls = false;
  // This node's release, which the member checks before it lets the node in.
  std::string version;
  // Where this node's proposed identity (host name, IPv4 address, consensus port) comes from.
  platform::setup::HintSources hints;
};

class Joiner {
 public:
  explicit Joiner(JoinerDeps deps) : deps_(std::move(deps)) {}

  // The wizard's join of a fresh server, open only before the first account exists.
  void JoinRaftCluster(http::Request& req, http::Response& res);
  void AdminJoinCluster(http::Request& req, http::Response& res);
  // Turns a standalone server into the first member and leader of a new cluster.
  void AdminStartCluster(http::Request& req, http::Response& res);
  void AdvertiseHints(http::Request& req, http::Response& res);
  void CheckReachable(http::Request& req, http::Response& res);
  void RaftProgress(http::Request& req, http::Response& res);

 private:
  // The steps of a join; each answers the request itself and returns false when the join ends
  // there.
  struct JoinRun;

  void JoinBeforeSetup(http::Request& req, http::Response& res);
  void PerformRaftJoin(http::Request& req, const Context& ctx, const nlohmann::ordered_json& body,
                       http::Response& res, bool open = false);
  bool ReadPeer(JoinRun& run);
  bool PinPeerAuthority(JoinRun& run);
  bool PlanLocalNode(JoinRun& run);
  bool ProbePeerCluster(JoinRun& run);
  bool AskMemberToAdd(JoinRun& run);
  bool InstallPeerTransportKey(JoinRun& run);
  bool ActivateAsMember(JoinRun& run);
  void AnswerJoin(JoinRun& run);
  void TakeOverUplink(const nlohmann::ordered_json& body, const nlohmann::ordered_json& peer);
  // A URL of this node in the form the cluster uses: https where this node serves TLS (on the
  // same port as plain HTTP), whichever scheme the form proposed.
  std::string OwnURL(std::string_view url) const;

  JoinerDeps deps_;
};

// The cluster id a member answers its ping with; fails when the URL does not answer as a node
// of a running cluster. A non-empty trust_pem is what an https member is verified against.
Result<std::string> ProbePeerClusterID(const std::string& peer_url,
                                       const std::string& trust_pem = {});

// The first contact of a join over https: the authority certificate the member offers for
// download whose SHA-256 is `fingerprint` (lowercase hex), as PEM. Nothing secret is sent to get
// it, and it is only a candidate: every later request of the join verifies the member's TLS
// chain and host name against it, so a member that offers it without holding a certificate
// issued by it is refused before the token is sent. Fails when the member offers no
// certificate with that fingerprint.
Result<std::string> FetchPinnedAuthority(const std::string& peer_url,
                                         const std::string& fingerprint);

// True for a URL whose host is this machine (loopback address or "localhost").
bool LoopbackURL(std::string_view url);
// What the person joining is told about a failed probe: the likely mistake and how to fix it.
std::string PeerProbeUserMsg(const Error& err, const std::string& peer_url);

// The leader a member's refusal of a join names ("leader_url"), when the join may follow it
// there: over TLS checked against the authority the token pins, or to the machine the
// administrator named itself. Empty otherwise: the token goes nowhere else.
std::string FollowableLeader(const std::string& refusal, const std::string& peer_url,
                             const std::string& trust_pem);

}  // namespace keldra::cluster::raft::control
