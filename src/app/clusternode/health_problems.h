#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cluster/hosts/node_alert.h"
#include "cluster/raft/storage_watch.h"
#include "cluster/raft/write_gate.h"
#include "lib/db/store_fault.h"
#include "platform/health/service.h"

namespace keldra::app::clusternode {

// What this node knows of itself that decides whether it can take writes.
struct NodeHealthFacts {
  // Its database's fault, while one stands (db::RecentStoreFault).
  std::optional<db::StoreFault> database;
  // The applier's error while it cannot store the entries the cluster committed.
  std::optional<std::string> apply_stalled;
  // Its membership and why its layer takes no writes.
  cluster::raft::MemberState member;
  bool layer_running = false;
  // The last activation of its layer that failed; empty once one succeeds.
  std::string start_error;
  // Its consensus files that cannot be written.
  std::optional<cluster::raft::StorageFault> storage;
  // What it learnt of its membership from the others: removed, or left out of the configuration.
  std::optional<cluster::hosts::NodeAlert> membership;
};

// The health answer's problems: each cause that keeps this node from taking writes (or from
// keeping the cluster's), its summary free of paths and addresses. None while it takes them.
std::vector<platform::health::Problem> HealthProblemsOf(const NodeHealthFacts& facts);

}  // namespace keldra::app::clusternode
