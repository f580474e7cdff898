/*
 * Ties the collector, the repository and the application builder together behind one service, and
 * decides when an inventory is worth sending again. A live collection goes through a short-lived
 * cache and comes back with applications built from it, while lookups by host start from the
 * newest stored inventory and never contact the collector. Failures of the repository's reads are
 * logged here and still returned to the caller. The sending gate is separate from the service: it
 * compares hashes of inventories with the volatile fields blanked.
 */
#include "metrics/docker/service.h"

#include <utility>

namespace keldra::metrics::docker {

namespace {

// The limit is exclusive: with a collection finished at 10.0 s, a call at 11.9 s reuses it and one
// at 12.0 s collects afresh.
constexpr auto kReuse = std::chrono::seconds(2);

// The collector, repository and clock are held by reference and must live longer than this object;
// the logger, settings source and root path are its own.
class DockerService final : public Service {
 public:
  DockerService(log::Logger logger, DockerMetricsCollector& collector, DockerRepository& repo,
                const Clock& clock, SettingsSource settings, std::string host_root)
      : logger_(std::move(logger)),
        collector_(collector),
        repo_(repo),
        clock_(clock),
        settings_(std::move(settings)),
        host_root_(std::move(host_root)) {}

  Result<std::optional<ComposeView>> GetComposeView(const Context& ctx, std::uint64_t host_id,
                                                    const std::string& project,
                                                    bool real_files) override {
    auto app = GetApplication(ctx, host_id, project);
    if (!app) return Fail(app.error());
    if (!*app) return std::optional<ComposeView>();
    // The synthetic text is built in either case, so a caller who may not see the real files still
    // gets a view.
    ComposeView view{.Project = project, .Synthetic = BuildSyntheticCompose(&**app)};
    if (real_files) {
      RealCompose real = ReadRealCompose(&**app, host_root_);
      view.Real = std::move(real.text);
      view.RealAvailable = real.available;
      view.ConfigFiles = std::move(real.config_files);
    }
    return std::optional<ComposeView>(std::move(view));
  }

  TraefikDiscoveryReport TraefikDiscovery(const Context& ctx) override {
    return collector_.DiscoveryReport(ctx);
  }

