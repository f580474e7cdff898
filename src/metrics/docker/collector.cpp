/*
 * Collects container state and resource use from a Docker daemon and groups the containers into
 * stacks. A collection checks that the daemon answers, lists the containers, processes them on a
 * small pool of workers, adds image update results, merges stacks by name prefix, and hands the
 * metric to proxy discovery before pruning the caches. CPU samples, sizes and inspection details
 * outlive a collection and are shared with a background size refresh, so one shared mutex guards
 * them. Container and volume sizes arrive from that refresh, so early reports can lack them. Log
 * reading and discovery reports begin with the same availability check.
 */
#include "metrics/docker/collector.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "metrics/docker/applications.h"
#include "metrics/docker/compose.h"
#include "metrics/docker/image_updates.h"
#include "metrics/docker/proxy_discovery.h"

namespace keldra::metrics::docker {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// Within this interval the last answer is reused without a ping, so a daemon that has just stopped
// can still count as available for up to 5 seconds.
constexpr auto kCheckInterval = 5s;
// An unreachable daemon is a state, not news: said when it starts, then this seldom.
constexpr auto kUnreachableRepeat = 10min;
// Covers inspection and stats together: an inspection that takes 4 seconds leaves about 1 second
// for the stats call.
constexpr auto kContainerBudget = 5s;
// Bounds how stale limits, labels and mounts can be while a container's listed state and creation
// time stay the same.
constexpr auto kInspectReuse = 300s;
// Measured from the end of the last successful refresh, not from its start.
constexpr auto kSizeRefreshEvery = 300s;
constexpr auto kSizeRefreshBudget = 300s;
constexpr auto kVolumeRefreshBudget = 60s;
// Applies to the opening in the constructor; later attempts run under the context of whoever asked
// for the availability check.
constexpr auto kOpenBudget = 8s;
// Includes the calling thread, so at most seven extra threads are started.
constexpr std::size_t kMaxWorkers = 8;

// This text goes into the returned metric, while the similar one below goes to the log.
const std::string kUnreachable =
    fmt::format("Cannot reach Docker daemon. Start Docker or set {}.", kDaemonVariable);
const std::string kUnreachableWarning =
    fmt::format("Docker daemon not reachable — start Docker or set {}", kDaemonVariable);

// One reading of a container's cumulative CPU counters. A percentage needs two readings, so the
// last one is kept for each container.
struct CPUSample {
  std::uint64_t total = 0;
  std::uint64_t system = 0;
  SteadyTime at;
};

// Sizes as reported by the background listing that asks for them; the ordinary listing of a
// collection does not ask.
struct ContainerSize {
  std::int64_t rw = 0;
  std::int64_t root_fs = 0;
};

// The parts of an inspection that a report needs, already converted, so that an unchanged
// container is not inspected on each collection.
struct InspectDetails {
  std::string key;  // listed state "|" listed creation time
  SteadyTime at;
  std::map<std::string, std::string> labels;
  std::string config_image;
  std::string image_id;
  std::string created;
  std::string finished_at;
  // In whole CPUs, such as 1.5; 0 means that no limit is set.
  double cpu_limit = 0;
  std::vector<dockerclient::MountPoint> mounts;
};

// Outcome for one listed container. When err is set the other fields hold nothing useful and the
// container is left out of the stacks.
struct ContainerResult {
  DockerContainer container;
  std::string stack;
  bool running = false;
  std::optional<Error> err;
};

// Counts the CPUs this process may run on, which can be fewer than the machine has. The affinity
// call fails when the kernel's mask does not fit cpu_set_t; the fallback may itself report 0 for
// unknown, hence the floor of 1.
int SystemProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whole seconds, shifted into the given offset and written with it.
std::string FormatWholeSeconds(std::chrono::system_clock::time_point t, int offset_minutes,
                               std::string_view suffix) {
  // Floor rather than truncation keeps times before 1970 right: half a second before the epoch
  // becomes -1, not 0. The offset is added by hand because gmtime_r knows only UTC.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() +
              static_cast<long long>(offset_minutes) * 60;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + std::string(suffix);
}

// Drops fractional seconds but keeps the zone as written. For 2024-05-01T12:00:00.5+02:00 the
// parsed instant is 10:00:00.5 UTC; the offset of 120 minutes brings it back to 12:00:00, and
// +02:00 is appended again. Text that does not parse gives nullopt.
std::optional<std::string> ReformatRFC3339(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  if (text.ends_with("Z") || text.ends_with("z")) return FormatWholeSeconds(*t, 0, "Z");
  if (text.size() < 6) return std::nullopt;
  // The last six characters are the numeric zone, sign first and a colon at index 3. Indexing them
  // relies on the successful parse above; for -05:30 the offset becomes -330.
  std::string_view zone = text.substr(text.size() - 6);
  int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  int offset = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  return FormatWholeSeconds(*t, offset, zone);
}

// The order of the keys is their priority: the first label with a non-empty value wins, and a
// label that is present but empty is passed over. An empty result makes the caller derive the name
// from the container's name.
std::string ExtractStackName(const std::map<std::string, std::string>& labels) {
  for (const char* key : {"com.docker.compose.project", "com.docker.compose.project.config_files",
                          "com.docker.stack.namespace", "io.kubernetes.pod.namespace",
                          "custom.stack.name", "env.STACK_NAME"}) {
    if (auto it = labels.find(key); it != labels.end() && !it->second.empty()) return it->second;
  }
  return {};
}

std::vector<DockerPort> ConvertPorts(const std::vector<dockerclient::Port>& ports) {
  std::vector<DockerPort> out;
  std::set<std::string> seen;
  for (const auto& p : ports) {
    // The address is not part of the key, so port 80 published on 8080/tcp for both IPv4 and IPv6
    // appears once, with the address listed first.
    if (!seen.insert(fmt::format("{}/{}/{}", p.PrivatePort, p.PublicPort, p.Type)).second) continue;
    // An unpublished port has public port 0 and gets no address.
    out.push_back(DockerPort{.PrivatePort = p.PrivatePort,
                             .PublicPort = p.PublicPort,
                             .Type = p.Type,
                             .IP = p.PublicPort != 0 ? p.IP : ""});
  }
  return out;
}

// Follows nested keys and returns 0 when a step is missing, is not an object, or does not end in
// an integer. Stats therefore need no presence checks, but a missing counter looks the same as a
// zero one.
std::uint64_t U64(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return 0;
    auto it = at->find(key);
    if (it == at->end()) return 0;
    at = &*it;
  }
  return at->is_number_unsigned() || at->is_number_integer() ? at->get<std::uint64_t>() : 0;
}

