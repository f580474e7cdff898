#pragma once

#include <span>

#include "module/entry.h"
#include "platform/settings/row.h"

// Collection: the snapshot of all metric kinds at once, the loop that collects and stores it,
// what runs after every cycle (the live stream, this machine's batch to the cluster, the
// retention that is due) and the rules of when the loop starts.
namespace keldra::app::collectionloop {

// How many days of metric history are kept (METRICS_RETENTION_DAYS).
struct Settings {
  int retention_days = 0;
};
std::span<const platform::settings::Setting> SettingRows();

// Its place in the module list. It provides the snapshot service (collection::Service), the loop
// (collection::HistoricalMetricsService), when it starts (collection::Starter) and the retention
// (retention::Service); it finds the kinds, the host registry, the broker, the refresh tokens,
// the root's collection::Intervals and every subsystem's tables whose rows belong to a host
// (cluster::hosts::HostOwnedTable, contributed) before it and, once the server runs, the cluster
// node's collection::BatchSender.
module::Entry ModuleEntry();

}  // namespace keldra::app::collectionloop
