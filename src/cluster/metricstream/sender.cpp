#include "cluster/metricstream/sender.h"

#include <mutex>

#include "cluster/bridge/signing.h"
#include "cluster/bridge/uplink.h"
#include "cluster/metricstream/receiver.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::metricstream {

using namespace std::chrono_literals;

namespace {

constexpr auto kPostLimit = 4s;
// An isolated node still tells its cluster it is alive, at this cadence, and no faster.
constexpr auto kLivenessCadence = 20s;
// A target that keeps failing is named in the log once per this period.
constexpr auto kFailureLogEvery = 30s;
constexpr std::size_t kRejectionBodyBytes = 256;

// The "code" of a JSON refusal; empty when the answer has none.
std::string CodeOf(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("code");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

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
                          .trust_pem = post.trust_pem,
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
  if (alert) batch.NodeAlert = alert;
  // Only a node cut off from its cluster slows down; any other alert rides along at full rate.
  if (alert && alert->Kind == hosts::kAlertIsolated) {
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
  std::string json = options_.format.Encode(batch);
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
  // Every target of this batch; a target no longer among them (a node that moved or left, a
  // seed replaced) goes from the deliveries. Unknown when the peers could not be listed. The
  // targets are settled before any post starts, so that a quick answer from a new target is
  // not taken for one from a target that went.
  std::set<std::string> targets;
  std::vector<std::pair<std::string, const std::string*>> posts;
  bool all_known = true;
  if (!intra.empty() && options_.list_peers) {
    auto peers = options_.list_peers(ctx);
    if (!peers) {
      // The catalog is in this node's database, which may be what is down: the peers of the
      // last reading still hear from it, and with them the alert that says so.
      all_known = false;
      options_.logger.Debug("metricstream: list peers failed", {{"error", peers.error()}});
      std::lock_guard lock(peers_mu_);
      peers = last_peers_;
    } else {
      std::lock_guard lock(peers_mu_);
      last_peers_ = *peers;
    }
    for (const auto& url : *peers) {
      targets.insert(MetricsURL(url));
      posts.emplace_back(MetricsURL(url), &intra);
    }
  }
  if (!bridge_secret.empty() && (mode == BridgeMode::kPush || mode == BridgeMode::kBoth)) {
    for (const auto& url : seeds) {
      targets.insert(MetricsURL(url));
      posts.emplace_back(MetricsURL(url), &bridge_secret);
    }
  }
  if (all_known) ForgetAllBut(std::move(targets));
  const auto now = options_.clock.Now();
  for (auto& [url, secret] : posts) {
    if (!Paused(url, now)) Start(std::move(url), *secret, body, gzipped);
  }
}

void Sender::ForgetAllBut(std::set<std::string> targets) {
  std::lock_guard lock(deliveries_mu_);
  std::erase_if(deliveries_, [&](const auto& d) { return !targets.contains(d.first); });
  std::erase_if(logged_at_, [&](const auto& d) { return !targets.contains(d.first); });
  std::erase_if(refused_until_, [&](const auto& d) { return !targets.contains(d.first); });
  targets_ = std::move(targets);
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
    std::string signature = bridge::Sign(secret, ts, options_.cluster_id, *body);
    Post post{.url = url,
              .headers = {{"Content-Type", "application/json"},
                          {std::string(bridge::kTimestampHeader), std::to_string(ts)},
                          {std::string(bridge::kClusterIDHeader), options_.cluster_id},
                          {std::string(bridge::kNodeIDHeader), options_.node_id}},
              .body = body};
    if (options_.node_key) {
      post.headers.emplace_back(bridge::kNodeSignatureHeader,
                                options_.node_key->Sign(options_.node_id, signature));
    }
    post.headers.emplace_back(bridge::kSignatureHeader, std::move(signature));
    if (gzipped) post.headers.emplace_back("Content-Encoding", "gzip");
    if (options_.trust) post.trust_pem = options_.trust(url);
    auto reply = options_.post(post, kPostLimit, [this] { return closing_.load(); });
    // A post cut short by shut-down says nothing about the peer.
    if (closing_.load()) return;
    if (!reply) return Record(url, reply.error().Message());
    if (gzipped && reply->status == 400 && !gzip_disabled_.exchange(true)) {
      options_.logger.Warn("metricstream: peer rejected gzip; falling back to uncompressed bodies");
    }
    if (reply->status >= 200 && reply->status < 300) return Record(url, "");
    std::string_view text(reply->body);
    text = strings::Trim(text.substr(0, kRejectionBodyBytes));
    if (reply->status == 403 && CodeOf(reply->body) == kCodeNotAMember) {
      return NotAMember(url, text);
    }
    Record(url, fmt::format("status {}{}{}", reply->status, text.empty() ? "" : ": ", text));
  });
}

