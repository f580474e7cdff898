#pragma once

#include <memory>

#include "metrics/kind/descriptor.h"
#include "metrics/network/entities.h"
#include "metrics/network/repository.h"

namespace keldra::metrics::network {

// The network kind: samples in network_metrics, GET /network and the snapshot's "network"
// member.
kind::Descriptor Kind();

// The snapshot's network part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// A sample as the network part delivers it.
std::shared_ptr<const kind::Sample> SnapshotSample(NetworkMetric sample);

}  // namespace keldra::metrics::network
