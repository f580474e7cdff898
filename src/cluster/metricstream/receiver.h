#pragma once

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/sink.h"
#include "lib/base/clock.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::cluster::metricstream {

// The largest body taken as sent (a batch is a few kilobytes compressed; a large container
// inventory a few hundred), checked before the signature, and the most it may inflate to.
inline constexpr std::size_t kMaxRawBatch = 1u << 20;
inline constexpr std::size_t kMaxInflatedBatch = 16u << 20;

struct ReceiverOptions {
  log::Logger logger;
  Ingester& ingest;
  std::string cluster_id;
  std::string intra_secret;
  // Empty: batches from other clusters are refused.
  std::string bridge_secret;
  const Clock& clock = SystemClock();
  // The members the batches may carry besides the kinds'.
  BatchFormat format;
  // Whether the node a batch of this cluster names as its sender is still a member; absent:
  // every node is.
  std::function<bool(std::string_view node)> member;
};

// POST /api/v1/cluster/metrics: checks the signature over the body as sent and, for a batch of
// this cluster, that its sender is still a member; then inflates, decodes and hands the batch to
// the sink. The signature and the membership are the only checks of the route.
class Receiver {
 public:
  explicit Receiver(ReceiverOptions options);

  void SetBridgeSecret(std::string secret);
  // An empty secret is ignored.
  void SetIntraSecret(std::string secret);

  void Handle(http::Request& req, http::Response& res);

 private:
  ReceiverOptions options_;
  mutable std::shared_mutex mu_;
  std::string intra_secret_;
  std::string bridge_secret_;
};

}  // namespace keldra::cluster::metricstream