void Sender::NotAMember(const std::string& url, std::string_view answer) {
  const auto now = options_.clock.Now();
  {
    std::lock_guard lock(deliveries_mu_);
    refused_until_[url] = now + kNotMemberPause;
  }
  const std::string failure = fmt::format("status 403: {}", answer);
  Record(url, failure, true);
  if (!told_not_member_.exchange(true)) {
    options_.logger.Warn(
        "metricstream: a peer says this node is not a member of its cluster; no metric batches "
        "go to the peers that say so (each is asked again every 5 minutes, without a log line)",
        {{"peer", url}, {"answer", std::string(answer)}});
  }
}

bool Sender::Paused(const std::string& url, Clock::TimePoint now) {
  std::lock_guard lock(deliveries_mu_);
  auto it = refused_until_.find(url);
  if (it == refused_until_.end()) return false;
  if (now < it->second) return true;
  refused_until_.erase(it);
  return false;
}

void Sender::Record(const std::string& url, const std::string& failure, bool quiet) {
  const auto now = options_.clock.Now();
  bool log = false;
  std::uint64_t failing = 0;
  {
    std::lock_guard lock(deliveries_mu_);
    // A post that ended after its target went keeps it out of the list.
    if (targets_ && !targets_->contains(url)) return;
    Delivery& d = deliveries_[url];
    d.url = url;
    if (failure.empty()) {
      told_not_member_ = false;
      ++d.delivered;
      d.failing_since_ok = 0;
      d.last_delivered = now;
      return;
    }
    ++d.failed;
    failing = ++d.failing_since_ok;
    d.last_failed = now;
    d.last_error = failure;
    auto& logged = logged_at_[url];
    if (!quiet && (logged == Clock::TimePoint{} || now - logged >= kFailureLogEvery)) {
      logged = now;
      log = true;
    }
  }
  if (log) {
    options_.logger.Warn("metricstream: metric post to peer failed",
                         {{"peer", url}, {"error", failure}, {"failures_in_a_row", failing}});
  }
}

std::vector<Delivery> Sender::Deliveries() const {
  std::lock_guard lock(deliveries_mu_);
  std::vector<Delivery> out;
  out.reserve(deliveries_.size());
  for (const auto& [url, d] : deliveries_) out.push_back(d);
  return out;
}

nlohmann::ordered_json ToJson(const Delivery& d) {
  nlohmann::ordered_json j;
  j["url"] = d.url;
  j["healthy"] = d.delivered > 0 && d.failing_since_ok == 0;
  j["delivered"] = d.delivered;
  j["failed"] = d.failed;
  j["failing_since_delivery"] = d.failing_since_ok;
  if (d.last_delivered != Clock::TimePoint{}) j["last_delivered"] = FormatRFC3339(d.last_delivered);
  if (d.last_failed != Clock::TimePoint{}) j["last_failed"] = FormatRFC3339(d.last_failed);
  if (!d.last_error.empty()) j["last_error"] = d.last_error;
  return j;
}

}  // namespace keldra::cluster::metricstream
