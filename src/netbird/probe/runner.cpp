/*
 * Plans and runs the probes of a NetBird connector, stores their results for this node and
 * exchanges reports with other nodes. Two loops each fetch a fresh plan, turn it into jobs and run
 * them on a few threads; afterwards they remove rows that no longer belong to the plan. Results
 * measured elsewhere come in through the Record methods and land in the same store. Changes set a
 * shared dirty flag, which Outgoing reads to decide whether a report is due, while IngestRemote
 * stores the reports of others. Each loop has its own round mutex, and a third mutex guards the
 * sending state.
 */
#include "netbird/probe/runner.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "lib/base/duration.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/lenient.h"

namespace keldra::netbird::probe {

namespace {

// The probe overrides of a NetBird connector's configuration.
struct ProbeConfig {
  // An empty Signal or STUN lets RoundInfra derive the address from the connector's endpoint.
  // Relays have no such fallback.
  std::vector<std::string> Relays;
  std::string Signal, STUN;
};
constexpr auto Fields(record::Of<ProbeConfig>) {
  return std::tuple{record::F("relays", &ProbeConfig::Relays),
                    record::F("signal", &ProbeConfig::Signal),
                    record::F("stun", &ProbeConfig::STUN)};
}

using std::chrono::seconds;

// This cap and the next one limit the local jobs and also the lists taken from a remote report.
constexpr std::size_t kMaxInfraJobs = 64;
constexpr std::size_t kMaxServices = 500;
constexpr std::size_t kMaxNodeBytes = 128;
constexpr std::size_t kParallelChecks = 4;
// Service rounds run at least this often even when the checks are due less often, so that rows of
// removed services go soon.
constexpr auto kServiceTick = seconds(15);
constexpr auto kResendEvery = seconds(120);
// Counts the first report after a change too: three calls of Outgoing give a report, then the
// resend interval applies again.
constexpr int kRepeatsAfterChange = 3;
constexpr auto kRecordTimeout = seconds(5);

constexpr std::string_view kTargetSignal = "signal";
constexpr std::string_view kTargetSTUN = "stun";
constexpr std::string_view kTargetRelay = "relay";
constexpr std::string_view kTargetManagement = "management";
constexpr std::string_view kTargetProxyCluster = "proxy_cluster";

std::string Join(const std::string& host, std::string_view port) {
  return Endpoint{host, std::string(port)}.Dial();
}

// The host of a management URL, without brackets; empty when it is not a URL.
std::string URLHost(std::string_view endpoint) {
  auto url = httpclient::ParseURL(endpoint);
  if (!url) return "";
  return Unbracketed(url->host);
}

}  // namespace

// Text that does not parse, zero and negative values give the fallback as it is. Only a parsed
// value is raised to kMinInterval.
std::chrono::nanoseconds DurationSetting(std::string_view text, std::chrono::nanoseconds fallback) {
  auto d = ParseDuration(strings::Trim(text));
  if (!d || *d <= std::chrono::nanoseconds::zero()) return fallback;
  return std::max<std::chrono::nanoseconds>(*d, kMinInterval);
}

InfraTargets InfraEndpoints(std::string_view endpoint, const std::vector<std::string>& relays,
                            const CloudHosts& cloud) {
  InfraTargets out;
  auto url = httpclient::ParseURL(endpoint);
  // Without a usable host, Signal and STUN stay empty and RoundInfra adds no job for them unless
  // the plan overrides them; the relays are still collected.
  if (url && !Unbracketed(url->host).empty()) {
    std::string host = Unbracketed(url->host);
    if (host == cloud.Management) {
      out.Signal = Join(cloud.Signal, "443");
      out.STUN = Join(cloud.STUN, "5555");
    } else {
      std::string port = !url->port.empty() ? url->port : (url->scheme == "http" ? "80" : "443");
      out.Signal = (url->scheme == "http" ? "http://" : "") + Join(host, port);
      out.STUN = Join(host, "3478");
    }
  }
  std::set<std::string> seen;
  for (const auto& r : relays) {
    std::string t(strings::Trim(r));
    // Blank entries and repeats are skipped after trimming; the first of equal relays keeps its
    // place in the order.
    if (t.empty() || !seen.insert(t).second) continue;
    out.Relays.push_back(std::move(t));
  }
  return out;
}

PlanFunc NewProbePlanner(connectors::registry::Repository& repository,
                         std::function<bool(const connectors::registry::Connector&)> owns,
                         netbird::Store& snapshots) {
  // The returned function holds references to the repository and the snapshot store, so both must
  // outlive it.
  return [&repository, owns = std::move(owns),
          &snapshots](const Context& ctx) -> keldra::Result<Plan> {
    auto rows = repository.List(ctx);
    // A failed listing must stay an error. An empty plan would read as "not configured", and
    // RoundInfra would then delete this node's rows.
    if (!rows) return Fail(rows.error());
    Plan plan;
    const connectors::registry::Connector* c = nullptr;
    for (const auto& r : *rows) {
      if (r.Type == connectors::registry::kTypeNetBird && r.Enabled) {
        // The first enabled connector in list order wins. The pointer refers into rows, which
        // lives until the function returns.
        c = &r;
        break;
      }
    }
    if (c == nullptr) return plan;
    plan.Configured = true;
    plan.OwnsServices = owns ? owns(*c) : true;
    plan.Endpoint = c->Endpoint;
    if (!c->Config.empty()) {
      // Parsing with exceptions switched off turns malformed JSON into a discarded value, so a
      // broken configuration does not throw here.
      auto config =
          record::FromLenient<ProbeConfig>(nlohmann::json::parse(c->Config, nullptr, false));
      plan.Relays = std::move(config.Relays);
      plan.Signal = std::move(config.Signal);
      plan.STUN = std::move(config.STUN);
    }
    if (plan.OwnsServices) {
      auto snap = snapshots.Get(ctx, c->Fingerprint);
      if (snap && snap->Found) {
        for (const auto& s : snap->Value.Services) {
          plan.Services.push_back({s.Domain, s.Mode, s.Port, s.Auth, s.Enabled});
        }
      }
    }
    return plan;
  };
}

Runner::Runner(RunnerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.checker) deps_.checker = std::make_shared<const Checker>();
}

