#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "metrics/docker/entities.h"
#include "metrics/docker/service.h"
#include "metrics/kind/descriptor.h"

namespace keldra::metrics::docker {

// The containers: inventories in docker_metrics and docker_container_entities, GET /docker and
// the applications endpoints, and the snapshot's "docker" and "applications" members.
kind::Descriptor Kind();

// What a snapshot carries of this machine's containers: the inventory and the applications
// built from it, already in their wire form (a JSON array).
struct SnapshotContainers {
  DockerMetric Inventory;
  nlohmann::ordered_json Applications = nlohmann::ordered_json::array();
};

// The snapshot's container part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// Containers as the container part delivers them.
std::shared_ptr<const kind::Sample> SnapshotSample(SnapshotContainers containers);

}  // namespace keldra::metrics::docker
