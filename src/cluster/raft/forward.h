#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/raft/node_key.h"
#include "cluster/raft/service.h"
#include "lib/base/clock.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

inline constexpr std::string_view kForwardPath = "/api/v1/raft/forward";
inline constexpr std::string_view kForwardTimestampHeader = "X-KD-Forward-Timestamp";
inline constexpr std::string_view kForwardSignatureHeader = "X-KD-Forward-Signature";
inline constexpr std::string_view kForwardClusterHeader = "X-KD-Forward-Cluster";
inline constexpr std::string_view kForwardNonceHeader = "X-KD-Forward-Nonce";
// The sending and the receiving node of a request bound to one node.
inline constexpr std::string_view kForwardFromHeader = "X-KD-Forward-From";
inline constexpr std::string_view kForwardToHeader = "X-KD-Forward-To";
// The sending node's own signature of a request bound to one node (see NodeKey).
inline constexpr std::string_view kForwardNodeSignatureHeader = "X-KD-Forward-Node-Signature";
// Advertised by nodes that sign forwards for one receiving node and take such forwards. Once
// every member advertises it, a forward that names no receiver is refused: its signature would
// be good on every node of the cluster.
inline constexpr std::string_view kCapabilityForwardToNode = "fwd-node";
// The same for the membership requests a node makes of its peers (leave, re-attach): advertised
// by nodes that sign them for one receiving node and take them so.
inline constexpr std::string_view kCapabilityControlToNode = "ctl-node";
// The largest forwarded command taken; anything larger is refused before it is read. The
// server's own body limit must be at least this for the largest commands to pass.
inline constexpr std::size_t kMaxForwardBody = 16u << 20;

// What a node-to-node signature covers. Method, path and cluster bind a signature to one
// endpoint of one cluster, so a request signed for one cannot be replayed against another; the
// nonce lets the receiver take each request once within the clock window. A request that names
// its receiving node (`to`, with the sender in `from`) is bound to that node as well: each node
// keeps its own record of nonces, so without it a request taken by one node could be played to
// another.
struct SignedRequest {
  std::string_view method;
  std::string_view path;
  std::string_view cluster;
  std::string_view from;
  std::string_view to;
  std::string_view nonce;
  std::int64_t timestamp_ns = 0;
  std::string_view body;
};

// Lower-case hex HMAC-SHA256 under the secret of the request's parts, each on a line of its own
// in a fixed order, the body last and byte for byte as sent.
std::string SignForward(std::string_view secret, const SignedRequest& r);
// Checks a signature made by SignForward, and that its time is within 5 minutes of `now`.
keldra::Status VerifyForward(std::string_view secret, std::string_view signature,
                             const SignedRequest& r, std::chrono::system_clock::time_point now);

// The two ends of a request bound to one node; both empty for a request any node may take. A
// bound request is signed by the sending node's key as well, when it has one.
struct SignedRoute {
  std::string_view from;
  std::string_view to;
  const NodeKey* key = nullptr;
};

// The headers of one signed POST with a JSON body, with a fresh nonce and the time `now`.
std::vector<std::pair<std::string, std::string>> SignedHeaders(
    std::string_view secret, std::string_view path, std::string_view cluster, std::string_view body,
    std::chrono::system_clock::time_point now, SignedRoute route = {});

// Remembers the nonces of accepted requests until their timestamp has left the clock window,
// after which the window alone refuses them. Bounded: when full of live nonces it refuses new
// ones rather than forget one that could then be replayed.
class ReplayGuard {
 public:
  explicit ReplayGuard(std::size_t capacity = 200'000) : capacity_(capacity) {}
  // True the first time a nonce is seen within the window.
  bool Admit(std::string_view nonce, std::int64_t timestamp_ns,
             std::chrono::system_clock::time_point now);

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> seen_;  // nonce -> when it may be forgotten
};

// Who this node is to a request bound to one node, and whether it still takes requests bound to
// none (while some member of its cluster signs only those).
struct ReceiverIdentity {
  std::function<std::string()> self;
  // Absent: taken.
  std::function<bool()> unbound_allowed;
  // Whether the sending node of a bound request is still a member, and the key it signs with;
  // absent: every node is, and none has a key.
  std::function<SenderStanding(std::string_view from)> standing;
};

// The receiving side of a signed node-to-node request: the cluster it names, the node it is
// meant for, its signature, its time and its nonce.
class SignedRequestVerifier {
 public:
  SignedRequestVerifier(std::function<std::string()> secret,
                        std::function<std::string()> live_cluster, const Clock& clock,
                        ReceiverIdentity receiver = {})
      : secret_(std::move(secret)),
        live_cluster_(std::move(live_cluster)),
        clock_(clock),
        receiver_(std::move(receiver)) {}

  // Status 0 when the request may be served, else the status and message to refuse it with.
  // `path` is the endpoint's own path, the one the sender signed. A missing or unreadable
  // timestamp answers 400 when `strict_timestamp`, else counts as outside the window. A bound
  // request from a node that is no longer a member, or not signed by the key of the member it
  // names, answers 403.
  std::pair<int, std::string> Check(const http::Request& req, std::string_view path,
                                    std::string_view body, bool strict_timestamp = true) const;
  // The sending node of a request bound to this node whose signature holds, without taking its
  // nonce; empty for any other request.
  std::string AuthenticSender(const http::Request& req, std::string_view path,
                              std::string_view body) const;

 private:
  // Status 0 and the parts the signature covers, or the refusal.
  std::pair<int, std::string> Verify(const http::Request& req, std::string_view path,
                                     std::string_view body, bool strict_timestamp,
                                     SignedRequest& out) const;

  std::function<std::string()> secret_;
  std::function<std::string()> live_cluster_;
  const Clock& clock_;
  ReceiverIdentity receiver_;
  mutable ReplayGuard replay_;
};

// The forward endpoint: the leader submits a command a follower signed and sent it.
class ForwardHandler {
 public:
  // `unbound_allowed` tells whether forwards that name no receiving node are still taken;
  // absent, they are.
  ForwardHandler(Service* svc, std::string cluster_id, std::function<std::string()> forward_secret,
                 log::Logger logger, const Clock& clock = SystemClock(),
                 std::function<bool()> unbound_allowed = {},
                 std::function<SenderStanding(std::string_view from)> standing = {})
      : svc_(svc),
        cluster_id_(std::move(cluster_id)),
        logger_(std::move(logger)),
        verifier_(
            std::move(forward_secret), [this] { return LiveClusterID(); }, clock,
            ReceiverIdentity{.self = [this] { return SelfID(); },
                             .unbound_allowed = std::move(unbound_allowed),
                             .standing = std::move(standing)}) {}

  void Forward(http::Request& req, http::Response& res);
  // Set in front of the route's rate limiter: a forward signed by a node of this cluster for
  // this node counts against that node's budget, not against its address's, which several
  // nodes on one machine share.
  void KeyBySender(http::Request& req, http::Response& res, const http::Next& next) const;
  // Status 0 when the request may be served, else the status and message to refuse it with.
  std::pair<int, std::string> AuthenticateForward(const http::Request& req,
                                                  std::string_view body) const;

 private:
  std::string LiveClusterID() const;
  std::string SelfID() const;
  // False for an advertisement of a node that is not in the configuration.
  bool AdvertisesAMember(const Command& cmd) const;

  Service* svc_;
  std::string cluster_id_;
  log::Logger logger_;
  SignedRequestVerifier verifier_;
};

}  // namespace keldra::cluster::raft