// The inspection as JSON for the debug log, without the container's environment: it routinely
// holds passwords and tokens.
std::string InspectionForLog(const nlohmann::json& raw) {
  nlohmann::json copy = raw;
  if (auto cfg = copy.find("Config"); cfg != copy.end() && cfg->is_object()) cfg->erase("Env");
  return copy.dump();
}

// Public calls may overlap. Where both mutexes are needed, background_mu_ is taken before mu_.
// Neither is recursive, so helpers that lock mu_, such as Client, must not be called while it is
// held; TryOpenDockerClient is the reverse and expects its caller to hold it.
class Collector final : public DockerMetricsCollector {
 public:
  // Members are initialised in the order of their declaration, not of this list, and several
  // depend on it: the default opener copies settings_, proxies_ and updates_ copy now_, and hub_
  // must be read before options.registry is moved into updates_.
  Collector(log::Logger logger, std::vector<std::string> traefik_dirs,
            std::vector<std::string> nginx_dirs, CollectorOptions options)
      : logger_(std::move(logger)),
        processors_(options.processors > 0 ? options.processors : SystemProcessors()),
        settings_(std::move(options.settings)),
        open_client_(
            options.open_client
                ? std::move(options.open_client)
                : [settings =
                       settings_] { return dockerclient::Client::New(Ask(settings).daemon); }),
        now_(options.now ? std::move(options.now)
                         : [] { return std::chrono::steady_clock::now(); }),
        proxies_(logger_, {.traefik_dirs = std::move(traefik_dirs),
                           .nginx_dirs = std::move(nginx_dirs),
                           .host_root = std::move(options.host_root),
                           .now = now_,
                           .gateway_routes = std::move(options.gateway_routes)}),
        hub_(options.registry.hub),
        updates_(logger_, std::move(options.registry), now_) {
    // root_ bounds work that outlives a single request. It is separate from any caller's context
    // and ends only when the collector is destroyed.
    auto [root, cancel] = WithCancel(Context::Background());
    root_ = root;
    cancel_root_ = std::move(cancel);
    auto [ctx, done] = WithTimeout(Context::Background(), kOpenBudget);
    // No lock is needed yet because nothing else can see the object. last_check_ stays unset, so
    // the first availability check pings again instead of trusting this result.
    client_ = TryOpenDockerClient(ctx);
  }

  // Cancelling comes first so that a refresh waiting on the daemon can end early; otherwise the
  // join could last as long as its budget. The refresh takes mu_ but not background_mu_, so
  // joining under the latter cannot deadlock.
  ~Collector() override {
    cancel_root_.Cancel();
    std::lock_guard lock(background_mu_);
    if (background_.joinable()) background_.join();
  }

  Status Close() override {
    if (auto c = Client()) c->CloseIdleConnections();
    return Ok();
  }

  // Holds mu_ exclusively through the ping and any reopening, so callers arriving together wait
  // and then share one answer instead of each probing the daemon. That also makes readers of the
  // caches wait while a probe is slow.
  bool IsDockerAvailable(const Context& ctx) override {
    std::unique_lock lock(mu_);
    auto now = now_();
    if (last_check_ && now - *last_check_ < kCheckInterval) return available_;
    // Recorded before the probe, so failures are held back by the interval just like successes.
    last_check_ = now;
    if (client_) {
      if (client_->Ping(ctx)) {
        available_ = true;
        return true;
      }
      // Only the collector's own reference is dropped. A request already under way holds another
      // shared_ptr and can finish with the old client, while a new one is opened at once below.
      client_->CloseIdleConnections();
      client_.reset();
    }
    client_ = TryOpenDockerClient(ctx);
    available_ = client_ != nullptr;
    return available_;
  }