Runner::~Runner() { Stop(); }

void Runner::Start() {
  svc_loop_.Start(
      std::min<std::chrono::nanoseconds>(deps_.service_every, kServiceTick), true,
      [this](const Context& ctx) { RoundServices(ctx, std::chrono::system_clock::now()); });
  infra_loop_.Start(deps_.infra_every, true, [this](const Context& ctx) {
    RoundInfra(ctx, std::chrono::system_clock::now());
  });
}

void Runner::Stop() {
  infra_loop_.Stop();
  svc_loop_.Stop();
}

void Runner::MarkDirty() {
  std::lock_guard lock(mu_);
  dirty_ = true;
}

std::optional<Plan> Runner::GetPlan(const Context& ctx) {
  // Callers use deps_.store without a check of their own once they hold a plan, so a missing store
  // has to end here. With no plan a round stops and leaves the stored rows alone.
  if (!deps_.plan || deps_.store == nullptr) return std::nullopt;
  auto plan = deps_.plan(ctx);
  if (!plan) {
    deps_.logger.Debug("netbird probe: plan", {{"error", plan.error().Message()}});
    return std::nullopt;
  }
  return std::move(*plan);
}

void Runner::RoundInfra(const Context& ctx, Time now) {
  // Keeps infrastructure rounds from overlapping. Service rounds take another mutex and may run at
  // the same time.
  std::lock_guard round(infra_mu_);
  auto plan = GetPlan(ctx);
  if (!plan) return;
  Identity id = deps_.identity ? deps_.identity() : Identity{};
  if (!plan->Configured) {
    if (auto st = deps_.store->DeleteNode(ctx, id.Node, id.Site); !st) {
      deps_.logger.Debug("netbird probe: clear", {{"error", st.error().Message()}});
    }
    return;
  }
  std::vector<std::string> candidates = plan->Relays;
  if (deps_.extra_relays) {
    for (auto& r : deps_.extra_relays()) candidates.push_back(std::move(r));
  }
  InfraTargets targets = InfraEndpoints(plan->Endpoint, candidates, deps_.cloud);
  std::string signal(strings::Trim(plan->Signal));
  if (signal.empty()) signal = targets.Signal;
  std::string stun(strings::Trim(plan->STUN));
  if (stun.empty()) stun = targets.STUN;
  // NetBird's hosted signal server presents the management host's certificate.
  std::vector<std::string> alt_names;
  if (plan->Signal.empty() && !deps_.cloud.Management.empty() &&
      URLHost(plan->Endpoint) == deps_.cloud.Management) {
    alt_names.push_back(deps_.cloud.Management);
  }
  auto checker = deps_.checker;
  std::vector<Job> jobs;
  if (!signal.empty()) {
    // Plain HTTP has no certificate to verify, so an open port is enough for such a signal
    // address.
    if (signal.starts_with("http://")) {
      jobs.push_back(
          {std::string(kKindInfra), std::string(kTargetSignal), signal, std::nullopt,
           [checker, signal](const Context& c) { return checker->TCPConnect(c, signal); }});
    } else {
      jobs.push_back({std::string(kKindInfra), std::string(kTargetSignal), signal, std::nullopt,
                      [checker, signal, alt_names](const Context& c) {
                        return checker->TLSHandshake(c, signal, alt_names);
                      }});
    }
  }
  if (!stun.empty()) {
    jobs.push_back({std::string(kKindInfra), std::string(kTargetSTUN), stun, std::nullopt,
                    [checker, stun](const Context& c) { return checker->STUNBinding(c, stun); }});
  }
  for (const auto& relay : targets.Relays) {
    jobs.push_back({std::string(kKindInfra), std::string(kTargetRelay), relay, std::nullopt,
                    [checker, relay](const Context& c) { return checker->Relay(c, relay); }});
  }
  // Signal and STUN were added first, so the cut falls on the last relays: with both present, 62
  // relays remain. The keep set is built after the cut, and relays beyond it lose their rows
  // below.
  if (jobs.size() > kMaxInfraJobs) jobs.resize(kMaxInfraJobs);
  std::set<Key> keep;
  for (const auto& j : jobs) keep.insert({j.target, CutBytes(j.endpoint, kMaxKeyBytes)});
  // Exec returns only when the checks are done, so the rows read next already include this round's
  // results.
  Exec(ctx, id, std::move(jobs), now);

  if (auto rows = deps_.store->Local(ctx, id.Node, id.Site)) {
    for (const auto& row : *rows) {
      // Management and proxy cluster rows do not come from jobs but from the Record methods. They
      // are never in the keep set and would be deleted each round without these two conditions.
      if (row.Kind != kKindInfra || row.Target == kTargetManagement ||
          row.Target == kTargetProxyCluster || keep.contains({row.Target, row.Endpoint})) {
        continue;
      }
      (void)deps_.store->DeleteRow(ctx, row);
      MarkDirty();
    }
  }
  // A node that does not own the services drops those recorded rows.
  if (!plan->OwnsServices) {
    for (auto target : {kTargetManagement, kTargetProxyCluster}) {
      auto n = deps_.store->DeleteTarget(ctx, id.Node, id.Site, kKindInfra, target);
      if (!n) {
        deps_.logger.Debug("netbird probe: drop poll rows", {{"error", n.error().Message()}});
      } else if (*n > 0) {
        MarkDirty();
      }
    }
  }
  if (auto st = deps_.store->PruneStale(ctx, id.Node, id.Site, now); !st) {
    deps_.logger.Debug("netbird probe: prune stale", {{"error", st.error().Message()}});
  }
}

