#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cluster/hosts/repository.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "module/entry.h"
#include "module/schema.h"
#include "netbird/monitor/agents.h"
#include "netbird/monitor/poller.h"
#include "netbird/monitor/settings.h"
#include "netbird/probe/settings.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::cluster::hosts {
class Repository;
}  // namespace keldra::cluster::hosts
namespace keldra::metrics::detail {
class Store;
}  // namespace keldra::metrics::detail
namespace keldra::netbird {
class Distribution;
class PresenceGate;
class AgentFeed;
class AgentRuntime;
class MeshAgents;
class AgentStore;
class Poller;
class Prober;
class Store;
}  // namespace keldra::netbird
namespace keldra::netbird::probe {
class Runner;
class Store;
}  // namespace keldra::netbird::probe
namespace keldra::netbird::view {
class PeerChecker;
class Service;
}  // namespace keldra::netbird::view

namespace keldra::app::netbirdwatch {

struct Deps;

class Module final : public module::Module, public netbird::SnapshotNotices {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  netbird::Store& Store() { return *store_; }
  netbird::Poller& Poller() { return *poller_; }
  netbird::AgentFeed& Agents() { return *agent_feed_; }
  // The latest agent report of every machine.
  netbird::AgentStore& AgentReports() { return *agent_store_; }
  // Its Outgoing and IngestRemote are the "netbird_probes" member of the metric batch.
  netbird::probe::Runner& Probes() { return *probe_runner_; }
  netbird::view::Service& Views() { return *views_; }
  netbird::view::PeerChecker& PeerChecker() { return *peer_checker_; }
  // Which node of the cluster holds how fresh a NetBird snapshot, as their batches tell.
  netbird::Distribution& Presence() { return *presence_; }
  // When a batch carries the presence stamp.
  netbird::PresenceGate& PresenceGate() { return *presence_gate_; }

  // Called after every successful poll of a connector this node owns. Set before the tasks
  // start.
  void SetOnSnapshot(std::function<void()> hook) override { on_snapshot_ = std::move(hook); }

  module::Routes Routes() override;
  // The poller, the agent feed and the probes.
  std::vector<module::Task> Tasks();

 private:
  std::unique_ptr<netbird::Store> store_;
  std::unique_ptr<netbird::AgentStore> agent_store_;
  // The hosts' network details, whose interfaces the views match peers by.
  std::unique_ptr<metrics::detail::Store> details_;
  std::unique_ptr<netbird::Prober> prober_;
  std::unique_ptr<netbird::probe::Store> probe_store_;
  std::unique_ptr<netbird::probe::Runner> probe_runner_;
  std::unique_ptr<netbird::Poller> poller_;
  std::unique_ptr<netbird::AgentRuntime> agent_runtime_;
  std::unique_ptr<netbird::AgentFeed> agent_feed_;
  std::unique_ptr<netbird::Distribution> presence_;
  std::unique_ptr<netbird::PresenceGate> presence_gate_;
  std::unique_ptr<netbird::view::Service> views_;
  std::unique_ptr<netbird::view::PeerChecker> peer_checker_;
  std::function<void()> on_snapshot_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables whose rows belong to a host, and how they follow it.
std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables();

}  // namespace keldra::app::netbirdwatch
