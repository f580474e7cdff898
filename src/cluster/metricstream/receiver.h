#pragma once

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/node_key.h"
#include "lib/base/clock.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::cluster::metricstream {

// The largest body taken as sent (a batch is a few kilobytes compressed; a large container
// inventory a few hundred), checked before the signature, and the most it may inflate to.
inline constexpr std::size_t kMaxRawBatch = 1u << 20;
inline constexpr std::size_t kMaxInflatedBatch = 16u << 20;
// The code of the refusal of a batch that does not come from the member it names; a sender told
// so stops sending to that receiver for a while.
inline constexpr std::string_view kCodeNotAMember = "not_a_member";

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
  // Whether the node a batch of this cluster names as its sender is still a member, and the key
  // it signs with; absent: every node is, and none has a key.
  std::function<raft::SenderStanding(std::string_view node)> standing;
};

// POST /api/v1/cluster/metrics: checks the signature over the body as sent and, for a batch of
// this cluster, that it names its sender, that the sender is still a member and that the
// sender's own key signed it; then inflates, decodes and hands the batch to the sink. The
// signatures and the membership are the only checks of the route.
class Receiver {
 public:
  explicit Receiver(ReceiverOptions options);

  void SetBridgeSecret(std::string secret);
  // An empty secret is ignored.
  void SetIntraSecret(std::string secret);

  void Handle(http::Request& req, http::Response& res);

 private:
  // Why a batch of this cluster does not come from the member it names; empty when it does.
  std::string RefuseSender(const http::Request& req) const;

  ReceiverOptions options_;
  mutable std::shared_mutex mu_;
  std::string intra_secret_;
  std::string bridge_secret_;
};

}  // namespace keldra::cluster::metricstream
