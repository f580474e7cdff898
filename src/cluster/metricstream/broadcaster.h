#pragma once

#include "cluster/metricstream/batch.h"

namespace keldra::cluster::metricstream {

// Where a subsystem hands a batch of metrics it gathered for the cluster's other nodes: the
// cluster node, which sends it while a cluster runs and drops it otherwise.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void BroadcastMetricBatch(MetricBatchPayload batch) = 0;
};

}  // namespace keldra::cluster::metricstream
