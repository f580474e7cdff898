#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connectors/registry/cipher.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"
#include "netbird/monitor/client.h"
#include "netbird/monitor/store.h"

namespace keldra::netbird {

// Where the poller reports the management server's and the reverse-proxy clusters' health.
class ProbeRecorder {
 public:
  virtual ~ProbeRecorder() = default;
  virtual void RecordManagement(std::string_view endpoint, bool reachable,
                                std::chrono::nanoseconds elapsed, const Error* err) = 0;
  virtual void RecordProxyCluster(std::string_view endpoint, bool online,
                                  std::int64_t connected) = 0;
  virtual void ForgetProxyCluster(std::string_view endpoint) = 0;
};

struct PollerDeps {
  log::Logger logger;
  connectors::registry::Repository& connectors;
  const connectors::registry::Cipher& cipher;
  Store& store;
  // Whether this node polls the connector; every enabled connector when empty.
  std::function<bool(const connectors::registry::Connector&)> owns;
  ProbeRecorder* probes = nullptr;    // nothing recorded when null
  std::function<void()> on_snapshot;  // after every successful poll; optional
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  ClientOptions client;  // tests shorten the client's waits
};

// The shortest interval the loop accepts; shorter settings are raised to it.
inline constexpr auto kMinPollInterval = std::chrono::seconds(2);
inline constexpr auto kDefaultPollInterval = std::chrono::seconds(60);

// Reads the interval setting: unset, unparsable or not above zero gives the default; below the
// minimum gives the minimum.
std::chrono::nanoseconds PollInterval(std::string_view text);

// Keeps every node's copy of each NetBird account current: the owning node fetches and stores the
// account once per interval and hands it to the metric batch; every node stores what it
// receives and drops the snapshots of connectors that no longer exist. One per process.
class Poller {
 public:
  explicit Poller(PollerDeps deps);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Runs a cycle at once, then one per interval or on a sync request, on a thread of its own.
  void Start();
  void Stop();
  // Asks for a cycle now; a request already waiting absorbs it. Never blocks.
  void TriggerSync();
  // One cycle (tests call it directly). Skipped while another runs.
  void Cycle(const Context& ctx);

  // The "netbird" member of the next metric batch: a changed account in the next three batches,
  // an unchanged one every 120 s, nothing once this node has not polled for 180 s.
  std::optional<std::string> Outgoing(const Context& ctx, TimePoint now);
  // Stores a snapshot received from the owning node (the newer one wins).
  void IngestRemote(const Context& ctx, std::string_view raw);

 private:
  void SyncConnector(const Context& ctx, const connectors::registry::Connector& c);
  void RecordClusters(const Context& ctx, const Client& client, const std::string& endpoint);
  void SetStatus(const Context& ctx, std::uint64_t id, std::string_view status,
                 const std::string& text);

  PollerDeps deps_;
  std::atomic<bool> polling_ = false;

  TickLoop loop_;

  std::mutex mu_;
  std::string polled_for_;
  TimePoint polled_at_{};
  std::string hash_;
  std::string sent_hash_;
  int repeats_ = 0;
  TimePoint sent_at_{};
};

// Where a subsystem built after the poller asks to hear of every successful poll of a connector
// this node owns; set before the poller starts.
class SnapshotNotices {
 public:
  virtual ~SnapshotNotices() = default;
  virtual void SetOnSnapshot(std::function<void()> hook) = 0;
};

}  // namespace keldra::netbird
