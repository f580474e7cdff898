#pragma once

#include <memory>

#include "metrics/cpu/collector.h"
#include "metrics/kind/descriptor.h"
#include "metrics/sensors/entities.h"
#include "metrics/sensors/service.h"

namespace keldra::metrics::sensors {

// The temperature sensors: GET /sensors, and each host's newest reading as a metric detail. They
// are collected with every snapshot but are not part of its payload; a reading without sensors
// is not stored.
kind::Descriptor Kind();

// The CPU collector's view of this machine's sensors: the process's reader, so that both kinds
// share one cached reading and one bound on a slow sensor source.
std::unique_ptr<cpu::TemperatureReader> NewCPUTemperatures(const kind::Deps& deps);

// The snapshot's sensor part over the service, which must outlive it.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service);
// A reading as the sensor part delivers it.
std::shared_ptr<const kind::Sample> SnapshotSample(TemperatureMetric reading);

}  // namespace keldra::metrics::sensors
