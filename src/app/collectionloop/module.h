#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection/starter.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "module/module.h"
#include "platform/settings/row.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::stream {
class Broker;
}  // namespace keldra::platform::stream
namespace keldra::metrics::registry {
class Kinds;
}  // namespace keldra::metrics::registry
namespace keldra::auth::users {
class RefreshTokenRepository;
}  // namespace keldra::auth::users
namespace keldra::cluster::hosts {
struct Host;
class Service;
}  // namespace keldra::cluster::hosts
namespace keldra::collection {
struct Snapshot;
class Service;
class SnapshotService;
class HistoricalMetricsService;
class MetricsLoop;
class AfterCollect;
}  // namespace keldra::collection
namespace keldra::app::retention {
class Service;
}  // namespace keldra::app::retention

// Collection: the snapshot of all metric kinds at once, the loop that collects and stores it,
// what runs after every cycle (the live stream, this machine's batch to the cluster, the
// retention that is due) and the rules of when the loop starts.
namespace keldra::app::collectionloop {

// Sends this machine's batch to the cluster after a collection.
using SendBatch = std::function<void(const cluster::hosts::Host&, const collection::Snapshot&,
                                     const nlohmann::ordered_json& payload)>;

struct Deps {
  log::Logger logger;
  db::Database& db;
  metrics::registry::Kinds& kinds;
  cluster::hosts::Service& hosts;
  platform::stream::Broker& broker;
  // Expired sessions go with the retention.
  auth::users::RefreshTokenRepository& refresh_tokens;
  SendBatch send_batch;
  // The application context: the work that collection starts ends when it is cancelled.
  Context app_ctx = Context::Background();
  // Days of metric history to keep; the default of 30 when not positive.
  int retention_days = 0;
  // How long the current-metrics endpoint serves the latest snapshot again; the collection's
  // default when not positive.
  std::chrono::nanoseconds fresh_window{0};
  collection::Intervals intervals{};
  // The tables whose rows of hosts that no longer exist retention sweeps.
  std::vector<std::string> host_owned;
};

// How many days of metric history are kept (METRICS_RETENTION_DAYS).
struct Settings {
  int retention_days = 0;
};
std::span<const platform::settings::Setting> SettingRows();

class Module : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  collection::Service& Snapshots();
  collection::HistoricalMetricsService& Loop();
  retention::Service& Retention() { return *retention_; }
  // When the loop starts (collection::Starter): now, once the first account exists, or after
  // an activation of the consensus layer.
  collection::Starter& Starter() { return *starter_; }

  // This machine's snapshot, each kind's endpoints and the log lines.
  module::Routes Routes() override;

 private:
  log::Logger logger_;
  metrics::registry::Kinds& kinds_;
  cluster::hosts::Service& hosts_;
  std::unique_ptr<retention::Service> retention_;
  std::unique_ptr<collection::SnapshotService> snapshots_;
  std::unique_ptr<collection::AfterCollect> after_collect_;
  std::unique_ptr<collection::MetricsLoop> loop_;
  std::unique_ptr<collection::Starter> starter_;
};

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list. It provides itself (collectionloop::Module), the snapshot
// service (collection::Service), the loop (collection::HistoricalMetricsService) and when it
// starts (collection::Starter); it finds the kinds, the host registry, the broker, the refresh
// tokens and the root's collection::Intervals and cluster::hosts::HostOwnedList before it and,
// once the server runs, the cluster node's collection::BatchSender.
module::Entry ModuleEntry();

}  // namespace keldra::app::collectionloop
