#pragma once

#include <functional>
#include <memory>

#include "metrics/cpu/collector.h"
#include "metrics/cpu/entities.h"
#include "metrics/cpu/service.h"
#include "metrics/kind/descriptor.h"

namespace keldra::metrics::cpu {

// Makes the reader of the processors' temperatures that the collector uses.
using TemperatureSource = std::function<std::unique_ptr<TemperatureReader>(const kind::Deps&)>;

// The CPU kind: samples in cpu_metrics, GET /cpu and the snapshot's "cpu" member. Its collection
// is the start-up check that this machine can be read.
kind::Descriptor Kind(TemperatureSource temperatures);

// The snapshot's CPU part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// A sample as the CPU part delivers it.
std::shared_ptr<const kind::Sample> SnapshotSample(CPUMetric sample);

}  // namespace keldra::metrics::cpu