  // Daemon failures are reported inside the metric, through its Error text, rather than as a
  // failed Result. DockerAvailable tells an unreachable daemon from one that answered but could
  // not list its containers.
  Result<DockerMetric> CollectDockerMetrics(const Context& ctx) override {
    logger_.Debug("Collecting Docker container metrics");
    if (!IsDockerAvailable(ctx)) {
      logger_.Debug("Docker is not available, returning empty metrics");
      return DockerMetric{.Error = kUnreachable};
    }
    auto client = Client();
    if (!client) return DockerMetric{.Error = "Docker client not initialized"};

    auto listed = client->ListContainers(ctx, true, false);
    if (!listed) {
      return DockerMetric{.DockerAvailable = true,
                          .Error = fmt::format("Failed to list containers: {}", listed.error())};
    }
    {
      std::shared_lock lock(mu_);
      bool due =
          !last_size_at_ || std::chrono::steady_clock::now() - *last_size_at_ >= kSizeRefreshEvery;
      // The refresh takes mu_ exclusively, so this shared lock must be released first or the
      // thread would wait for itself.
      lock.unlock();
      if (due) MaybeRefreshContainerSizes();
    }

    std::atomic<int> degraded{0};
    std::vector<ContainerResult> results = ProcessAll(ctx, *client, *listed, degraded);

    // Must run while the results still own their containers; the loop below moves them into the
    // stacks.
    ApplyImageUpdates(results);

    std::map<std::string, DockerStack> by_name;
    std::int64_t running = 0;
    for (auto& r : results) {
      if (r.err) {
        logger_.Warn("Failed to process container", {{"error", *r.err}});
        continue;
      }
      if (r.running) ++running;
      // Creates the stack on its first container. Being ordered by name, the map also gives the
      // merge a repeatable input.
      DockerStack& stack = by_name[r.stack];
      stack.Name = r.stack;
      stack.Containers.push_back(std::move(r.container));
      ++stack.TotalContainers;
      if (r.running) ++stack.RunningContainers;
    }
    // Counts only containers without any details; those served from an expired cache entry are not
    // included.
    if (degraded > 0) {
      logger_.Warn("docker: container inspects timed out - served summary-only details",
                   {{"degraded", degraded.load()}, {"total", listed->size()}});
    }

    std::vector<DockerStack> stacks;
    for (auto& [name, stack] : by_name) stacks.push_back(std::move(stack));
    stacks = mergeStacksByCommonPrefix(std::move(stacks), Ask(settings_).prefix_grouping);
    // Sorting follows the merge because a merged stack holds the containers of several stacks one
    // after another.
    for (auto& s : stacks) {
      std::stable_sort(s.Containers.begin(), s.Containers.end(),
                       [](const auto& a, const auto& b) { return a.Name < b.Name; });
    }
    std::stable_sort(stacks.begin(), stacks.end(),
                     [](const auto& a, const auto& b) { return a.Name < b.Name; });

    // The total is taken from the listing and includes containers that failed to process, while
    // the running count does not. The stacks can therefore add up to less than the total.
    DockerMetric metric{.Stacks = std::move(stacks),
                        .TotalContainers = static_cast<std::int64_t>(listed->size()),
                        .RunningContainers = running,
                        .DockerAvailable = true};
    proxies_.Attach(ctx, client.get(), *listed, metric);
    LogDetails(metric);
    // Reached only after a successful listing, so an outage does not empty the caches.
    Prune(*listed);
    return metric;
  }

  // Still gives a report when the daemon or the listing fails: discovery is then called with null
  // for both client and list.
  TraefikDiscoveryReport DiscoveryReport(const Context& ctx) override {
    auto client = IsDockerAvailable(ctx) ? Client() : nullptr;
    if (!client) return proxies_.Report(ctx, nullptr, nullptr);
    auto listed = client->ListContainers(ctx, true, false);
    if (!listed) return proxies_.Report(ctx, nullptr, nullptr);
    return proxies_.Report(ctx, client.get(), &*listed);
  }

  Status GetContainerLogs(const Context& ctx, const ContainerLogRef& ref, int tail,
                          std::string& out) override {
    out.clear();
    auto client = IsDockerAvailable(ctx) ? Client() : nullptr;
    if (!client) return Failf("docker daemon not available");
    // The reference may name a container that has since been recreated, so it is resolved against
    // the daemon before logs are requested.
    auto id = ResolveLiveContainerID(ctx, *client, ref);
    if (!id) {
      return Failf(
          "container not found on this node (it may have been recreated, removed, or runs on "
          "another node)");
    }
    // Without a TTY Docker frames stdout and stderr into one stream that has to be split; with a
    // TTY the bytes are plain. If this inspection fails, the output is treated as framed.
    auto inspected = client->InspectContainer(ctx, *id);
    bool tty = inspected && inspected->Tty;
    // A tail below 1 is replaced by 200 lines.
    auto raw = client->ContainerLogs(ctx, *id, {.Tail = std::to_string(tail < 1 ? 200 : tail)});
    if (!raw) return Fail(raw.error());
    if (tty) {
      out = std::move(*raw);
      return Ok();
    }
    return dockerclient::Demultiplex(*raw, out);
  }

 private:
  // Returns a counted reference, so the client stays alive for the caller even if an availability
  // check replaces it meanwhile. May be null.
  std::shared_ptr<dockerclient::Client> Client() {
    std::shared_lock lock(mu_);
    return client_;
  }

