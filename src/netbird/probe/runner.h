#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"
#include "netbird/monitor/poller.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/checks.h"
#include "netbird/probe/settings.h"
#include "netbird/probe/store.h"

namespace keldra::netbird::probe {

// Who this node is in the rows it writes: its cluster node id and cluster id (the host name and
// "standalone-" + host name without a cluster).
struct Identity {
  std::string Node, Site;
};

// One published reverse-proxy service of the account.
struct Service {
  std::string Domain, Mode;
  std::int64_t Port = 0;
  std::string Auth;
  bool Enabled = false;
};

// What the rounds probe.
struct Plan {
  bool Configured = false;  // an enabled NetBird connector exists
  std::string Endpoint;     // its management URL
  std::vector<std::string> Relays;
  std::string Signal, STUN;  // overrides
  std::vector<Service> Services;
  bool OwnsServices = false;  // this node polls the connector
};

// The default signal and STUN endpoints of a management URL and the cleaned relay list.
struct InfraTargets {
  std::string Signal, STUN;
  std::vector<std::string> Relays;
};
InfraTargets InfraEndpoints(std::string_view endpoint, const std::vector<std::string>& relays,
                            const CloudHosts& cloud = {});

using PlanFunc = std::function<keldra::Result<Plan>(const Context&)>;

// The plan over the connector registry: the first enabled NetBird connector, its relay and
// signal overrides, and, on the node that polls it, the services of its stored account.
PlanFunc NewProbePlanner(connectors::registry::Repository& repository,
                         std::function<bool(const connectors::registry::Connector&)> owns,
                         netbird::Store& snapshots);

struct RunnerDeps {
  log::Logger logger;
  Store* store = nullptr;  // nothing recorded, pruned or sent when null
  std::function<Identity()> identity;
  PlanFunc plan;                                           // no round does anything when empty
  std::function<std::vector<std::string>()> extra_relays;  // optional
  std::shared_ptr<const Checker> checker;                  // the platform's roots when null
  std::chrono::nanoseconds infra_every = kDefaultInfraInterval;
  std::chrono::nanoseconds service_every = kDefaultServiceInterval;
  CloudHosts cloud;
};

// Probes NetBird's signal, STUN and relay servers from this node, and, on the node that polls the
// account, its published services; keeps the results in the store and trades them with the
// other nodes through the metric batch. One per process.
class Runner : public netbird::ProbeRecorder {
 public:
  explicit Runner(RunnerDeps deps);
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the infrastructure and the service loops on threads of their own.
  void Start();
  void Stop();

  void RoundInfra(const Context& ctx, Time now);
  void RoundServices(const Context& ctx, Time now);

  // What the account poller saw of the management API and the proxy clusters.
  void RecordManagement(std::string_view endpoint, bool reachable, std::chrono::nanoseconds elapsed,
                        const Error* err) override;
  void RecordProxyCluster(std::string_view endpoint, bool online, std::int64_t connected) override;
  void ForgetProxyCluster(std::string_view endpoint) override;

  // The "netbird_probes" member of this node's next metric batch: a change goes out in the next
  // three batches, an unchanged report every 120 s, an empty one never.
  std::optional<std::string> Outgoing(const Context& ctx, Time now);
  // Stores another node's report.
  void IngestRemote(const Context& ctx, std::string_view text);

 private:
  struct Job {
    std::string kind, target, endpoint;
    std::optional<Extra> ex;
    std::function<Result(const Context&)> run;
  };
  std::optional<Plan> GetPlan(const Context& ctx);
  void Exec(const Context& ctx, const Identity& id, std::vector<Job> jobs, Time at);
  void RecordInfra(std::string_view target, std::string_view endpoint, const Result& r);
  void MarkDirty();
  Job ServiceJob(const Service& s) const;

  RunnerDeps deps_;

  std::mutex mu_;
  bool dirty_ = false;  // guarded by mu_
  int repeats_ = 0;     // guarded by mu_
  Time sent_at_{};      // guarded by mu_

  std::mutex infra_mu_;
  std::mutex svc_mu_;
  Time last_svc_{};  // guarded by svc_mu_

  TickLoop infra_loop_;
  TickLoop svc_loop_;
};

}  // namespace keldra::netbird::probe
