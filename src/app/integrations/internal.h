#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/metricstream/batch.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/control/catalog.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/polling.h"
#include "lib/base/clock.h"
#include "lib/log/logger.h"
#include "module/entry.h"
#include "module/schema.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::stream {
class Broker;
}  // namespace keldra::platform::stream
namespace keldra::cluster::hosts {
class Repository;
}  // namespace keldra::cluster::hosts
namespace keldra::cluster::raft {
class Service;
class Replicator;
}  // namespace keldra::cluster::raft
namespace keldra::connectors::registry {
class Repository;
class Cipher;
class Detector;
class Service;
class RaftReplicator;
}  // namespace keldra::connectors::registry
namespace keldra::connectors::proxmox {
class Prober;
class Poller;
class SampleStore;
}  // namespace keldra::connectors::proxmox
namespace keldra::connectors::pbs {
class Prober;
class Poller;
}  // namespace keldra::connectors::pbs
namespace keldra::connectors::wallpaper {
class Client;
class ClientSearcher;
class Service;
}  // namespace keldra::connectors::wallpaper
namespace keldra::metrics::detail {
class Store;
}  // namespace keldra::metrics::detail
namespace keldra::app::connectorsraft {
class Replicator;
}  // namespace keldra::app::connectorsraft

namespace keldra::app::integrations {

// A connector poller's batch, as JSON, for the cluster's metric stream.
using Broadcast =
    std::function<void(const Context&, cluster::metricstream::MetricBatchPayload batch)>;

struct Deps;

class Module final : public module::Module, public connectors::registry::Polling {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  connectors::registry::Repository& Repo() { return *repo_; }
  connectors::registry::Cipher& Cipher() { return *cipher_; }
  connectors::registry::Service& Service() { return *service_; }
  // The connector rows' replicated writes (writing nothing while the cluster layer is off).
  connectors::registry::RaftReplicator& Replicator();
  connectors::proxmox::Poller& Proxmox() { return *proxmox_poller_; }
  connectors::pbs::Poller& PBS() { return *pbs_poller_; }
  connectors::wallpaper::Service& Wallpaper() { return *wallpaper_service_; }
  // Which node polls a connector: without a cluster this one; in a cluster the pinned node when
  // it is this one, else the leader, else the first member by id.
  connectors::registry::PollerView PollerView() const override;
  // True when this node polls the connector.
  bool Owns(const connectors::registry::Connector& c) const override;
  // Wakes the Proxmox VE and Backup Server pollers.
  void TriggerSync() override;
  // Whether a cluster node is alive: this node always; another while its metric batches keep
  // arriving.
  cluster::raft::control::MachinesAtURL Machines() const;
  bool NodeAlive(std::string_view node_id) const;
  // When another cluster node's metric batches last refreshed its host row here, if ever.
  std::optional<std::chrono::system_clock::time_point> NodeSeenAt(std::string_view node_id) const;
  // The status of each Proxmox VE, Backup Server and NetBird connector this node polls, for the
  // other nodes, which see only their own copy of the row otherwise.
  std::vector<connectors::registry::StatusReport> ConnectorStatusReports(const Context& ctx);
  // Keeps unchanged reports out of most batches.
  connectors::registry::StatusGate& StatusGate() { return status_gate_; }
  // Another node's reports, written into this node's own rows of the connectors it does not
  // poll itself.
  void ApplyConnectorStatus(const Context& ctx,
                            const std::vector<connectors::registry::StatusReport>& reports);
  // The connector table as the consensus layer's appliers write it, its rows stamped by
  // `command_clock`; one store per clock, kept as long as the module, since a replaced state
  // machine may still be finishing an entry with the previous one.
  connectors::registry::Repository* ApplierStore(const Clock& command_clock);
  // The connector commands; their appliers unlink machine rows through `hosts` (the machine
  // registry as the appliers write it, for a command clock).
  cluster::raft::CommandSet Commands(
      std::function<cluster::hosts::Repository&(const Clock& command_clock)> hosts);
  // The same through the machine registry found when it was built from the list.
  cluster::raft::CommandSet Commands();

  module::Routes Routes() override;
  // The pollers (and the hypervisor attached at start).
  std::vector<module::Task> Tasks();

 private:
  log::Logger logger_;
  db::Database& db_;
  cluster::raft::Service& raft_;
  std::function<std::string()> node_name_;
  bool attach_at_start_;
  std::unique_ptr<connectors::registry::Repository> repo_;
  // The connector service's and the poller's replicated writes.
  std::unique_ptr<connectorsraft::Replicator> replicator_;
  module::PerClock<connectors::registry::Repository> applier_stores_;
  std::unique_ptr<connectors::registry::Cipher> cipher_;
  std::unique_ptr<connectors::registry::Detector> detector_;
  std::unique_ptr<connectors::proxmox::Prober> proxmox_prober_;
  std::unique_ptr<connectors::pbs::Prober> pbs_prober_;
  std::unique_ptr<connectors::wallpaper::Client> pexels_client_;
  std::unique_ptr<connectors::wallpaper::ClientSearcher> pexels_searcher_;
  std::unique_ptr<connectors::wallpaper::Service> wallpaper_service_;
  std::unique_ptr<metrics::detail::Store> pbs_details_;
  std::unique_ptr<connectors::registry::Service> service_;
  std::unique_ptr<connectors::proxmox::SampleStore> proxmox_samples_;
  // Declared after everything they use, so that their loops stop before they go.
  std::unique_ptr<connectors::proxmox::Poller> proxmox_poller_;
  std::unique_ptr<connectors::pbs::Poller> pbs_poller_;
  connectors::registry::StatusGate status_gate_;
  std::jthread auto_connect_;
  // Set when built from the list: the machine registry as the appliers write it.
  std::function<cluster::hosts::Repository&(const Clock&)> applier_hosts_;

  friend std::unique_ptr<module::Module> BuildListed(const module::Basics& b);
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables that a database switch carries into the new database, parents first.
std::vector<module::CarriedTable> CarriedTables();

}  // namespace keldra::app::integrations