  // Every container carries the last update check of its image; a check of every image in use
  // starts in the background when one is due.
  void ApplyImageUpdates(std::vector<ContainerResult>& results) {
    std::vector<imageCheckTarget> targets;
    std::set<std::string> ids;
    for (const auto& r : results) {
      if (r.err || r.container.ImageID.empty()) continue;
      // Containers sharing an image yield one target, with the names taken from the first of them.
      if (ids.insert(r.container.ImageID).second) {
        targets.push_back({r.container.ImageID, r.container.ConfigImage, r.container.Image});
      }
    }
    for (auto& r : results) {
      if (r.err) continue;
      // Uses what earlier checks have stored; a check started below can show only in a later
      // collection.
      applyImageUpdate(r.container, updates_.lookupImageUpdate(r.container.ImageID), hub_);
    }
    updates_.Prune(ids);
    // root_ is passed rather than the collection's context, because the check may outlast the
    // collection.
    updates_.maybeRefreshImageUpdates(root_, Client(), [&targets] { return targets; });
  }

  // Opens a client and keeps it only if it answers a ping; otherwise returns null. Apart from the
  // constructor, the caller must hold mu_ exclusively, since the time of the last warning is read
  // and written here.
  std::shared_ptr<dockerclient::Client> TryOpenDockerClient(const Context& ctx) {
    auto opened = open_client_();
    if (!opened) {
      logger_.Debug("Docker client from environment failed", {{"error", opened.error()}});
    } else {
      std::shared_ptr<dockerclient::Client> c = std::move(*opened);
      auto ping = c->Ping(ctx);
      if (ping) {
        logger_.Info("Docker API reachable", {{"host", c->DaemonHost()}});
        // Clearing this makes the next outage warn at once instead of waiting out the rest of the
        // repeat interval.
        last_unreachable_warning_.reset();
        return c;
      }
      logger_.Debug("Docker default client ping failed",
                    {{"host", c->DaemonHost()}, {"error", ping.error()}});
      c->CloseIdleConnections();
    }
    // The Engine's other well-known address is a Windows named pipe; on this platform the
    // environment's client already uses the default socket, so there is nothing else to try.
    const SteadyTime now = now_();
    // With a check every 5 seconds and a repeat of 10 minutes, about 120 failed checks share one
    // warning.
    if (!last_unreachable_warning_ || now - *last_unreachable_warning_ >= kUnreachableRepeat) {
      logger_.Warn(kUnreachableWarning);
      last_unreachable_warning_ = now;
    }
    return nullptr;
  }

