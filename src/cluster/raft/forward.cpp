#include "cluster/raft/forward.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "api/middleware/ratelimit.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/node.h"
#include "cluster/raft/payloads.h"
#include "lib/base/overload.h"
#include "lib/base/strings.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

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

std::int64_t NanosOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool InWindow(std::int64_t timestamp_ns, std::chrono::system_clock::time_point now) {
  return DistanceNs(NanosOf(now), timestamp_ns) <=
         static_cast<std::uint64_t>(std::chrono::nanoseconds(kClockWindow).count());
}

}  // namespace

std::string SignForward(std::string_view secret, const SignedRequest& r) {
  // A request bound to a node carries both ends; the form without them is what nodes that do
  // not bind their requests sign.
  const bool bound = !r.to.empty();
  std::string message = bound ? "kd-signed-request-v3\n" : "kd-signed-request-v2\n";
  for (std::string_view part : {r.method, r.path, r.cluster}) {
    message.append(part);
    message.push_back('\n');
  }
  if (bound) {
    for (std::string_view part : {r.from, r.to}) {
      message.append(part);
      message.push_back('\n');
    }
  }
  message.append(r.nonce);
  message.push_back('\n');
  message += std::to_string(r.timestamp_ns);
  message.push_back('\n');
  message.append(r.body);
  auto mac = crypto::HmacSha256(secret, message);
  return crypto::HexLower(mac.data(), mac.size());
}

keldra::Status VerifyForward(std::string_view secret, std::string_view signature,
                             const SignedRequest& r, std::chrono::system_clock::time_point now) {
  if (secret.empty()) return Failf("raft: forward secret not configured");
  if (signature.empty()) return Failf("raft: missing forward signature");
  if (!InWindow(r.timestamp_ns, now)) {
    return Failf("raft: forward timestamp outside the allowed clock skew of 5m0s");
  }
  if (!crypto::ConstantTimeEqual(signature, SignForward(secret, r))) {
    return Failf("raft: forward signature mismatch");
  }
  return Ok();
}

std::vector<std::pair<std::string, std::string>> SignedHeaders(
    std::string_view secret, std::string_view path, std::string_view cluster, std::string_view body,
    std::chrono::system_clock::time_point now, SignedRoute route) {
  const std::int64_t ts = NanosOf(now);
  std::string nonce;
  if (auto bytes = crypto::RandomBytes(crypto::SystemRandom, 16)) {
    nonce = crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
  if (route.to.empty()) route.from = {};
  const SignedRequest r{.method = "POST",
                        .path = path,
                        .cluster = cluster,
                        .from = route.from,
                        .to = route.to,
                        .nonce = nonce,
                        .timestamp_ns = ts,
                        .body = body};
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {std::string(kForwardTimestampHeader), std::to_string(ts)},
      {std::string(kForwardNonceHeader), nonce},
      {std::string(kForwardClusterHeader), std::string(cluster)}};
  std::string signature = SignForward(secret, r);
  if (!route.to.empty()) {
    headers.emplace_back(kForwardFromHeader, route.from);
    headers.emplace_back(kForwardToHeader, route.to);
    if (route.key != nullptr) {
      headers.emplace_back(kForwardNodeSignatureHeader, route.key->Sign(route.from, signature));
    }
  }
  headers.emplace_back(kForwardSignatureHeader, std::move(signature));
  return headers;
}

bool ReplayGuard::Admit(std::string_view nonce, std::int64_t timestamp_ns,
                        std::chrono::system_clock::time_point now) {
  const std::int64_t now_ns = NanosOf(now);
  const std::int64_t window = std::chrono::nanoseconds(kClockWindow).count();
  // Kept until the sender's timestamp has left the window as seen from here; by then the window
  // refuses the request on its own. The timestamp passed the window check, so this cannot wrap.
  const std::int64_t later = std::max(timestamp_ns, now_ns);
  const std::int64_t forget_at = later > std::numeric_limits<std::int64_t>::max() - window - 1
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : later + window + 1;
  std::lock_guard lock(mu_);
  if (seen_.size() >= capacity_) {
    std::erase_if(seen_, [now_ns](const auto& entry) { return entry.second < now_ns; });
    if (seen_.size() >= capacity_) return false;
  }
  return seen_.emplace(std::string(nonce), forget_at).second;
}

