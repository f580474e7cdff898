#include "cluster/metricstream/sender.h"

#include <mutex>

#include "cluster/bridge/signing.h"
#include "cluster/bridge/uplink.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::metricstream {

using namespace std::chrono_literals;

namespace {

constexpr auto kPostLimit = 4s;
// An isolated node still tells its cluster it is alive, at this cadence, and no faster.
constexpr auto kLivenessCadence = 20s;
constexpr auto kRejectionLogEvery = 30s;
constexpr std::size_t kRejectionBodyBytes = 256;

std::int64_t UnixNs(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

BridgeMode NormalizeBridgeMode(std::string_view mode) {
  const std::string m = bridge::NormalizeMode(mode);
  if (m == "push") return BridgeMode::kPush;
  if (m == "receive") return BridgeMode::kReceive;
  return BridgeMode::kBoth;
}

std::string MetricsURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kMetricsPath);
}

Result<PostReply> HTTPPost(const Post& post, std::chrono::nanoseconds limit,
                           const std::function<bool()>& abandoned) {
  httpclient::Request req{.method = "POST",
                          .url = post.url,
                          .headers = post.headers,
                          .body = *post.body,
                          .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                          // Signed posts between nodes never take a detour through a proxy.
                          .use_env_proxy = false,
                          .max_body = 64u << 10,
                          .aborted = abandoned};
  auto reply = httpclient::Do(req);
  if (!reply) return Fail(reply.error());
  return PostReply{.status = reply->status, .body = std::move(reply->body)};
}

Sender::Sender(SenderOptions options) : options_(std::move(options)) {
  intra_secret_ = options_.intra_secret;
  SetBridge(options_.bridge);
}

Sender::~Sender() {
  closing_ = true;
  posts_.Wait();
}

void Sender::Wait() { posts_.Wait(); }

void Sender::SetBridge(const BridgeSettings& bridge) {
  std::unique_lock lock(mu_);
  bridge_secret_ = bridge.SharedSecret;
  bridge_mode_ = NormalizeBridgeMode(bridge.Mode);
  hub_seeds_ = bridge.RemoteSeeds;
}

void Sender::SetIntraSecret(std::string secret) {
  if (secret.empty()) return;
  std::unique_lock lock(mu_);
  intra_secret_ = std::move(secret);
}

bool Sender::Admit(MetricBatchPayload& batch) {
  std::optional<hosts::NodeAlert> alert =
      options_.node_alert ? options_.node_alert() : std::nullopt;
  const std::int64_t now = UnixNs(options_.clock.Now());
  if (alert) {
    batch.NodeAlert = alert;
    const std::int64_t last = last_ship_at_.load();
    if (last != 0 && now - last < std::chrono::nanoseconds(kLivenessCadence).count()) {
      return false;
    }
    if (!throttle_log_.exchange(true)) {
      options_.logger.Warn(
          "metricstream: node is cut off from its cluster — throttling the metric stream to a "
          "liveness cadence",
          {{"interval", "20s"}, {"alert", alert->Title}});
    }
  } else if (throttle_log_.exchange(false)) {
    options_.logger.Info("metricstream: node reconnected — metric stream back to full rate");
  }
  last_ship_at_ = now;
  return true;
}

void Sender::Broadcast(const Context& ctx, MetricBatchPayload batch) {
  if (!Admit(batch)) return;
  std::string json = EncodeBatch(batch);
  bool gzipped = false;
  if (!gzip_disabled_.load()) {
    auto [compressed, ok] = bridge::Gzip(json);
    if (ok) {
      json = std::move(compressed);
      gzipped = true;
    }
  }
  auto body = std::make_shared<const std::string>(std::move(json));

  std::string intra;
  std::string bridge_secret;
  BridgeMode mode;
  std::vector<std::string> seeds;
  {
    std::shared_lock lock(mu_);
    intra = intra_secret_;
    bridge_secret = bridge_secret_;
    mode = bridge_mode_;
    seeds = hub_seeds_;
  }
  if (!intra.empty() && options_.list_peers) {
    auto peers = options_.list_peers(ctx);
    if (!peers) {
      options_.logger.Debug("metricstream: list peers failed", {{"error", peers.error()}});
    } else {
      for (const auto& url : *peers) Start(MetricsURL(url), intra, body, gzipped);
    }
  }
  if (!bridge_secret.empty() && (mode == BridgeMode::kPush || mode == BridgeMode::kBoth)) {
    for (const auto& url : seeds) Start(MetricsURL(url), bridge_secret, body, gzipped);
  }
}

void Sender::Start(std::string url, std::string secret, std::shared_ptr<const std::string> body,
                   bool gzipped) {
  if (closing_.load()) return;
  // A peer that hangs holds a post for its whole limit; past the cap, targets miss this batch
  // rather than threads piling up behind it.
  if (in_flight_.fetch_add(1) >= options_.max_in_flight) {
    in_flight_.fetch_sub(1);
    return;
  }
  posts_.Go([this, url = std::move(url), secret = std::move(secret), body = std::move(body),
             gzipped] {
    struct Done {
      std::atomic<std::size_t>& n;
      ~Done() { n.fetch_sub(1); }
    } done{in_flight_};
    const std::int64_t ts = UnixNs(options_.clock.Now());
    Post post{.url = url,
              .headers = {{"Content-Type", "application/json"},
                          {std::string(bridge::kTimestampHeader), std::to_string(ts)},
                          {std::string(bridge::kSignatureHeader),
                           bridge::Sign(secret, ts, options_.cluster_id, *body)},
                          {std::string(bridge::kClusterIDHeader), options_.cluster_id},
                          {std::string(bridge::kNodeIDHeader), options_.node_id}},
              .body = body};
    if (gzipped) post.headers.emplace_back("Content-Encoding", "gzip");
    auto reply = options_.post(post, kPostLimit, [this] { return closing_.load(); });
    if (!reply) return;
    if (gzipped && reply->status == 400 && !gzip_disabled_.exchange(true)) {
      options_.logger.Warn("metricstream: peer rejected gzip; falling back to uncompressed bodies");
    }
    if (reply->status >= 200 && reply->status < 300) return;
    const std::int64_t now = UnixNs(options_.clock.Now());
    std::int64_t last = last_err_log_.load();
    if (now - last <= std::chrono::nanoseconds(kRejectionLogEvery).count() ||
        !last_err_log_.compare_exchange_strong(last, now)) {
      return;
    }
    std::string_view text(reply->body);
    text = text.substr(0, kRejectionBodyBytes);
    options_.logger.Warn("metricstream: peer rejected metric post",
                         {{"url", url}, {"status", reply->status}, {"body", strings::Trim(text)}});
  });
}

}  // namespace keldra::cluster::metricstream
