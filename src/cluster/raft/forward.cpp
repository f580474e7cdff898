#include "cluster/raft/forward.h"

#include <charconv>

#include "api/httputil/respond.h"
#include "cluster/raft/command.h"
#include "lib/base/strings.h"
#include "lib/crypto/hmac.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

constexpr auto kClockWindow = 5min;
constexpr auto kForwardSubmitBudget = 5s;

using api::httputil::WriteError;

// How far apart two instants are, exact for every pair: the timestamp is the peer's, and the
// difference of two signed 64-bit counts can leave their range (INT64_MAX - INT64_MIN), but
// never the unsigned one, where the subtraction of the smaller from the larger is exact.
std::uint64_t DistanceNs(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a > b ? ua - ub : ub - ua;
}

}  // namespace

std::string SignForward(std::string_view secret, std::int64_t timestamp_ns, std::string_view body) {
  std::string message = std::to_string(timestamp_ns);
  message.push_back(':');
  message.append(body);
  auto mac = crypto::HmacSha256(secret, message);
  return crypto::HexLower(mac.data(), mac.size());
}

keldra::Status VerifyForward(std::string_view secret, std::string_view signature,
                             std::int64_t timestamp_ns, std::string_view body,
                             std::chrono::system_clock::time_point now) {
  if (secret.empty()) return Failf("raft: forward secret not configured");
  if (signature.empty()) return Failf("raft: missing forward signature");
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (DistanceNs(now_ns, timestamp_ns) >
      static_cast<std::uint64_t>(std::chrono::nanoseconds(kClockWindow).count())) {
    return Failf("raft: forward timestamp outside the allowed clock skew of 5m0s");
  }
  if (!crypto::ConstantTimeEqual(signature, SignForward(secret, timestamp_ns, body))) {
    return Failf("raft: forward signature mismatch");
  }
  return Ok();
}

std::string ForwardHandler::LiveClusterID() const {
  std::string live(strings::Trim(svc_ != nullptr ? svc_->Status().ClusterID : ""));
  return live.empty() ? cluster_id_ : live;
}

std::pair<int, std::string> ForwardHandler::AuthenticateForward(const http::Request& req,
                                                                std::string_view body) const {
  std::string secret = forward_secret_ ? forward_secret_() : "";
  std::string_view cluster = req.headers.Get(kForwardClusterHeader);
  std::string live = LiveClusterID();
  if (!cluster.empty() && !live.empty() && cluster != live) {
    return {401, "forward from a foreign cluster is not accepted here"};
  }
  std::string_view signature = req.headers.Get(kForwardSignatureHeader);
  if (signature.empty()) return {401, "unsigned command forward rejected"};
  std::string_view ts_text = req.headers.Get(kForwardTimestampHeader);
  std::int64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  if (ts_text.empty() || ec != std::errc() || end != ts_text.data() + ts_text.size()) {
    return {400, "invalid forward timestamp header"};
  }
  if (auto st = VerifyForward(secret, signature, ts, body, clock_.Now()); !st) {
    return {401, st.error().Message()};
  }
  return {0, ""};
}

void ForwardHandler::Forward(http::Request& req, http::Response& res) {
  if (svc_ == nullptr || !svc_->Enabled()) return WriteError(res, 503, "raft disabled");
  if (!svc_->IsLeader()) {
    return WriteError(res, 503, "not the leader; retry against the cluster leader");
  }
  // The body is bounded before anything looks at it; an oversized one is never verified.
  std::string_view length = req.headers.Get("Content-Length");
  std::size_t announced = 0;
  std::from_chars(length.data(), length.data() + length.size(), announced);
  if (announced > kMaxForwardBody || req.body.size() > kMaxForwardBody) {
    return WriteError(res, 413, "forwarded command too large");
  }
  // Nothing is parsed before the signature has been checked over the bytes as sent.
  if (auto [status, message] = AuthenticateForward(req, req.body); status != 0) {
    return WriteError(res, status, message);
  }
  auto cmd = DecodeCommand(req.body);
  if (!cmd) return WriteError(res, 400, cmd.error().Message());
  auto result = svc_->SubmitCommand(Context::Background(), *cmd, kForwardSubmitBudget);
  if (!result) return WriteError(res, 500, result.error().Message());
  res.SetJSON(200, EncodeSubmitResultWire(ToWire(*result)));
}

}  // namespace keldra::cluster::raft