  // Workers take the next index from a shared counter, so a slow container holds up one worker and
  // not a fixed share of the list. Each index is handed out once and has its own slot, so results
  // needs no lock and keeps the listing's order.
  std::vector<ContainerResult> ProcessAll(const Context& ctx, dockerclient::Client& client,
                                          const std::vector<dockerclient::ContainerSummary>& list,
                                          std::atomic<int>& degraded) {
    std::vector<ContainerResult> results(list.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < list.size(); i = next++) {
        // The budget starts when a worker picks the container up, so time spent waiting in the
        // queue does not count against it.
        auto [wctx, cancel] = WithTimeout(ctx, kContainerBudget);
        try {
          results[i] = ProcessContainer(wctx, client, list[i], degraded);
        } catch (const std::exception& e) {
          results[i] = ContainerResult{
              .err = Error::Format("panic processing container {}: {}", list[i].ID, e.what())};
        }
      }
    };
    std::size_t n = std::min(kMaxWorkers, list.size());
    std::vector<std::jthread> workers;
    // The caller works too: three containers mean two threads plus this one, and an empty list
    // starts none.
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    if (n > 0) work();
    // Every worker writes into results: all must have ended before it is handed back.
    for (auto& w : workers) w.join();
    return results;
  }

  // Builds the report entry from the listing, enriched with inspection details when there are any.
  // A failed inspection only reduces the detail, and failed stats leave zeros. Daemon calls are
  // made before mu_ is taken, because the stats path locks it itself.
  ContainerResult ProcessContainer(const Context& ctx, dockerclient::Client& client,
                                   const dockerclient::ContainerSummary& s,
                                   std::atomic<int>& degraded) {
    auto details = InspectDetailsFor(ctx, client, s);
    if (!details) {
      ++degraded;
      logger_.Debug("Container inspect failed - serving summary-only details",
                    {{"container_id", s.ID}});
    }
    std::string name = "unknown";
    if (!s.Names.empty()) {
      name = s.Names.front();
      if (name.starts_with("/")) name.erase(0, 1);
    }
    // Inspection labels win unless they are empty. This is a reference into details or s, both of
    // which live until the method returns.
    const auto& labels = details && !details->labels.empty() ? details->labels : s.Labels;
    std::string stack = ExtractStackName(labels);
    if (stack.empty()) stack = ExtractStackNameFromContainerName(name);
    auto project = resolveProject(&labels, name);

    DockerContainer c;
    // The shortened ID is for the report only. Cache keys and daemon calls use the full s.ID.
    c.ID = s.ID.substr(0, 12);
    c.Name = name;
    c.Image = s.Image;
    c.ConfigImage = details ? details->config_image : "";
    c.State = s.State;
    c.Status = s.Status;
    c.Ports = ConvertPorts(s.Ports);
    double cpu_limit = details ? details->cpu_limit : 0;
    if (s.State == "running") {
      c.Stats = ResourceStats(ctx, client, s.ID, cpu_limit);
    } else {
      c.Stats.CPULimit = cpu_limit;
    }
    if (details) {
      c.Created = details->created;
      c.FinishedAt = details->finished_at;
    } else {
      c.Created = FormatWholeSeconds(
          std::chrono::system_clock::time_point(std::chrono::seconds(s.Created)), 0, "Z");
    }
    c.Project = project.project;
    c.Service = project.service;
    c.Labels = labels;
    if (auto it = labels.find("com.docker.compose.project.working_dir"); it != labels.end()) {
      c.ComposeWorkingDir = it->second;
    }
    // The working directory must be filled in first, because the config file paths are worked out
    // with it.
    if (auto it = labels.find("com.docker.compose.project.config_files"); it != labels.end()) {
      c.ComposeConfigFiles = ComposeConfigFilePaths(it->second, c.ComposeWorkingDir);
    }
    c.ImageID = !s.ImageID.empty() ? s.ImageID : (details ? details->image_id : "");
    {
      std::shared_lock lock(mu_);
      if (auto it = size_cache_.find(s.ID); it != size_cache_.end()) {
        c.SizeRw = it->second.rw;
        c.SizeRootFs = it->second.root_fs;
      }
      const auto& mounts = details ? details->mounts : s.Mounts;
      for (const auto& m : mounts) {
        DockerMount dm{.Type = m.Type,
                       .Name = m.Name,
                       .Source = m.Source,
                       .Destination = m.Destination,
                       .RW = m.RW};
        if (!m.Name.empty()) {
          if (auto v = volume_size_cache_.find(m.Name); v != volume_size_cache_.end()) {
            dm.Size = v->second;
          }
        }
        c.Mounts.push_back(std::move(dm));
      }
    }
    return ContainerResult{
        .container = std::move(c), .stack = stack, .running = s.State == "running"};
  }

  // Returns cached details while the key matches and the entry is under 300 seconds old, otherwise
  // inspects again. If that fails, an old entry is served even when its key no longer matches; its
  // time is left alone, so the next collection tries again. Only a container that was never
  // inspected successfully yields nullopt.
  std::optional<InspectDetails> InspectDetailsFor(const Context& ctx, dockerclient::Client& client,
                                                  const dockerclient::ContainerSummary& s) {
    // The state is in the key so that a change from running to exited forces a new inspection,
    // which brings the new finish time.
    std::string key = fmt::format("{}|{}", s.State, s.Created);
    std::optional<InspectDetails> cached;
    {
      std::shared_lock lock(mu_);
      // The entry is copied so that the lock is not held during the daemon call.
      if (auto it = inspect_cache_.find(s.ID); it != inspect_cache_.end()) cached = it->second;
    }
    auto now = std::chrono::steady_clock::now();
    if (cached && cached->key == key && now - cached->at < kInspectReuse) return cached;

    auto inspected = client.InspectContainer(ctx, s.ID);
    if (!inspected) {
      if (!cached) return std::nullopt;
      logger_.Debug("Container inspect failed - serving cached details",
                    {{"container_id", s.ID}, {"error", inspected.error()}});
      return cached;
    }
    if (logger_.Enabled(log::Level::kDebug)) {
      logger_.Debug("Container JSON details",
                    {{"container_id", s.ID}, {"json", InspectionForLog(inspected->Raw)}});
    }
    InspectDetails d{.key = key,
                     .at = now,
                     .labels = inspected->Labels,
                     .config_image = inspected->ConfigImage,
                     .image_id = inspected->Image,
                     .created = parseContainerCreatedTime(inspected->Created),
                     .finished_at = parseContainerFinishedTime(inspected->FinishedAt),
                     .mounts = inspected->Mounts};
    // Either form of limit becomes a number of CPUs: 1500000000 nano-CPUs give 1.5, and a quota of
    // 50000 over a period of 100000 gives 0.5. The period is tested to avoid dividing by zero.
    if (inspected->NanoCPUs > 0) {
      d.cpu_limit = static_cast<double>(inspected->NanoCPUs) / 1e9;
    } else if (inspected->CPUQuota > 0 && inspected->CPUPeriod > 0) {
      d.cpu_limit =
          static_cast<double>(inspected->CPUQuota) / static_cast<double>(inspected->CPUPeriod);
    }
    std::unique_lock lock(mu_);
    inspect_cache_[s.ID] = d;
    return d;
  }

  // Reads a single stats snapshot. A failed call, malformed JSON or an unexpected type yields
  // default stats, so the container still appears in the report. The CPU percentage depends on the
  // sample left by an earlier call.
  DockerStats ResourceStats(const Context& ctx, dockerclient::Client& client, const std::string& id,
                            double cpu_limit) {
    auto body = client.ContainerStatsOneShot(ctx, id);
    if (!body) return {};
    try {
      auto j = nlohmann::json::parse(*body);
      DockerStats st;
      if (auto nets = j.find("networks"); nets != j.end() && nets->is_object()) {
        // Totals run over all the container's networks.
        for (const auto& [name, n] : nets->items()) {
          st.NetworkRx += U64(n, {"rx_bytes"});
          st.NetworkTx += U64(n, {"tx_bytes"});
        }
      }
      logger_.Debug("Network stats for container", {{"container_id", id},
                                                    {"network_rx_bytes", st.NetworkRx},
                                                    {"network_tx_bytes", st.NetworkTx}});
      auto blk = j.find("blkio_stats");
      if (blk != j.end() && blk->is_object()) {
        auto entries = blk->find("io_service_bytes_recursive");
        // A null value fails this test too and leaves the block totals at zero.
        if (entries != blk->end() && entries->is_array()) {
          for (const auto& e : *entries) {
            std::string op = e.is_object() ? e.value("op", "") : "";
            if (op == "read") st.BlockRead += U64(e, {"value"});
            if (op == "write") st.BlockWrite += U64(e, {"value"});
          }
        }
      }
      st.CPUPercent = CPUPercentWithCache(id, U64(j, {"cpu_stats", "cpu_usage", "total_usage"}),
                                          U64(j, {"cpu_stats", "system_cpu_usage"}));
      st.CPULimit = cpu_limit;
      // CPUPercent is a share of all processors, so it is rescaled to the limit: on 8 processors,
      // 12.5 percent is one full CPU, and with a limit of 2 that gives 8 * 12.5 / 2 = 50. Without
      // a limit both percentages are equal.
      double p = processors_;
      double l = cpu_limit > 0 ? cpu_limit : p;
      st.CPUPercentOfLimit = l > 0 ? p * st.CPUPercent / l : 0;
      st.MemoryUsage = U64(j, {"memory_stats", "usage"});
      st.MemoryLimit = U64(j, {"memory_stats", "limit"});
      // A missing or zero limit leaves the percentage at 0 instead of dividing by zero.
      if (st.MemoryLimit != 0) {
        st.MemoryPercent =
            static_cast<double>(st.MemoryUsage) / static_cast<double>(st.MemoryLimit) * 100;
      }
      return st;
    } catch (const nlohmann::json::parse_error&) {
      return {};
    } catch (const std::exception& e) {
      logger_.Error("panic in CPU calculation", {{"container", id}, {"error", e.what()}});
      return {};
    }
  }

  // Compares the counters with the container's previous sample and stores the new one. If the
  // container used 50 more units while the system used 400, the result is 12.5. The first sample
  // has nothing to compare with and returns 0.
  double CPUPercentWithCache(const std::string& id, std::uint64_t total, std::uint64_t system) {
    auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    auto it = cpu_cache_.find(id);
    if (it == cpu_cache_.end()) {
      cpu_cache_[id] = CPUSample{total, system, now};
      return 0;
    }
    if (std::chrono::duration<double>(now - it->second.at).count() <= 0) return 0;
    // Converted before subtracting, since unsigned counters would wrap to a huge value when they
    // restart from zero. A negative difference reports 0, and the stored sample lets the next call
    // measure again.
    double d_total = static_cast<double>(total) - static_cast<double>(it->second.total);
    double d_system = static_cast<double>(system) - static_cast<double>(it->second.system);
    it->second = CPUSample{total, system, now};
    return d_total > 0 && d_system > 0 ? d_total / d_system * 100 : 0;
  }

  // Starts a refresh unless one is running or there is no client. background_mu_ is held
  // throughout so that two callers, or a caller and the destructor, cannot both touch the thread
  // object.
  void MaybeRefreshContainerSizes() {
    std::lock_guard bg(background_mu_);
    {
      std::unique_lock lock(mu_);
      if (size_refreshing_ || !client_) return;
      // Set before the thread exists, so a second collection arriving now returns above instead of
      // starting another one.
      size_refreshing_ = true;
    }
    // The previous refresh has cleared its flag, so it has ended or is about to.
    if (background_.joinable()) background_.join();
    background_ = std::jthread([this] { RefreshContainerSizes(); });
  }

  // Lists containers with their sizes, then refreshes volume sizes. The daemon is queried without
  // mu_, so collections carry on with the old sizes meanwhile.
  void RefreshContainerSizes() {
    auto client = Client();
    auto [ctx, cancel] = WithTimeout(root_, kSizeRefreshBudget);
    auto listed = client ? client->ListContainers(ctx, true, true)
                         : Result<std::vector<dockerclient::ContainerSummary>>(
                               std::unexpected(Error("docker client not initialized")));
    bool refreshed = false;
    if (!listed) {
      logger_.Debug("docker: background container-size refresh failed",
                    {{"error", listed.error()}});
    } else {
      std::unique_lock lock(mu_);
      // Entries are added or overwritten, not cleared; Prune removes those of containers that are
      // gone.
      for (const auto& c : *listed) size_cache_[c.ID] = ContainerSize{c.SizeRw, c.SizeRootFs};
      // Set only on success, so after a failure the next collection finds the refresh due again.
      last_size_at_ = std::chrono::steady_clock::now();
      refreshed = true;
    }
    // Runs after the lock above has been released, because it takes mu_ itself.
    if (refreshed) RefreshVolumeSizes(client);
    std::unique_lock lock(mu_);
    // Must stay the last step: once it is cleared, a collection may join this thread while holding
    // background_mu_, and any work added after it would make that collection wait.
    size_refreshing_ = false;
  }

  // Runs on the size refresh's own task, right after a successful container-size refresh.
  void RefreshVolumeSizes(const std::shared_ptr<dockerclient::Client>& client) {
    {
      std::unique_lock lock(mu_);
      if (volume_refreshing_ || !client) return;
      volume_refreshing_ = true;
    }
    auto [ctx, cancel] = WithTimeout(root_, kVolumeRefreshBudget);
    auto volumes = client->DiskUsageVolumes(ctx);
    if (!volumes) {
      logger_.Debug("Volume disk-usage query failed", {{"error", volumes.error()}});
    }
    std::unique_lock lock(mu_);
    if (volumes) {
      std::map<std::string, std::int64_t> sizes;
      for (const auto& v : *volumes) {
        // Volumes without usage data or with a negative size are left out, so they count as
        // unknown and not as empty.
        if (v.HasUsage && v.Size >= 0) sizes[v.Name] = v.Size;
      }
      // Replacing the whole map drops deleted volumes. When the query fails this is skipped and
      // the previous sizes remain.
      volume_size_cache_ = std::move(sizes);
    }
    volume_refreshing_ = false;
  }

  // Drops entries of containers that are no longer listed; without this the maps would grow with
  // each recreated container. It needs the full IDs of the listing, stopped containers included.
  // Volume sizes are not keyed by container and are replaced by their own refresh.
  void Prune(const std::vector<dockerclient::ContainerSummary>& listed) {
    std::set<std::string> ids;
    for (const auto& c : listed) ids.insert(c.ID);
    std::unique_lock lock(mu_);
    std::erase_if(cpu_cache_, [&](const auto& e) { return !ids.contains(e.first); });
    std::erase_if(size_cache_, [&](const auto& e) { return !ids.contains(e.first); });
    std::erase_if(inspect_cache_, [&](const auto& e) { return !ids.contains(e.first); });
  }

  // Dereferences Stacks without a test, so it is meant for a metric whose stacks have been set, as
  // in CollectDockerMetrics.
  void LogDetails(const DockerMetric& m) {
    logger_.Debug("Docker metrics collected successfully",
                  {{"total_containers", m.TotalContainers},
                   {"running_containers", m.RunningContainers},
                   {"stacks", m.Stacks->size()}});
    // Leaves before the loops, which would otherwise build a set of fields for each container and
    // port only to discard them.
    if (!logger_.Enabled(log::Level::kDebug)) return;
    for (std::size_t si = 0; si < m.Stacks->size(); ++si) {
      const auto& s = (*m.Stacks)[si];
      logger_.Debug("Docker stack details", {{"stack_index", si},
                                             {"stack_name", s.Name},
                                             {"containers_count", s.Containers.size()},
                                             {"running_containers", s.RunningContainers}});
      for (std::size_t ci = 0; ci < s.Containers.size(); ++ci) {
        const auto& c = s.Containers[ci];
        const auto& st = c.Stats;
        logger_.Debug("Docker container details", {{"stack_name", s.Name},
                                                   {"container_index", ci},
                                                   {"id", c.ID},
                                                   {"name", c.Name},
                                                   {"image", c.Image},
                                                   {"state", c.State},
                                                   {"status", c.Status},
                                                   {"ports_count", c.Ports ? c.Ports->size() : 0},
                                                   {"cpu_percent", st.CPUPercent},
                                                   {"cpu_limit", st.CPULimit},
                                                   {"cpu_percent_of_limit", st.CPUPercentOfLimit},
                                                   {"memory_usage", st.MemoryUsage},
                                                   {"memory_limit", st.MemoryLimit},
                                                   {"memory_percent", st.MemoryPercent},
                                                   {"network_rx", st.NetworkRx},
                                                   {"network_tx", st.NetworkTx},
                                                   {"block_read", st.BlockRead},
                                                   {"block_write", st.BlockWrite},
                                                   {"created", c.Created}});
        if (!c.Ports) continue;
        for (std::size_t pi = 0; pi < c.Ports->size(); ++pi) {
          const auto& p = (*c.Ports)[pi];
          logger_.Debug("Docker container port", {{"stack_name", s.Name},
                                                  {"container_name", c.Name},
                                                  {"port_index", pi},
                                                  {"private_port", p.PrivatePort},
                                                  {"public_port", p.PublicPort},
                                                  {"type", p.Type},
                                                  {"ip", p.IP}});
        }
      }
    }
  }

  // Prefers the given ID if it can still be inspected, whatever the container's state. Otherwise
  // it scores the whole listing and returns the best match, or nullopt when nothing matches or the
  // listing fails.
  std::optional<std::string> ResolveLiveContainerID(const Context& ctx,
                                                    dockerclient::Client& client,
                                                    const ContainerLogRef& ref) {
    if (!ref.ID.empty() && client.InspectContainer(ctx, ref.ID)) return ref.ID;
    auto listed = client.ListContainers(ctx, true, false);
    if (!listed) return std::nullopt;
    const dockerclient::ContainerSummary* best = nullptr;
    int best_score = 0;
    for (const auto& c : *listed) {
      int score = MatchScore(c, ref);
      // Tested before the running bonus; otherwise any running container would count as a match.
      if (score == 0) continue;
      // The bonus outweighs the kind of match: a running container matched by service scores 14
      // and beats a stopped one matched by name with 5. Equal scores go to the newest container.
      if (c.State == "running") score += 10;
      if (!best || score > best_score || (score == best_score && c.Created > best->Created)) {
        best = &c;
        best_score = score;
      }
    }
    if (!best) return std::nullopt;
    return best->ID;
  }

  // Rates how well a container fits the reference: 5 for its name, 4 for its Swarm service or for
  // Compose project and service together, 0 for none. Empty reference fields are skipped, so they
  // cannot match containers that lack the label.
  static int MatchScore(const dockerclient::ContainerSummary& c, const ContainerLogRef& ref) {
    auto label = [&](const char* key) {
      auto it = c.Labels.find(key);
      return it == c.Labels.end() ? std::string() : it->second;
    };
    if (!ref.Name.empty()) {
      for (const auto& n : c.Names) {
        // Docker lists names with a leading slash, which the reference is compared without.
        if ((n.starts_with("/") ? n.substr(1) : n) == ref.Name) return 5;
      }
    }
    if (!ref.SwarmService.empty() && label("com.docker.swarm.service.name") == ref.SwarmService) {
      return 4;
    }
    if (!ref.Project.empty() && !ref.Service.empty() &&
        label("com.docker.compose.project") == ref.Project &&
        label("com.docker.compose.service") == ref.Service) {
      return 4;
    }
    return 0;
  }

  log::Logger logger_;
  const int processors_;
  SettingsSource settings_;
  std::function<Result<std::unique_ptr<dockerclient::Client>>()> open_client_;
  // Drives the availability interval and the warning repeat, and is passed to proxies_ and
  // updates_. The caches in this class read steady_clock directly, so replacing this clock does
  // not age them.
  std::function<SteadyTime()> now_;
  ProxyDiscovery proxies_;
  const std::string hub_;
  ImageUpdates updates_;
  Context root_ = Context::Background();
  Canceler cancel_root_;

  std::shared_mutex mu_;  // guards everything below
  std::shared_ptr<dockerclient::Client> client_;
  bool available_ = false;
  std::optional<SteadyTime> last_check_;
  // Set while the daemon is unreachable and that has been said; cleared when it answers.
  std::optional<SteadyTime> last_unreachable_warning_;
  std::map<std::string, CPUSample> cpu_cache_;
  std::map<std::string, ContainerSize> size_cache_;
  // Empty until the first successful size refresh, which makes one due on the first collection.
  std::optional<SteadyTime> last_size_at_;
  bool size_refreshing_ = false;
  std::map<std::string, std::int64_t> volume_size_cache_;
  bool volume_refreshing_ = false;
  std::map<std::string, InspectDetails> inspect_cache_;

  std::mutex background_mu_;  // guards background_
  std::jthread background_;
};

}  // namespace

