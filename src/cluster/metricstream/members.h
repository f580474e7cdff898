#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/hosts/entities.h"
#include "cluster/metricstream/batch.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"

// What a subsystem other than the cluster carries in the metric batches, declared by the
// subsystem itself, as a metric kind declares its member: the members, how this node's own batch
// gets them, and what the node a batch reaches does with them. The cluster node gathers the
// declarations; the stream names none of them.
namespace keldra::cluster::metricstream {

// A batch that reached this node, as a subsystem's members are handed over with it.
struct Arrival {
  const MetricBatchPayload& batch;
  // The cluster it came from: this node's own, or another one's across the bridge.
  std::string_view cluster;
  bool own_cluster = true;
  // The host it is about among this node's rows; 0 when it names none that batches may write
  // (an unknown machine, or this one).
  hosts::HostID host = 0;
};

struct MemberSet {
  // The subsystem, as logs name it.
  std::string name;
  std::vector<BatchMember> members;
  // Adds the members to the batch this machine is about to send; empty for a subsystem that
  // sends batches of its own (the backup server's poller writes its member into those).
  std::function<void(const Context& ctx, Clock::TimePoint now, MetricBatchPayload& batch)> fill;
  // Takes the members of every batch that arrives, whatever became of the rest of it (the host
  // unknown, a store failing); empty when this node keeps nothing of them.
  std::function<void(const Context& ctx, const Arrival& arrival)> take;
};

// How batches carrying the members of `sets` are written and read.
BatchFormat FormatOf(std::span<const MemberSet> sets);

}  // namespace keldra::cluster::metricstream
