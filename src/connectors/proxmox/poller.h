#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "connectors/proxmox/client.h"
#include "connectors/proxmox/host_rows.h"
#include "connectors/proxmox/polling.h"
#include "connectors/proxmox/samples.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/detector.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"

namespace keldra::connectors::proxmox {

struct PollerDeps {
  log::Logger logger;
  registry::Repository& connectors;
  const registry::Cipher& cipher;
  cluster::hosts::Repository& hosts;
  registry::Detector* detector = nullptr;  // no self-link when null
  HostReplicator* raft = nullptr;          // standalone when null or off
  // Ownership while the cluster layer is on: the owner rule, else only the leader polls.
  std::function<bool(const registry::Connector&)> owns;
  std::function<bool()> is_leader;
  // Whether this node has applied the replicated log it knows of; caught up when empty.
  std::function<bool()> caught_up;
  SampleStore* samples = nullptr;  // no samples stored when null
  // Live stream of the samples (one JSON message per machine and cycle); none when empty.
  std::function<void(std::string)> publish;
  // Hands a machine's samples to the other nodes; none when empty.
  BatchSink broadcast;
  const Clock* clock = nullptr;  // the system clock when null
  std::chrono::nanoseconds tick = std::chrono::seconds(10);
};

// Keeps the host registry in step with every Proxmox VE connector this node polls: hypervisor
// nodes and guests become host rows with parent links, machines no agent reports get samples,
// vanished machines are removed, and each connector's status is recorded. One per process.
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

  // One cycle and its self-link, as the loop runs them (tests call it directly).
  void RunOnce(const Context& ctx);

 private:
  struct NodeIdent {
    std::string mac, ip;
    Clock::TimePoint fetched_at;
  };
  struct GuestIdent {
    std::vector<std::string> macs;
    std::string ostype, uuid, ip;
    Clock::TimePoint fetched_at;
  };
  struct NetSample {
    std::uint64_t in = 0, out = 0;
    Clock::TimePoint at;
  };
  struct Found {
    std::optional<cluster::hosts::Host> primary, redundant;
  };
  using PBSRows = std::optional<std::map<std::string, cluster::hosts::Host>>;

  void Cycle(const Context& ctx);
  void SyncConnector(const Context& ctx, const registry::Connector& c);
  std::string SyncNode(const Context& ctx, const Client& client, const std::string& prefix,
                       const std::string& fallback_ip, const registry::Connector& c,
                       const Resource& node);
  void SyncGuest(const Context& ctx, const Client& client, const std::string& prefix,
                 const std::string& parent_mac, const PBSRows& pbs, const registry::Connector& c,
                 const Resource& guest);
  void PruneVanished(const Context& ctx, const std::string& prefix,
                     const std::set<std::string>& seen);
  void EvictStale(std::uint64_t id, const std::string& prefix, const std::set<std::string>& keys,
                  const std::set<std::string>& seen);
  void EvictDisconnected(const std::set<std::string>& kept_ids,
                         const std::set<std::string>& kept_prefixes);

  // Identity.
  std::pair<std::string, std::string> NodeIdentity(const Context& ctx, const Client& client,
                                                   std::uint64_t id, const std::string& node,
                                                   const std::string& external_id);
  GuestIdent GuestIdentity(const Context& ctx, const Client& client, std::uint64_t id,
                           const Resource& guest);
  std::string GuestRuntimeIPv4(const Context& ctx, const Client& client, const Resource& guest);
  Result<Found> FindExisting(const Context& ctx, const std::string& external_id,
                             const std::vector<std::string>& macs, const std::string& uuid,
                             const std::string& name);
  PBSRows PBSRowsByIP(const Context& ctx);
  bool PBSTwin(const Context& ctx, const std::string& external_id, const std::string& ip,
               const std::string& parent_mac, const PBSRows& pbs);
  void SelfLink(const Context& ctx);

  // Samples.
  void SubmitMetrics(const Context& ctx, const cluster::hosts::Host& row, const Samples& s);
  std::optional<std::vector<metrics::network::NetworkInterface>> NodeNetwork(
      const Context& ctx, const Client& client, const std::string& node);
  std::optional<std::vector<metrics::network::NetworkInterface>> GuestNetwork(
      const std::string& external_id, const Resource& guest);

  PollerDeps deps_;
  const Clock& clock_;
  ConnectorPolling polling_;
  HostRows rows_;

  TickLoop loop_;

  std::mutex mu_;  // the four caches
  std::map<std::string, NodeIdent> node_ident_;
  std::map<std::string, GuestIdent> guest_cfg_;
  std::map<std::string, NetSample> net_prev_;
  std::map<std::string, std::string> pbs_twin_ip_;
};

// Where a poller's samples go; each only when present.
struct SampleSinks {
  SampleStore* samples = nullptr;
  const std::function<void(std::string)>& publish;
  const BatchSink& broadcast;
};
// Stores a machine's samples, shows them on the live stream and hands them to the other nodes
// as a metric batch, which `extend` may add to.
void SubmitSamples(
    const Context& ctx, const SampleSinks& deps, const cluster::hosts::Host& row,
    Clock::TimePoint at, const Samples& s,
    const std::function<void(cluster::metricstream::MetricBatchPayload&)>& extend = {});

// The first IPv4 address of an endpoint's host, or empty for a name or an IPv6 address.
std::string EndpointIPv4(std::string_view endpoint);
// The interface that stands for a node: a gateway beats an address beats an Ethernet port; among
// equals the first listed.
std::string PickNodeMAC(const std::vector<NodeNetIface>& ifaces);
std::string PickNodeIPv4(const std::vector<NodeNetIface>& ifaces);

}  // namespace keldra::connectors::proxmox
