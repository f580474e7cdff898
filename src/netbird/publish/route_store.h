#pragma once

#include <memory>

#include "gateway/model/repository.h"
#include "netbird/publish/engine.h"

namespace keldra::cluster::raft {
class Replicator;
}  // namespace keldra::cluster::raft

namespace keldra::netbird::publish {

// The gateway's route table: reads from this node's repository; writes through the log while the
// cluster layer is on (asked at each write), straight to the repository otherwise. A null
// replicator means no cluster.
std::unique_ptr<RouteStore> NewRouteStore(gateway::Repository& repo,
                                          cluster::raft::Replicator* raft);

}  // namespace keldra::netbird::publish