  Result<Collection> Collect(const Context& ctx) override {
    // Read before waiting for the lock. If another collection finishes in between, the age is
    // negative, which also counts as fresh.
    auto now = clock_.Now();
    std::unique_lock lock(collect_mu_);
    if (cached_at_ && now - *cached_at_ < kReuse) {
      // The inventory is copied under the lock because another caller may replace it once the lock
      // is released.
      DockerMetric copy = cached_;
      lock.unlock();
      logger_.Debug(
          "Reusing cached Docker metrics",
          {{"age_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *cached_at_).count()}});
      return WithApplications(std::move(copy));
    }
    // The lock is not held while the collector works, so a slow daemon does not block other
    // callers. Two callers that both find the cache stale will both collect, and the later one to
    // finish sets the cache.
    lock.unlock();
    logger_.Debug("Collecting Docker metrics");
    auto metric = collector_.CollectDockerMetrics(ctx);
    if (!metric) {
      logger_.Error("Failed to collect Docker metrics", {{"error", metric.error()}});
      // A failure leaves the cache as it was, so the next call tries again.
      return Fail(metric.error());
    }
    logger_.Debug("Docker metrics collected",
                  {{"stacks_count", metric->Stacks ? metric->Stacks->size() : 0},
                   {"total_containers", metric->TotalContainers}});
    lock.lock();
    // This must be a copy, since the metric itself is moved out in the return below.
    cached_ = *metric;
    // The clock is read again so that age counts from the end of the collection. One that starts
    // at 10 s and takes 3 s stays usable until 15 s; stamped with its start, it would be stale on
    // arrival.
    cached_at_ = clock_.Now();
    lock.unlock();
    return WithApplications(std::move(*metric));
  }

  Status CollectAndSave(const Context& ctx, std::uint64_t host_id) override {
    auto c = Collect(ctx);
    if (!c) return Fail(c.error());
    // Within the reuse window this stores the cached inventory again under a new time. The
    // applications are not stored.
    return Save(ctx, c->Docker, host_id);
  }

  Result<std::optional<DockerApplication>> GetApplication(const Context& ctx, std::uint64_t host_id,
                                                          const std::string& project) override {
    auto apps = GetApplicationsByHost(ctx, host_id);
    if (!apps) return Fail(apps.error());
    // The comparison is exact and case-sensitive, and the first match wins. The host id is filled
    // in on the match alone, not on the list this method reads from.
    for (auto& a : *apps) {
      if (a.Project == project) {
        a.HostID = host_id;
        return std::optional<DockerApplication>(std::move(a));
      }
    }
    return std::optional<DockerApplication>();
  }

  Result<std::vector<DockerApplication>> GetApplicationsByHost(const Context& ctx,
                                                               std::uint64_t host_id) override {
    auto latest = repo_.GetLatestMetricByHost(ctx, host_id);
    if (!latest) {
      LogReadError(latest.error(), "Context canceled while getting applications by host",
                   "Failed to get applications by host", {{"host_id", host_id}});
      return Fail(latest.error());
    }
    // A host that never stored an inventory gives an empty list, not an error.
    if (!*latest) return std::vector<DockerApplication>();
    return BuildApplications(&**latest, Ask(settings_).prefix_grouping);
  }

  Status GetContainerLogs(const Context& ctx, const ContainerLogRef& ref, int tail,
                          std::string& out) override {
    return collector_.GetContainerLogs(ctx, ref, tail, out);
  }

  Result<std::vector<HistoricalDockerMetric>> GetHistorical(const Context& ctx,
                                                            double hours) override {
    auto rows = repo_.GetHistoricalMetrics(ctx, hours);
    if (!rows) {
      // A cancelled read is returned as an error too; only the way it is logged differs.
      LogReadError(rows.error(), "Context canceled while getting historical Docker metrics",
                   "Failed to get historical Docker metrics", {{"hours", hours}});
    }
    return rows;
  }

  Result<std::vector<HistoricalDockerMetric>> GetHistoricalByHost(const Context& ctx,
                                                                  std::uint64_t host_id,
                                                                  double hours) override {
    auto rows = repo_.GetHistoricalMetricsByHost(ctx, host_id, hours);
    if (!rows) {
      LogReadError(rows.error(), "Context canceled while getting historical Docker metrics by host",
                   "Failed to get historical Docker metrics by host",
                   {{"host_id", host_id}, {"hours", hours}});
    }
    return rows;
  }

  Result<DockerMetric> GetLatest(const Context& ctx) override {
    auto m = repo_.GetLatestMetric(ctx);
    if (!m) {
      LogReadError(m.error(), "Context canceled while getting latest Docker metrics",
                   "Failed to get latest Docker metrics", {});
    }
    return m;
  }

  Result<std::optional<DockerMetric>> GetLatestByHost(const Context& ctx,
                                                      std::uint64_t host_id) override {
    auto m = repo_.GetLatestMetricByHost(ctx, host_id);
    if (!m) {
      LogReadError(m.error(), "Context canceled while getting latest Docker metrics by host",
                   "Failed to get latest Docker metrics by host", {{"host_id", host_id}});
    }
    return m;
  }

  Status Save(const Context& ctx, const DockerMetric& metric, std::uint64_t host_id) override {
    logger_.Debug("Saving Docker metrics", {{"total_containers", metric.TotalContainers},
                                            {"running_containers", metric.RunningContainers}});
    auto st = repo_.SaveCurrentMetric(ctx, metric, host_id);
    if (!st) {
      logger_.Error("Failed to save Docker metrics", {{"error", st.error()}});
      return st;
    }
    logger_.Debug("Docker metrics saved");
    return Ok();
  }

 private:
  Collection WithApplications(DockerMetric metric) const {
    // The metric is moved in first, so the applications must be built from c.Docker and not from
    // the emptied parameter. They are rebuilt on each call, even for a cached inventory, so a
    // changed grouping setting shows at once.
    Collection c{.Docker = std::move(metric)};
    c.Applications = BuildApplications(&c.Docker, Ask(settings_).prefix_grouping);
    return c;
  }

  // A cancelled request is routine; an expired deadline is not a cancellation.
  void LogReadError(const Error& err, std::string_view canceled, std::string_view failed,
                    std::initializer_list<log::Field> members) const {
    if (err.Is(kErrCanceled)) {
      logger_.Debug(canceled);
      return;
    }
    logger_.With(members).Error(failed, {{"error", err}});
  }

  log::Logger logger_;
  DockerMetricsCollector& collector_;
  DockerRepository& repo_;
  const Clock& clock_;
  const SettingsSource settings_;
  const std::string host_root_;
  std::mutex collect_mu_;  // guards the two below
  DockerMetric cached_;
  std::optional<Clock::TimePoint> cached_at_;
};

}  // namespace

std::unique_ptr<Service> NewService(log::Logger logger, DockerMetricsCollector& collector,
                                    DockerRepository& repo, const Clock& clock,
                                    SettingsSource settings, std::string host_root) {
  return std::make_unique<DockerService>(std::move(logger), collector, repo, clock,
                                         std::move(settings), std::move(host_root));
}

std::uint64_t InventoryHash(const DockerMetric& inventory) {
  // Works on a copy because the caller's inventory is const and its usage figures are still
  // needed.
  DockerMetric copy = inventory;
  if (copy.Stacks) {
    for (auto& stack : *copy.Stacks) {
      for (auto& c : stack.Containers) {
        // With these two blanked, "Up 1 minute" turning into "Up 2 minutes" does not alter the
        // hash. Fields such as State are left in place.
        c.Stats = DockerStats{};
        c.Status.clear();
      }
    }
  }
  Fnv1a h;
  try {
    // The ordered JSON type writes keys in a fixed order, so equal inventories give equal text and
    // thus equal hashes.
    h.Add(nlohmann::ordered_json(copy).dump());
  } catch (const std::exception& e) {
    // Serializing throws on text that is not valid UTF-8. The hash of the error message then
    // stands in, so callers still get a number and need no error path.
    Fnv1a failed;
    failed.Add(e.what());
    return failed.Sum();
  }
  return h.Sum();
}

bool WireGate::ShouldSend(const DockerMetric* inventory, Clock::TimePoint now) {
  if (inventory == nullptr) return false;
  // Hashed before the lock is taken, so concurrent callers wait only for the short comparison.
  std::uint64_t hash = InventoryHash(*inventory);
  std::lock_guard lock(mu_);
  // With a resync of 5 minutes and a send at 12:00, an unchanged inventory is held back at 12:04
  // and passes at 12:05. The flag lets the first inventory through whatever its hash.
  if (sent_once_ && hash == last_hash_ && now - last_sent_ < resync_) return false;
  // The send is recorded when it is decided, not when it is delivered, so a caller that gets true
  // should go on to send the inventory.
  last_hash_ = hash;
  last_sent_ = now;
  sent_once_ = true;
  return true;
}

}  // namespace keldra::metrics::docker