Runner::Job Runner::ServiceJob(const Service& s) const {
  auto checker = deps_.checker;
  Job job{.kind = std::string(kKindService), .target = s.Domain};
  if (s.Mode == "tcp" || s.Mode == "tls") {
    job.endpoint = s.Domain + ":" + std::to_string(s.Port);
    job.ex = Extra{job.endpoint, s.Mode, s.Auth};
    job.run = [checker, ep = job.endpoint](const Context& c) { return checker->TCPConnect(c, ep); };
  } else {
    job.endpoint = "https://" + s.Domain;
    if (s.Port != 0 && s.Port != 443) job.endpoint += ":" + std::to_string(s.Port);
    job.ex = Extra{"https://" + s.Domain, s.Mode, s.Auth};
    job.run = [checker, ep = job.endpoint](const Context& c) { return checker->HTTPGet(c, ep); };
  }
  return job;
}

void Runner::RoundServices(const Context& ctx, Time now) {
  std::lock_guard round(svc_mu_);
  auto plan = GetPlan(ctx);
  if (!plan || !plan->Configured) return;
  Identity id = deps_.identity ? deps_.identity() : Identity{};
  std::set<Key> keep;
  std::vector<Job> jobs;
  if (plan->OwnsServices) {
    // The one second of slack absorbs timer jitter. With an interval of 60 seconds, a round 59.5
    // seconds after the last one still checks, where a strict comparison would put it off to the
    // next tick.
    bool due = last_svc_ == Time{} || now - last_svc_ >= deps_.service_every - seconds(1);
    std::size_t accepted = 0;
    for (const auto& s : plan->Services) {
      if (!s.Enabled || s.Mode == "udp") continue;
      if (accepted++ >= kMaxServices) break;
      Job job = ServiceJob(s);
      // The key is kept in every round, whether the checks are due or not. Otherwise the pruning
      // below would get an empty set between two due rounds.
      keep.insert({job.target, CutBytes(job.endpoint, kMaxKeyBytes)});
      if (due) jobs.push_back(std::move(job));
    }
    if (due) last_svc_ = now;
  }
  Exec(ctx, id, std::move(jobs), now);
  auto n = deps_.store->PruneLocal(ctx, id.Node, id.Site, kKindService, keep);
  if (!n) {
    deps_.logger.Debug("netbird probe: prune services", {{"error", n.error().Message()}});
  } else if (*n > 0) {
    MarkDirty();
  }
}

