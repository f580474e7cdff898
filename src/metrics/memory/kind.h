#pragma once

#include <memory>

#include "metrics/kind/descriptor.h"
#include "metrics/memory/entities.h"
#include "metrics/memory/service.h"

namespace keldra::metrics::memory {

// The memory kind: samples in memory_metrics, GET /memory and the snapshot's "memory" member.
kind::Descriptor Kind();

// The snapshot's memory part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// A sample as the memory part delivers it.
std::shared_ptr<const kind::Sample> SnapshotSample(MemoryMetric sample);

}  // namespace keldra::metrics::memory
