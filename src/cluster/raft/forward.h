#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cluster/raft/service.h"
#include "lib/base/clock.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

inline constexpr std::string_view kForwardPath = "/api/v1/raft/forward";
inline constexpr std::string_view kForwardTimestampHeader = "X-KD-Forward-Timestamp";
inline constexpr std::string_view kForwardSignatureHeader = "X-KD-Forward-Signature";
inline constexpr std::string_view kForwardClusterHeader = "X-KD-Forward-Cluster";
// The largest forwarded command taken; anything larger is refused before it is read. The
// server's own body limit must be at least this for the largest commands to pass.
inline constexpr std::size_t kMaxForwardBody = 16u << 20;

// Lower-case hex HMAC-SHA256 of "<timestamp>:<body>" under the secret.
std::string SignForward(std::string_view secret, std::int64_t timestamp_ns, std::string_view body);
// Checks a signature made by SignForward, and that its time is within 5 minutes of `now`.
keldra::Status VerifyForward(std::string_view secret, std::string_view signature,
                             std::int64_t timestamp_ns, std::string_view body,
                             std::chrono::system_clock::time_point now);

// The forward endpoint: the leader submits a command a follower signed and sent it.
class ForwardHandler {
 public:
  ForwardHandler(Service* svc, std::string cluster_id, std::function<std::string()> forward_secret,
                 log::Logger logger, const Clock& clock = SystemClock())
      : svc_(svc),
        cluster_id_(std::move(cluster_id)),
        forward_secret_(std::move(forward_secret)),
        logger_(std::move(logger)),
        clock_(clock) {}

  void Forward(http::Request& req, http::Response& res);
  // Status 0 when the request may be served, else the status and message to refuse it with.
  std::pair<int, std::string> AuthenticateForward(const http::Request& req,
                                                  std::string_view body) const;

 private:
  std::string LiveClusterID() const;

  Service* svc_;
  std::string cluster_id_;
  std::function<std::string()> forward_secret_;
  log::Logger logger_;
  const Clock& clock_;
};

}  // namespace keldra::cluster::raft
