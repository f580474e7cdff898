#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "connectors/pbs/client.h"
#include "connectors/pbs/detail.h"
#include "connectors/proxmox/host_rows.h"
#include "connectors/proxmox/polling.h"
#include "connectors/proxmox/samples.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"
#include "metrics/detail/store.h"

namespace keldra::connectors::pbs {

// The member of a metric batch that carries a backup server's detail, in the batches of its own
// host row, to the cluster's other nodes.
inline constexpr std::string_view kBatchMember = "pbs";

struct PollerDeps {
  log::Logger logger;
  registry::Repository& connectors;
  const registry::Cipher& cipher;
  cluster::hosts::Repository& hosts;
  proxmox::HostReplicator* raft = nullptr;  // standalone when null or off
  // Ownership while the cluster layer is on: the owner rule, else only the leader polls.
  std::function<bool(const registry::Connector&)> owns;
  std::function<bool()> is_leader;
  // Whether this node has applied the replicated log it knows of; caught up when empty.
  std::function<bool()> caught_up;
  proxmox::SampleStore* samples = nullptr;  // no samples stored when null
  std::function<void(std::string)> publish;
  proxmox::BatchSink broadcast;
  metrics::detail::Store* details = nullptr;  // no backup detail kept when null
  const Clock* clock = nullptr;               // the system clock when null
  std::chrono::nanoseconds tick = std::chrono::seconds(10);
};

// Keeps every Proxmox Backup Server connector this node polls as one host row with samples and
// its backup detail, and records each connector's status. One per process.
class Poller {
 public:
  explicit Poller(PollerDeps deps);
  ~Poller();  // stops the loop
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Runs the loop on a thread of its own until Stop or destruction; the first cycle comes after
  // one tick or on the first sync request.
  void Start();
  void Stop();
  // Asks for a cycle now; a request already waiting absorbs it. Never blocks.
  void TriggerSync();
  // One cycle, as the loop runs it (tests call it directly).
  void RunOnce(const Context& ctx);

  // The stored backup detail of a host; db::kErrRecordNotFound when there is none.
  Result<Status> Snapshot(const Context& ctx, std::uint64_t host_id);
  // Keeps the detail another node sent for one of this node's hosts.
  void IngestRemoteSnapshot(const Context& ctx, std::uint64_t host_id, std::string_view raw);

 private:
  void SyncConnector(const Context& ctx, const registry::Connector& c);
  Result<std::pair<std::string, std::string>> GuestTopology(const Context& ctx,
                                                            const std::string& key,
                                                            const std::string& ipv4);
  Status RefreshDetail(const Context& ctx, const Client& client, const std::string& node,
                       std::uint64_t host_id);
  void Store(const Context& ctx, std::uint64_t host_id, Status detail);
  void SubmitMetrics(const Context& ctx, const cluster::hosts::Host& row, const proxmox::Samples& s,
                     const Status& detail);

  PollerDeps deps_;
  const Clock& clock_;
  proxmox::ConnectorPolling polling_;
  proxmox::HostRows rows_;

  TickLoop loop_;
};

// The row name of a backup server: its node name, else the endpoint's host without the port,
// else "pbs".
std::string HostName(std::string_view node, std::string_view endpoint);

}  // namespace keldra::connectors::pbs
