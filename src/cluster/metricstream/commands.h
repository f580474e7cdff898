#pragma once

#include <memory>

#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/command_types.h"
#include "lib/base/result.h"

namespace keldra::cluster::metricstream {

struct CommandsDeps {
  raft::ApplierEnv Env;
  // Takes each batch that reaches the log, with the cluster it came from (empty for this one);
  // without it MetricBatch has no applier.
  std::shared_ptr<Ingester> Sink;
  // The members the batches may carry besides the kinds'.
  BatchFormat Format;
};

// Registers MetricBatch: a batch that reaches the log is ingested like a posted one.
Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps);

}  // namespace keldra::cluster::metricstream

// The code of the metric stream's command.
namespace keldra::cluster::metricstream::command {

using cluster::raft::CommandCode;
inline constexpr CommandCode kMetricBatch{20, "MetricBatch"};

}  // namespace keldra::cluster::metricstream::command
