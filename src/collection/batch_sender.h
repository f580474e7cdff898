#pragma once

#include <nlohmann/json.hpp>

#include "cluster/hosts/entities.h"
#include "collection/snapshot.h"

namespace keldra::collection {

// Where this machine's batch goes after a collection: the cluster node, which sends it to the
// other nodes while a cluster runs and drops it otherwise.
class BatchSender {
 public:
  virtual ~BatchSender() = default;
  virtual void SendLocalBatch(const cluster::hosts::Host& host, const Snapshot& snapshot,
                              const nlohmann::ordered_json& payload) = 0;
};

}  // namespace keldra::collection
