#pragma once

#include <memory>

#include "metrics/gpu/entities.h"
#include "metrics/gpu/repository.h"
#include "metrics/kind/descriptor.h"

namespace keldra::metrics::gpu {

// The GPU kind: samples in gpu_metrics, GET /gpu and the snapshot's "gpu" member, present (and
// stored) only while the sample lists a device.
kind::Descriptor Kind();

// The snapshot's GPU part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// A sample as the GPU part delivers it.
std::shared_ptr<const kind::Sample> SnapshotSample(GPUMetric sample);

}  // namespace keldra::metrics::gpu