void Runner::Exec(const Context& ctx, const Identity& id, std::vector<Job> jobs, Time at) {
  if (jobs.empty()) return;
  // Workers share this counter; each increment hands out an index once, so no job runs twice and a
  // slow check holds up only its own thread.
  std::atomic<std::size_t> next = 0;
  auto worker = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      Result r = job.run(ctx);
      auto [changed, st] = deps_.store->PutLocal(ctx, id.Node, id.Site, job.kind, job.target,
                                                 job.endpoint, job.ex, std::move(r), at);
      if (!st) {
        deps_.logger.Debug("netbird probe: store",
                           {{"target", job.target}, {"error", st.error().Message()}});
      }
      if (changed) MarkDirty();
    }
  };
  // Declared last, so the threads are joined first on return, while the counter, the worker and
  // the jobs they refer to still exist.
  std::vector<std::jthread> threads;
  std::size_t n = std::min(kParallelChecks, jobs.size());
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
}

void Runner::RecordInfra(std::string_view target, std::string_view endpoint, const Result& r) {
  if (deps_.store == nullptr) return;
  Identity id = deps_.identity ? deps_.identity() : Identity{};
  // These calls come from outside a round and have no context of their own, so a time limit keeps
  // a slow store from blocking the caller for long.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordTimeout);
  auto [changed, st] = deps_.store->PutLocal(ctx, id.Node, id.Site, kKindInfra, target, endpoint,
                                             std::nullopt, r, std::chrono::system_clock::now());
  if (!st) {
    deps_.logger.Debug("netbird probe: store",
                       {{"target", std::string(target)}, {"error", st.error().Message()}});
    return;
  }
  if (changed) MarkDirty();
}

