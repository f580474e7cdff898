/*
 * Connects the log's MetricBatch command to the sink: each payload is decoded with the configured
 * format and ingested under a time limit.
 */
#include "cluster/metricstream/commands.h"

#include "cluster/metricstream/batch.h"

namespace keldra::cluster::metricstream {

Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  if (!deps.Sink) return Ok();
  // The applier keeps its own copies, sharing ownership of the sink, so deps need not outlive
  // registration.
  return registry.Register(
      command::kMetricBatch,
      [env = deps.Env, sink = deps.Sink, format = deps.Format](std::uint64_t,
                                                               const raft::Command& cmd) -> Status {
        auto [ctx, cancel] = WithTimeout(Context::Background(), raft::kApplyBudget);
        auto batch = format.Decode(cmd.Payload);
        if (!batch) return Fail(batch.error());
        return sink->Ingest(ctx, std::move(*batch), raft::RemoteOrigin(env, cmd));
      });
}

}  // namespace keldra::cluster::metricstream
