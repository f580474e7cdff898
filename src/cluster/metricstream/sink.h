#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/members.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "metrics/kind/descriptor.h"

namespace keldra::cluster::metricstream {

// Takes one batch that arrived from another node; `origin` is the cluster it came from, empty
// for this node's own cluster.
class Ingester {
 public:
  virtual ~Ingester() = default;
  virtual Status Ingest(const Context& ctx, MetricBatchPayload batch, std::string origin) = 0;
};

// What the sink is built from. The repository, the alert store, the kinds' stores and the
// subsystems that take members must outlive it.
struct SinkDeps {
  log::Logger logger;
  hosts::Repository& hosts;
  // How each kind stores a received sample, by batch member.
  std::vector<std::pair<std::string, metrics::kind::Relay>> samples;
  // The live stream; nothing is published when empty.
  std::function<void(std::shared_ptr<const std::string>)> publish;
  std::string local_cluster;
  // Samples are stored at most once per interval and host; every batch when not positive.
  std::chrono::nanoseconds persist_every{0};
  // Keeps the faults nodes report about themselves; none are kept when null.
  hosts::NodeAlertStore* alerts = nullptr;
  // The other subsystems' members and what takes them on this node.
  std::vector<MemberSet> members;
  const Clock& clock = SystemClock();
};

// Turns batches from other nodes into local state: finds the host's row, publishes the batch on
// the live stream, keeps the host's alert, dashboard URL and last-seen time current, stores the
// samples, and hands the other subsystems' members to their takers. Safe for concurrent use.
class MetricSink final : public Ingester {
 public:
  explicit MetricSink(SinkDeps deps);

  Status Ingest(const Context& ctx, MetricBatchPayload batch, std::string origin) override;

 private:
  struct Cached {
    std::shared_ptr<hosts::Host> host;
    Clock::TimePoint at;
  };
  struct Due {
    bool persist = false;
    bool seen = false;
  };

  Result<std::shared_ptr<hosts::Host>> ResolveHost(const Context& ctx,
                                                   const MetricBatchPayload& batch,
                                                   const std::string& origin);
  // A host row belongs to the cluster the batch came from.
  bool SameCluster(const hosts::Host& host, const std::string& origin) const;
  Due DueFor(hosts::HostID id);
  void Publish(hosts::HostID id, const MetricBatchPayload& batch) const;

  const SinkDeps deps_;
  std::mutex mu_;
  std::map<std::string, Cached, std::less<>> resolved_;
  std::map<hosts::HostID, Clock::TimePoint> last_persist_;
  std::map<hosts::HostID, Clock::TimePoint> last_seen_at_;
};

}  // namespace keldra::cluster::metricstream
