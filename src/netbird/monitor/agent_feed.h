#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/hosts/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/tasks.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"
#include "netbird/monitor/agents.h"

namespace keldra::netbird {

db::Table AgentsTable();
db::Table PeerHomesTable();

// Where an agent holding a mesh address last ran, remembered for 30 days so that a peer whose
// agent went quiet keeps its machine.
struct PeerHome {
  std::string IP;
  std::uint64_t HostID = 0;
  std::string HostMAC;  // the host's hardware address when written, lower case
  std::string Container;
  bool Managed = false;
  bool HostNetwork = false;
  std::string FQDN;
  TimePoint SeenAt{};

  // Whether the home's name fits the snapshot peer's DNS label.
  bool SameName(const Peer& peer) const;
  // The home standing in for a live agent.
  Agent AsAgent() const;
};
// A row of table netbird_peer_homes.
constexpr auto Fields(record::Of<PeerHome>) {
  return std::tuple{record::F("ip", &PeerHome::IP, record::kKey | record::kNotNull),
                    record::F("host_id", &PeerHome::HostID),
                    record::F("host_mac", &PeerHome::HostMAC),
                    record::F("container", &PeerHome::Container),
                    record::F("managed", &PeerHome::Managed),
                    record::F("host_network", &PeerHome::HostNetwork),
                    record::F("fqdn", &PeerHome::FQDN),
                    record::F("seen_at", &PeerHome::SeenAt)};
}

inline constexpr std::size_t kMaxPeerHomes = 2048;

// A machine's hardware address by its host id, as the host registry knows it; empty when it
// knows none.
using HostMACOf = std::function<std::string(const Context&, std::uint64_t host)>;

// The latest agent report of every machine, by this node's host ids. Without a database every
// call is empty and successful. A home remembers its machine's address as `host_mac` tells it
// (none without).
class AgentStore {
 public:
  explicit AgentStore(db::Database* db, HostMACOf host_mac = {})
      : db_(db), host_mac_(std::move(host_mac)) {}

  // Keeps the first 16 agents; an older report never replaces a newer one, and an unchanged one
  // is rewritten at most every five minutes.
  Result<bool> Put(const Context& ctx, std::uint64_t host, AgentReport& report);
  // Reports older than 15 minutes read as absent.
  Result<std::optional<AgentReport>> Get(const Context& ctx, std::uint64_t host, TimePoint now);
  Result<std::map<std::uint64_t, AgentReport>> All(const Context& ctx, TimePoint now);
  // Deletes reports older than a day, homes older than 30 days and all but the newest homes.
  Status Prune(const Context& ctx, TimePoint now);
  Result<std::map<std::string, PeerHome>> Homes(const Context& ctx);
  // AgentsFingerprint of the report, remembered for the next one that is the same.
  std::string Fingerprint(const AgentReport& report) { return fingerprints_.Of(report); }

 private:
  Status RememberHomes(const Context& ctx, std::uint64_t host, const AgentReport& report);
  Status PruneHomes(const Context& ctx, TimePoint now);

  db::Database* db_;
  HostMACOf host_mac_;
  AgentsFingerprinter fingerprints_;
};

inline constexpr std::size_t kMaxReportAgents = 16;
using cluster::hosts::kLocalHostID;

// Lists the NetBird agents of this machine.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual std::vector<Agent> Agents(const Context& ctx) = 0;
};

// This node's own mesh membership as the agent watch asks it: the agents of this machine, made
// current before a peer check reads them, and the peer it has joined as (empty while it has not).
class MeshAgents {
 public:
  virtual ~MeshAgents() = default;
  virtual std::vector<Agent> Agents(const Context& ctx) = 0;
  virtual Status RefreshAgents(const Context& ctx) = 0;
  virtual std::string LocalPeer(const Context& ctx) = 0;
};

// Reads the agents' status documents that the deployment controller leaves in a file:
// {"taken_at": time, "agents": [{"container", "managed", "host_network", "image", "error",
// "status": the agent's "status --json" document}]}. A missing, unreadable or stale (over 120 s)
// file lists no agents.
class AgentFileRuntime final : public AgentRuntime {
 public:
  explicit AgentFileRuntime(std::string path) : path_(std::move(path)) {}
  std::vector<Agent> Agents(const Context& ctx) override;

 private:
  std::string path_;
};

// Stores this machine's agent report every 30 s, hands it to the metric batch and stores the
// reports other nodes send. One per process.
class AgentFeed {
 public:
  AgentFeed(log::Logger logger, AgentStore& store, AgentRuntime* runtime,
            std::chrono::nanoseconds every = std::chrono::seconds(30));
  ~AgentFeed();
  AgentFeed(const AgentFeed&) = delete;
  AgentFeed& operator=(const AgentFeed&) = delete;

  void Start();
  void Stop();
  void Collect(const Context& ctx, TimePoint now);
  void SetManagement(std::function<std::string()> management);
  std::vector<std::string> ExtraRelays();
  // The "netbird_agents" member: a change in the next three batches, then at most every 120 s
  // while agents are listed.
  std::optional<std::string> Outgoing(const Context& ctx, TimePoint now);
  void IngestRemote(const Context& ctx, std::uint64_t host, std::string_view raw, TimePoint now);

 private:
  log::Logger logger_;
  AgentStore& store_;
  AgentRuntime* runtime_;
  std::chrono::nanoseconds every_;
  TickLoop loop_;

  std::mutex mu_;
  std::string hash_, sent_;
  int repeats_ = 0;
  TimePoint sent_at_{};
  std::shared_ptr<const AgentReport> last_;
  std::function<std::string()> management_;
};

}  // namespace keldra::netbird