std::unique_ptr<DockerMetricsCollector> NewDockerCollector(log::Logger logger,
                                                           std::vector<std::string> traefik_dirs,
                                                           std::vector<std::string> nginx_dirs,
                                                           CollectorOptions options) {
  return std::make_unique<Collector>(std::move(logger), std::move(traefik_dirs),
                                     std::move(nginx_dirs), std::move(options));
}

// Moves each stack under the longest name prefix it shares with another stack. With names split
// into media web, media db and blog, the prefix media is counted twice, so the first two merge
// into media while blog keeps its name. With fewer than two stacks, or grouping off, the input
// comes back in its original order.
std::vector<DockerStack> mergeStacksByCommonPrefix(std::vector<DockerStack> stacks,
                                                   bool prefix_grouping) {
  if (stacks.size() < 2 || !prefix_grouping) return stacks;
  std::stable_sort(stacks.begin(), stacks.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::map<std::string, int> counts;
  std::vector<std::vector<std::string>> tokens;
  for (const auto& s : stacks) {
    tokens.push_back(nameTokens(s.Name));
    // Counts prefixes of every length, the full name included, so a stack named media also joins
    // media web under media.
    for (std::size_t k = 1; k <= tokens.back().size(); ++k)
      ++counts[JoinNameTokens(tokens.back(), k)];
  }
  std::vector<DockerStack> out;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    std::string target = stacks[i].Name;
    // Goes from longest to shortest so that the closest relatives are grouped first: app x and app
    // x y meet under app x, not under app. Stopping at 1 also keeps the unsigned counter from
    // wrapping and skips a name without tokens.
    for (std::size_t k = tokens[i].size(); k >= 1; --k) {
      std::string prefix = JoinNameTokens(tokens[i], k);
      if (counts[prefix] > 1) {
        target = prefix;
        break;
      }
    }
    // Positions are stored instead of pointers, because out may reallocate as it grows.
    auto [it, fresh] = index.try_emplace(target, out.size());
    if (fresh) out.push_back(DockerStack{.Name = target});
    DockerStack& dst = out[it->second];
    for (auto& c : stacks[i].Containers) dst.Containers.push_back(std::move(c));
    // Only the name, containers and counts are carried into the new stack; a field added to
    // DockerStack would need handling here too.
    dst.TotalContainers += stacks[i].TotalContainers;
    dst.RunningContainers += stacks[i].RunningContainers;
  }
  return out;
}

// Text that cannot be parsed yields the current time in UTC, so the result is never empty.
std::string parseContainerCreatedTime(std::string_view text) {
  if (auto t = ReformatRFC3339(text)) return *t;
  return FormatWholeSeconds(std::chrono::system_clock::now(), 0, "Z");
}

std::string parseContainerFinishedTime(std::string_view text) {
  // Docker reports this zero time for a container that has not finished. It would parse as a valid
  // date, so it is turned into an empty string first; unlike the creation time, unreadable text
  // also becomes empty.
  if (text.empty() || text == "0001-01-01T00:00:00Z") return {};
  return ReformatRFC3339(text).value_or("");
}

}  // namespace keldra::metrics::docker