void Runner::RecordManagement(std::string_view endpoint, bool reachable,
                              std::chrono::nanoseconds elapsed, const Error* err) {
  Result r{.OK = reachable,
           .LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
           .CheckedAt = std::chrono::system_clock::now()};
  // An error overrides the reachable flag, so a result with an error text is never marked as up.
  // The latency is kept either way, cut to whole milliseconds.
  if (err != nullptr) {
    r.OK = false;
    r.Error = CutBytes(err->Message(), kMaxErrorBytes);
  }
  RecordInfra(kTargetManagement, endpoint, r);
}

void Runner::RecordProxyCluster(std::string_view endpoint, bool online, std::int64_t connected) {
  // Being online is not enough: at least one proxy must be connected. Online with 0 connected
  // gives "no connected proxies", and offline gives "cluster offline" whatever the count.
  Result r{.OK = online && connected > 0, .CheckedAt = std::chrono::system_clock::now()};
  if (!online) {
    r.Error = "cluster offline";
  } else if (connected == 0) {
    r.Error = "no connected proxies";
  }
  RecordInfra(kTargetProxyCluster, endpoint, r);
}

// The endpoint is ignored: the rows of this target go for the whole node.
void Runner::ForgetProxyCluster(std::string_view /*endpoint*/) {
  if (deps_.store == nullptr) return;
  Identity id = deps_.identity ? deps_.identity() : Identity{};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordTimeout);
  auto n = deps_.store->DeleteTarget(ctx, id.Node, id.Site, kKindInfra, kTargetProxyCluster);
  if (n && *n > 0) MarkDirty();
}

std::optional<std::string> Runner::Outgoing(const Context& ctx, Time now) {
  if (deps_.store == nullptr) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    // Turning the flag into a count at once means that a change arriving while the report is built
    // sets the flag anew and is seen by the next call.
    if (dirty_) {
      dirty_ = false;
      repeats_ = kRepeatsAfterChange;
    }
    bool due = repeats_ > 0 || sent_at_ == Time{} || now - sent_at_ >= kResendEvery;
    if (!due) return std::nullopt;
  }
  // The lock is not held while the store works, so MarkDirty does not wait for it.
  Identity id = deps_.identity ? deps_.identity() : Identity{};
  auto report = deps_.store->MakeReport(ctx, id.Node, id.Site, now);
  // Leaving here touches neither the count nor the sending time, so the next call tries again at
  // once.
  if (!report || (report->Infra.empty() && report->Services.empty())) return std::nullopt;
  std::string text = EncodeReport(*report);
  std::lock_guard lock(mu_);
  if (repeats_ > 0) --repeats_;
  sent_at_ = now;
  return text;
}

void Runner::IngestRemote(const Context& ctx, std::string_view text) {
  if (deps_.store == nullptr) return;
  auto report = DecodeReport(text);
  if (!report || report->Node.empty()) return;
  Identity id = deps_.identity ? deps_.identity() : Identity{};
  // A node's own report is ignored if it comes back; the store already holds those results as
  // local rows. Both node and site must match, so the same node name at another site is accepted.
  if (report->Node == id.Node && report->Site == id.Site) return;
  // The lists and names come from another node, so they are cut to the local limits before they
  // are stored.
  if (report->Infra.size() > kMaxInfraJobs) report->Infra.resize(kMaxInfraJobs);
  if (report->Services.size() > kMaxServices) report->Services.resize(kMaxServices);
  report->Node = CutBytes(report->Node, kMaxNodeBytes);
  report->Site = CutBytes(report->Site, kMaxNodeBytes);
  // A report without a time is dated on arrival, since the default value would place it at the
  // clock's epoch.
  if (report->At == Time{}) report->At = std::chrono::system_clock::now();
  if (auto st = deps_.store->Replace(ctx, *report); !st) {
    deps_.logger.Warn(
        "netbird probe: store remote report",
        {{"node", report->Node}, {"site", report->Site}, {"error", st.error().Message()}});
  }
}

}  // namespace keldra::netbird::probe