std::pair<int, std::string> SignedRequestVerifier::Verify(const http::Request& req,
                                                          std::string_view path,
                                                          std::string_view body,
                                                          bool strict_timestamp,
                                                          SignedRequest& out) const {
  std::string secret = secret_ ? secret_() : "";
  std::string_view cluster = req.headers.Get(kForwardClusterHeader);
  std::string live = live_cluster_ ? live_cluster_() : "";
  const bool foreign = !live.empty() && cluster != live;
  if (foreign && !cluster.empty()) {
    return {401, "forward from a foreign cluster is not accepted here"};
  }
  std::string_view signature = req.headers.Get(kForwardSignatureHeader);
  if (signature.empty()) return {401, "unsigned command forward rejected"};
  // The cluster is part of what is signed: a request that names none is bound to no cluster.
  if (foreign) return {401, "forward from a foreign cluster is not accepted here"};
  std::string_view to = req.headers.Get(kForwardToHeader);
  if (!to.empty()) {
    const std::string self = receiver_.self ? receiver_.self() : "";
    if (self.empty() || to != self) return {401, "raft: forward meant for another node"};
  } else if (receiver_.unbound_allowed && !receiver_.unbound_allowed()) {
    return {401, "raft: forward names no receiving node"};
  }
  std::string_view ts_text = req.headers.Get(kForwardTimestampHeader);
  std::int64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  if (ts_text.empty() || ec != std::errc() || end != ts_text.data() + ts_text.size()) {
    if (strict_timestamp) return {400, "invalid forward timestamp header"};
    ts = 0;
  }
  std::string_view nonce = req.headers.Get(kForwardNonceHeader);
  if (nonce.empty() || nonce.size() > 128) return {401, "raft: missing forward nonce"};
  out = SignedRequest{.method = req.method,
                      .path = path,
                      .cluster = cluster,
                      .from = to.empty() ? std::string_view() : req.headers.Get(kForwardFromHeader),
                      .to = to,
                      .nonce = nonce,
                      .timestamp_ns = ts,
                      .body = body};
  if (auto st = VerifyForward(secret, signature, out, clock_.Now()); !st) {
    return {401, st.error().Message()};
  }
  // The cluster secret stays with a node that left or was removed: only the membership tells
  // that it speaks for nobody now, and only the named node's own key that it is that node.
  if (!out.from.empty() && receiver_.standing) {
    const SenderStanding standing = receiver_.standing(out.from);
    if (!standing.member) {
      return {403, "raft: " + std::string(out.from) + " is not a member of this cluster"};
    }
    if (std::string why = RefuseNodeSignature(standing.key, out.from, signature,
                                              req.headers.Get(kForwardNodeSignatureHeader));
        !why.empty()) {
      return {403, "raft: " + why};
    }
  }
  return {0, ""};
}

std::pair<int, std::string> SignedRequestVerifier::Check(const http::Request& req,
                                                         std::string_view path,
                                                         std::string_view body,
                                                         bool strict_timestamp) const {
  SignedRequest r;
  if (auto refused = Verify(req, path, body, strict_timestamp, r); refused.first != 0) {
    return refused;
  }
  // Only a request with a valid signature reaches the cache, so nobody without the secret can
  // fill it.
  if (!replay_.Admit(r.nonce, r.timestamp_ns, clock_.Now())) {
    return {401, "raft: forward request already seen"};
  }
  return {0, ""};
}

std::string SignedRequestVerifier::AuthenticSender(const http::Request& req, std::string_view path,
                                                   std::string_view body) const {
  if (req.headers.Get(kForwardToHeader).empty()) return "";
  SignedRequest r;
  if (Verify(req, path, body, true, r).first != 0) return "";
  return std::string(r.from);
}

std::string ForwardHandler::LiveClusterID() const {
  std::string live(strings::Trim(svc_ != nullptr ? svc_->Status().ClusterID : ""));
  return live.empty() ? cluster_id_ : live;
}

std::string ForwardHandler::SelfID() const {
  return svc_ != nullptr ? svc_->Status().NodeID : std::string();
}

void ForwardHandler::KeyBySender(http::Request& req, http::Response&,
                                 const http::Next& next) const {
  // An oversized body is refused by the handler before anything reads it.
  if (req.body.size() <= kMaxForwardBody) {
    if (std::string from = verifier_.AuthenticSender(req, kForwardPath, req.body); !from.empty()) {
      req.Set(api::middleware::kRateLimitClientKey, "node:" + LiveClusterID() + "/" + from);
    }
  }
  next();
}

std::pair<int, std::string> ForwardHandler::AuthenticateForward(const http::Request& req,
                                                                std::string_view body) const {
  return verifier_.Check(req, kForwardPath, body);
}

// A node's advertisement may still be on its way to the leader when the node is removed (it
// left seconds after joining): taken then, it would list the node again, and every member would
// go on posting its samples to a machine that is no longer one of them.
bool ForwardHandler::AdvertisesAMember(const Command& cmd) const {
  if (cmd.Type != command::kPeerNodeAdvertise) return true;
  auto p = DecodePayload<PeerNodeAdvertisePayload>(cmd.Payload);
  if (!p) return true;  // the applier refuses what it cannot read
  const RaftStatus st = svc_->Status();
  return std::ranges::any_of(st.Peers, [&](const Peer& peer) { return peer.ID == p->NodeID; });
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
  if (!AdvertisesAMember(*cmd)) {
    return WriteError(res, 409, "raft: the advertised node is not a member of this cluster");
  }
  auto result = svc_->SubmitForwarded(Context::Background(), *cmd, kForwardSubmitBudget);
  // A leader that began handing its leadership over after the check above: the follower tries
  // the next leader, as it does on the refusal above (the command's id keeps a repeat single).
  if (!result && result.error().Is(kErrNotLeader)) {
    return WriteError(res, 503, "not the leader; retry against the cluster leader");
  }
  // The entry may be in the log, or on its way there: the follower sends it again under the same
  // id (applied once however often it arrives) or tells its caller to try again.
  if (!result && result.error().Is(kErrOutcomeUnknown)) {
    return WriteError(res, 503, result.error().Message());
  }
  // Made, but not applied by the node this one passed it on to after losing its leadership: the
  // follower sends it again under the same id (applied once) and waits for its own state machine.
  // The answer is this refusal, not the "made" answer the note would turn it into.
  if (!result && result.error().Is(kErrAppliedLater)) {
    (void)overload::TakeAppliedLater();
    return WriteError(res, 503, result.error().Message());
  }
  // The follower that forwarded the write hands this text on to its own caller.
  if (!result) return api::apperror::WriteReason(req, res, 500, "", result.error().Message());
  res.SetJSON(200, EncodeSubmitResultWire(ToWire(*result)));
}

}  // namespace keldra::cluster::raft
