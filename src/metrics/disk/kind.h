#pragma once

#include <memory>

#include "metrics/disk/entities.h"
#include "metrics/disk/repository.h"
#include "metrics/kind/descriptor.h"

namespace keldra::metrics::disk {

// The disk kind: samples in disk_metrics, GET /disk and the snapshot's "disk" member.
kind::Descriptor Kind();

// The snapshot's disk part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// A sample as the disk part delivers it.
std::shared_ptr<const kind::Sample> SnapshotSample(DiskMetric sample);

}  // namespace keldra::metrics::disk
