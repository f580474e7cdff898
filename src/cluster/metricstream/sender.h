#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/hosts/node_alert.h"
#include "cluster/metricstream/batch.h"
#include "cluster/raft/node_key.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"

namespace keldra::cluster::metricstream {

inline constexpr std::string_view kMetricsPath = "/api/v1/cluster/metrics";
// How long a target that said this node is not a member gets no batches.
inline constexpr std::chrono::minutes kNotMemberPause{5};

// Where batches go beyond this cluster: the bridge's remote seeds, signed with its secret.
struct BridgeSettings {
  bool Enabled = false;
  std::vector<std::string> RemoteSeeds;
  std::string SharedSecret;
  std::string Mode;
};

// The bridge modes a sender tells apart.
enum class BridgeMode { kPush, kReceive, kBoth };
// "push", "send" and "uplink" give kPush; "hub" and "receive" kReceive; anything else kBoth
// (after trimming and lower-casing).
BridgeMode NormalizeBridgeMode(std::string_view mode);

// The URL a batch is posted to at a node or seed: its base URL without trailing slashes, then
// the metrics path.
std::string MetricsURL(std::string_view base);

// One post as the sender makes it; a test or a benchmark swaps in its own.
struct Post {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;
  // The authorities an https target is verified against; empty: the system's store.
  std::string trust_pem;
};
struct PostReply {
  int status = 0;
  std::string body;
};
using PostFunc = std::function<Result<PostReply>(const Post& post, std::chrono::nanoseconds limit,
                                                 const std::function<bool()>& abandoned)>;
// The real one, over HTTP.
Result<PostReply> HTTPPost(const Post& post, std::chrono::nanoseconds limit,
                           const std::function<bool()>& abandoned);

struct SenderOptions {
  log::Logger logger;
  // This cluster's other nodes, by their base URLs (the peer catalog).
  std::function<Result<std::vector<std::string>>(const Context&)> list_peers;
  std::string cluster_id;
  std::string node_id;
  std::string intra_secret;
  // This node's own key, which signs its batches besides the secret; none: the secret alone.
  std::shared_ptr<const raft::NodeKey> node_key;
  BridgeSettings bridge;
  PostFunc post = HTTPPost;
  // The fault this node reports about itself in every batch; none when empty.
  std::function<std::optional<hosts::NodeAlert>()> node_alert;
  const Clock& clock = SystemClock();
  // Posts in flight at once; a batch that finds them all busy is not sent to the rest.
  std::size_t max_in_flight = 64;
  // What each target is verified against (the cluster's authorities); absent: the system's
  // store.
  std::function<std::string(std::string_view url)> trust;
  // The members the batches may carry besides the kinds'.
  BatchFormat format;
};

// How the posts to one target have gone, for the cluster status.
struct Delivery {
  std::string url;
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  // Failures since the last delivery.
  std::uint64_t failing_since_ok = 0;
  Clock::TimePoint last_delivered{};
  Clock::TimePoint last_failed{};
  std::string last_error;
};
nlohmann::ordered_json ToJson(const Delivery& d);

// Posts every batch, signed and (normally) compressed, to every other node of the cluster and,
// in push or both bridge mode with a bridge secret, to the bridge's seeds. Best effort: one
// attempt per target, no queue; the next batch replaces a lost one. A target that answers that
// this node is not a member of its cluster gets no batch for kNotMemberPause, then one again to
// see whether that still holds (a node that has just joined may post before a peer knows it);
// the first such answer is logged, the rest are not until a target takes a batch again.
class Sender {
 public:
  explicit Sender(SenderOptions options);
  // Ends posts still running and waits for them.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void SetBridge(const BridgeSettings& bridge);
  // An empty secret is ignored.
  void SetIntraSecret(std::string secret);

  // Starts one post per target and returns at once.
  void Broadcast(const Context& ctx, MetricBatchPayload batch);

  // Waits until the posts started so far have ended (tests, benchmarks, shut-down).
  void Wait();
  // True once a peer refused a compressed body; every later body goes plain.
  bool GzipDisabled() const { return gzip_disabled_.load(); }
  // Every target posted to so far, by URL.
  std::vector<Delivery> Deliveries() const;

 private:
  bool Admit(MetricBatchPayload& batch);
  // Counts the outcome of one post; a failure is logged, at most once per target and period,
  // unless `quiet`.
  void Record(const std::string& url, const std::string& failure, bool quiet = false);
  // A target that said this node is not a member: paused, and the first such answer logged.
  void NotAMember(const std::string& url, std::string_view answer);
  // Whether the target is paused after such an answer.
  bool Paused(const std::string& url, Clock::TimePoint now);
  // Drops the deliveries of every URL that is no target any more.
  void ForgetAllBut(std::set<std::string> targets);
  void Start(std::string url, std::string secret, std::shared_ptr<const std::string> body,
             bool gzipped);

  SenderOptions options_;
  mutable std::shared_mutex mu_;
  std::string intra_secret_;
  std::string bridge_secret_;
  BridgeMode bridge_mode_ = BridgeMode::kBoth;
  std::vector<std::string> hub_seeds_;
  std::atomic<bool> gzip_disabled_{false};
  mutable std::mutex deliveries_mu_;
  std::map<std::string, Delivery> deliveries_;
  std::map<std::string, Clock::TimePoint> logged_at_;
  // Targets that said this node is not a member, until when they are left alone.
  std::map<std::string, Clock::TimePoint> refused_until_;
  std::atomic<bool> told_not_member_{false};
  // The peers of the latest catalog reading that succeeded.
  std::mutex peers_mu_;
  std::vector<std::string> last_peers_;
  // The targets of the latest batch whose targets were all known; none before the first.
  std::optional<std::set<std::string>> targets_;
  std::atomic<std::int64_t> last_ship_at_{0};
  std::atomic<bool> throttle_log_{false};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> closing_{false};
  TaskGroup posts_{std::chrono::seconds(30)};  // last: its tasks use everything above
};

}  // namespace keldra::cluster::metricstream
