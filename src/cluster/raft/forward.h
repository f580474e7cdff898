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
// The largest forwarded command taken; anything larger is refused before it is read. The
// server's own body limit must be at least this for the largest commands to pass.
inline constexpr std::size_t kMaxForwardBody = 16u << 20;

// What a node-to-node signature covers. Method, path and cluster bind a signature to one
// endpoint of one cluster, so a request signed for one cannot be replayed against another; the
// nonce lets the receiver take each request once within the clock window.
struct SignedRequest {
  std::string_view method;
  std::string_view path;
  std::string_view cluster;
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

// The headers of one signed POST with a JSON body, with a fresh nonce and the time `now`.
std::vector<std::pair<std::string, std::string>> SignedHeaders(
    std::string_view secret, std::string_view path, std::string_view cluster, std::string_view body,
    std::chrono::system_clock::time_point now);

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

// The receiving side of a signed node-to-node request: the cluster it names, its signature, its
// time and its nonce.
class SignedRequestVerifier {
 public:
  SignedRequestVerifier(std::function<std::string()> secret,
                        std::function<std::string()> live_cluster, const Clock& clock)
      : secret_(std::move(secret)), live_cluster_(std::move(live_cluster)), clock_(clock) {}

  // Status 0 when the request may be served, else the status and message to refuse it with.
  // `path` is the endpoint's own path, the one the sender signed. A missing or unreadable
  // timestamp answers 400 when `strict_timestamp`, else counts as outside the window.
  std::pair<int, std::string> Check(const http::Request& req, std::string_view path,
                                    std::string_view body, bool strict_timestamp = true) const;

 private:
  std::function<std::string()> secret_;
  std::function<std::string()> live_cluster_;
  const Clock& clock_;
  mutable ReplayGuard replay_;
};

// The forward endpoint: the leader submits a command a follower signed and sent it.
class ForwardHandler {
 public:
  ForwardHandler(Service* svc, std::string cluster_id, std::function<std::string()> forward_secret,
                 log::Logger logger, const Clock& clock = SystemClock())
      : svc_(svc),
        cluster_id_(std::move(cluster_id)),
        logger_(std::move(logger)),
        verifier_(
            std::move(forward_secret), [this] { return LiveClusterID(); }, clock) {}

  void Forward(http::Request& req, http::Response& res);
  // Status 0 when the request may be served, else the status and message to refuse it with.
  std::pair<int, std::string> AuthenticateForward(const http::Request& req,
                                                  std::string_view body) const;

 private:
  std::string LiveClusterID() const;

  Service* svc_;
  std::string cluster_id_;
  log::Logger logger_;
  SignedRequestVerifier verifier_;
};

}  // namespace keldra::cluster::raft
