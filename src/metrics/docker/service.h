#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "metrics/docker/applications.h"
#include "metrics/docker/collector.h"
#include "metrics/docker/compose.h"
#include "metrics/docker/entities.h"
#include "metrics/docker/repository.h"
#include "metrics/docker/settings.h"

namespace keldra::metrics::docker {

// What one collection of this host gives: the inventory and the applications built from it.
struct Collection {
  DockerMetric Docker;
  std::vector<DockerApplication> Applications;
};

// The one handle the rest of the system holds on Docker.
class Service {
 public:
  virtual ~Service() = default;
  // This host's inventory; a collection finished less than 2 s ago is reused.
  virtual Result<Collection> Collect(const Context& ctx) = 0;
  virtual Status CollectAndSave(const Context& ctx, std::uint64_t host_id) = 0;
  // The host's application with exactly this project (with host_id set), or none.
  virtual Result<std::optional<DockerApplication>> GetApplication(const Context& ctx,
                                                                  std::uint64_t host_id,
                                                                  const std::string& project) = 0;
  // The applications of the host's newest stored inventory; none without one.
  virtual Result<std::vector<DockerApplication>> GetApplicationsByHost(const Context& ctx,
                                                                       std::uint64_t host_id) = 0;
  virtual Status GetContainerLogs(const Context& ctx, const ContainerLogRef& ref, int tail,
                                  std::string& out) = 0;
  virtual Result<std::vector<HistoricalDockerMetric>> GetHistorical(const Context& ctx,
                                                                    double hours) = 0;
  virtual Result<std::vector<HistoricalDockerMetric>> GetHistoricalByHost(const Context& ctx,
                                                                          std::uint64_t host_id,
                                                                          double hours) = 0;
  virtual Result<DockerMetric> GetLatest(const Context& ctx) = 0;
  virtual Result<std::optional<DockerMetric>> GetLatestByHost(const Context& ctx,
                                                              std::uint64_t host_id) = 0;
  // Stores the inventory stamped with the current time.
  virtual Status Save(const Context& ctx, const DockerMetric& metric, std::uint64_t host_id) = 0;
  // The compose view of the host's application with exactly this project, or none; the real
  // compose files are read only when real_files is set (this machine, an administrator).
  virtual Result<std::optional<ComposeView>> GetComposeView(const Context&, std::uint64_t,
                                                            const std::string&, bool) {
    return std::optional<ComposeView>();
  }
  // This node's proxy discovery, run afresh.
  virtual TraefikDiscoveryReport TraefikDiscovery(const Context&) { return {}; }
};

// The collector and repository must outlive the service. The settings say, at every build of
// applications, whether they are merged by name prefix; the defaults when empty.
// host_root: where the host's file system is mounted (HOST_ROOT), for its compose files.
std::unique_ptr<Service> NewService(log::Logger logger, DockerMetricsCollector& collector,
                                    DockerRepository& repo, const Clock& clock = SystemClock(),
                                    SettingsSource settings = {}, std::string host_root = {});

// A hash of the inventory that ignores usage numbers and status texts, which change nearly every
// cycle.
std::uint64_t InventoryHash(const DockerMetric& inventory);

// Decides whether a metric batch carries the inventory: when it changed (usage and status
// aside) or when the last one sent is `resync` old. Safe for concurrent use.
class WireGate {
 public:
  explicit WireGate(std::chrono::nanoseconds resync) : resync_(resync) {}
  // No inventory: false, and the gate is left as it was.
  bool ShouldSend(const DockerMetric* inventory, Clock::TimePoint now);

 private:
  std::mutex mu_;
  std::uint64_t last_hash_ = 0;
  bool sent_once_ = false;
  Clock::TimePoint last_sent_;
  const std::chrono::nanoseconds resync_;
};

}  // namespace keldra::metrics::docker
