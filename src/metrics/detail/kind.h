#pragma once

#include "metrics/kind/descriptor.h"

namespace keldra::metrics::detail {

// The metric details: one document per host and kind (host_metric_details), written by the
// kinds that keep one. Only a table: each kind reads and writes it through a store of its own.
kind::Descriptor Kind();

}  // namespace keldra::metrics::detail
