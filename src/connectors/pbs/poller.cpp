/*
 * Turns each backup server connector it is handed into one host row, a batch of samples and a
 * stored backup detail. A cycle runs from RunOnce to SyncConnector, which reads the node status,
 * looks for a hypervisor above the server, upserts the row and then builds the detail, because the
 * row's id keys the stored document. A failed status read ends the connector's cycle with a
 * recorded status, while failed datastore or task reads just leave parts of the detail empty.
 * Snapshot and IngestRemoteSnapshot read and write the same stored documents outside the cycle.
 */
#include "connectors/pbs/poller.h"

#include <arpa/inet.h>

#include <algorithm>

#include "connectors/proxmox/poller.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/json_text.h"

namespace keldra::connectors::pbs {

namespace {

using cluster::hosts::ConnectorHostInfo;
using cluster::hosts::Host;

constexpr std::chrono::seconds kSyncLimit{30};
constexpr int kTaskLimit = 100;
// Save and LoadDocument must use the same kind, or Snapshot would not find what Store wrote.
constexpr std::string_view kDetailKind = "pbs";

std::int64_t UnixNow(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// The endpoint's host without brackets or port; empty when the endpoint does not parse.
std::string EndpointHost(std::string_view endpoint) {
  std::string e(strings::Trim(endpoint));
  while (e.ends_with('/')) e.pop_back();
  auto url = httpclient::ParseURL(e);
  if (!url) return {};
  std::string host = url->host;
  // inet_pton takes IPv6 without brackets, so "[::1]" (5 characters) becomes the 3 characters
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Parses only and looks no name up, so "localhost" is not a literal. The buffer has the IPv6 size,
// which also holds an IPv4 result.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// "localhost" counts as no name, since a server that lists no nodes is reported that way and many
// servers would share it.
std::string HostName(std::string_view node, std::string_view endpoint) {
  if (!node.empty() && node != "localhost") return std::string(node);
  if (std::string host = EndpointHost(endpoint); !host.empty()) return host;
  if (!endpoint.empty()) return std::string(strings::Trim(endpoint));
  return "pbs";
}

// The other initializers read deps_, not the moved-from parameter, so deps_ has to stay the first
// member declared.
Poller::Poller(PollerDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : SystemClock()),
      polling_(registry::kTypePBS, kSyncLimit, deps_.logger, deps_.connectors, deps_.cipher,
               deps_.raft, deps_.owns, deps_.is_leader),
      rows_({.source = "pbs"}, deps_.logger, deps_.hosts, deps_.raft, deps_.caught_up, clock_) {}

// The loop's callback captures this, so the loop is stopped before any member goes away.
Poller::~Poller() { Stop(); }

void Poller::Start() {
  loop_.Start(deps_.tick, false, [this](const Context& ctx) { RunOnce(ctx); });
}

void Poller::Stop() { loop_.Stop(); }

void Poller::TriggerSync() { loop_.Trigger(); }

void Poller::RunOnce(const Context& ctx) {
  (void)polling_.ForEach(ctx, [&](const Context& sync_ctx, const registry::Connector& c) {
    SyncConnector(sync_ctx, c);
  });
}

// Early returns differ: a client or node status error is written to the connector, while a failed
// host lookup or upsert leaves its status as it was. OK is written last, after the samples went
// out.
void Poller::SyncConnector(const Context& ctx, const registry::Connector& c) {
  auto secret = polling_.Secret(ctx, c);
  if (!secret) return;
  auto client = Client::New(c.Endpoint, c.TokenID, *secret, c.SkipTLSVerify);
  if (!client)
    return polling_.SetStatus(ctx, c.ID, registry::kStatusUnreachable, client.error().Message());
  // NodeName gives no error to check; a dead server shows up in the status request that follows.
  std::string node = client->NodeName(ctx);
  auto status = client->GetNodeStatus(ctx, node);
  if (!status) {
    // An AuthError detail, as for a 401 reply, selects auth_failed; any other error counts as
    // unreachable.
    bool auth = status.error().Detail<AuthError>() != nullptr;
    return polling_.SetStatus(ctx, c.ID,
                              auth ? registry::kStatusAuthFailed : registry::kStatusUnreachable,
                              status.error().Message());
  }
  // A failed version read is tolerated and leaves PlatformVersion empty.
  auto version = client->Version(ctx);

  // Identifies the row across cycles, for example "pbs:pbs/localhost:8007/pbs1". Another format
  // would no longer match the rows already stored.
  std::string key = std::string(registry::kTypePBS) + ":" + c.Fingerprint + "/" + node;
  std::string host = EndpointHost(c.Endpoint);
  ConnectorHostInfo report;
  report.Name = HostName(node, c.Endpoint);
  report.MacAddress = key;
  report.IPv4 = IsIPLiteral(host) ? host : std::string();
  report.OS = "linux";
  report.Platform = "proxmox-backup-server";
  report.PlatformVersion = version ? *version : std::string();
  report.KernelVersion = std::string(strings::Trim(status->KVersion));
  // With the clock at 10000 and an uptime of 3600 the boot time is 6400; without an uptime it
  // stays 0.
  report.BootTime = status->Uptime > 0 ? UnixNow(clock_) - status->Uptime : 0;
  report.ExternalID = key;
  report.GuestStatus = "online";

  // On failure nothing is written, because a report with an empty type and parent would claim that
  // the server is no guest.
  auto topology = GuestTopology(ctx, key, report.IPv4);
  if (!topology) {
    deps_.logger.Warn("pbs: host lookup failed, skipping the write this cycle",
                      {{"host", report.Name}, {"error", topology.error()}});
    return;
  }
  report.HostType = topology->first;
  report.ParentMAC = topology->second;

  auto row = rows_.Upsert(ctx, report);
  if (!row) return;

  const NodeStatus& ns = *status;
  auto load = LoadAvgFloats(ns);
  proxmox::Samples samples;
  samples.cpu = metrics::cpu::CPUMetric{};
  // The status gives a fraction: 0.25 becomes 25 percent.
  samples.cpu->UsagePercent = ns.CPU * 100;
  samples.cpu->Cores = ns.Processors.CPUs;
  samples.cpu->ModelName = ns.Processors.Model;
  samples.cpu->LoadAvg1 = load[0];
  samples.cpu->LoadAvg5 = load[1];
  samples.cpu->LoadAvg15 = load[2];
  samples.memory = metrics::memory::MemoryMetric{};
  samples.memory->Total = ns.Memory.Total;
  samples.memory->Used = ns.Memory.Used;
  samples.memory->Free = ns.Memory.Free;
  samples.memory->Available = ns.Memory.Free;
  samples.memory->UsagePercent = UsagePercent(ns.Memory.Used, ns.Memory.Total);
  samples.disk = metrics::disk::DiskMetric{};
  samples.disk->Total = ns.Root.Total;
  samples.disk->Used = ns.Root.Used;
  samples.disk->Free = ns.Root.Free;
  samples.disk->UsagePercent = UsagePercent(ns.Root.Used, ns.Root.Total);

  // Built before the metrics are submitted because the batch carries it.
  Status detail = RefreshDetail(ctx, *client, node, row->ID);
  SubmitMetrics(ctx, *row, samples, detail);
  (void)deps_.connectors.UpdateLocalStatus(ctx, c.ID, registry::kStatusOK, "", clock_.Now());
}

// Finds the host type and parent MAC of a server that itself runs as a guest, matching by address:
// first a Proxmox guest row, then the server's own earlier row. A pair of empty strings means no
// parent was found.
Result<std::pair<std::string, std::string>> Poller::GuestTopology(const Context& ctx,
                                                                  const std::string& key,
                                                                  const std::string& ipv4) {
  using Topology = std::pair<std::string, std::string>;
  // Without this, an empty address would match every guest row that has none either.
  if (ipv4.empty()) return Topology{};
  auto rows = deps_.hosts.GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  const Host* own = nullptr;
  std::vector<std::string> hypervisors;
  for (const auto& r : *rows) {
    if (r.ExternalID == key) own = &r;
    if (r.HostType == "hypervisor") hypervisors.push_back(strings::ToLower(r.MacAddress));
  }
  for (const auto& r : *rows) {
    // The server's own row may carry a type and parent from an earlier cycle, so it is left to the
    // fallback below.
    if (r.ExternalID == key || r.IPv4 != ipv4 || r.ParentMAC.empty()) continue;
    if ((r.HostType == "vm" || r.HostType == "lxc") && r.ExternalID.starts_with("proxmox:")) {
      return Topology{r.HostType, r.ParentMAC};
    }
  }
  // The guest row may be gone (folded into this one); a parent that is still a watched
  // hypervisor keeps the server below it.
  if (own != nullptr && own->IPv4 == ipv4 && !own->ParentMAC.empty() &&
      std::ranges::find(hypervisors, strings::ToLower(own->ParentMAC)) != hypervisors.end()) {
    return Topology{own->HostType, own->ParentMAC};
  }
  return Topology{};
}

// Works with whatever can be read: each failure is logged at debug level and leaves its part
// empty. When the usage read fails, the group loop has no datastores to visit.
Status Poller::RefreshDetail(const Context& ctx, const Client& client, const std::string& node,
                             std::uint64_t host_id) {
  Status detail;
  auto usage = client.GetDatastoreUsage(ctx);
  if (!usage) {
    deps_.logger.Debug("pbs: datastore usage unavailable", {{"error", usage.error()}});
  } else {
    for (auto& d : *usage) {
      d.UsagePercent = UsagePercent(d.Used, d.Total);
      detail.Datastores.push_back(std::move(d));
    }
  }
  for (const auto& d : detail.Datastores) {
    auto groups = client.DatastoreGroups(ctx, d.Store);
    if (!groups) {
      deps_.logger.Debug("pbs: datastore groups unavailable",
                         {{"store", d.Store}, {"error", groups.error()}});
      continue;
    }
    // Stays empty when the snapshots cannot be read; the groups are then still listed, without
    // name and size.
    std::map<std::string, SnapshotInfo> latest;
    if (auto snaps = client.DatastoreSnapshots(ctx, d.Store); !snaps) {
      deps_.logger.Debug("pbs: datastore snapshots unavailable",
                         {{"store", d.Store}, {"error", snaps.error()}});
    } else {
      latest = LatestSnapshotInfo(*snaps);
    }
    for (auto& g : GroupsOf(d.Store, *groups, latest)) detail.Groups.push_back(std::move(g));
  }
  // Merges the datastores' groups newest first: 2000 and 1500 from one store and 3000 from another
  // become 3000, 2000, 1500. Equal times keep their order.
  std::stable_sort(
      detail.Groups.begin(), detail.Groups.end(),
      [](const BackupGroup& a, const BackupGroup& b) { return a.LastBackup > b.LastBackup; });
  if (auto tasks = client.Tasks(ctx, node, kTaskLimit); !tasks) {
    deps_.logger.Debug("pbs: tasks unavailable", {{"error", tasks.error()}});
  } else {
    detail.Backups = BuildBackupHealth(std::move(*tasks));
  }
  detail.UpdatedAt = clock_.Now();
  Store(ctx, host_id, detail);
  // Store set the id on its own copy, so the returned detail needs it too.
  detail.HostID = host_id;
  return detail;
}

// Takes the detail by value and overwrites its HostID, so an id set by another node never reaches
// the stored document.
void Poller::Store(const Context& ctx, std::uint64_t host_id, Status detail) {
  if (deps_.details == nullptr) return;
  detail.HostID = host_id;
  // The change key leaves the build time out, so an unchanged detail is not rewritten each tick.
  Status key = detail;
  key.UpdatedAt = {};
  if (auto st = deps_.details->Save(ctx, host_id, kDetailKind, ToJson(key).dump(), ToJson(detail));
      !st) {
    deps_.logger.Debug("pbs: store snapshot", {{"host_id", host_id}, {"error", st.error()}});
  }
}

void Poller::IngestRemoteSnapshot(const Context& ctx, std::uint64_t host_id, std::string_view raw) {
  // With exceptions turned off, bad input gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  auto detail =
      j.is_discarded() ? Result<Status>(Failf("pbs: detail is not JSON")) : StatusFromJson(j);
  if (!detail) {
    deps_.logger.Debug("pbs: decode remote snapshot",
                       {{"host_id", host_id}, {"error", detail.error()}});
    return;
  }
  Store(ctx, host_id, std::move(*detail));
}

// A failed load, a missing document and undecodable data all become the same not-found error, so
// callers have one case to handle.
Result<Status> Poller::Snapshot(const Context& ctx, std::uint64_t host_id) {
  if (deps_.details == nullptr) return Fail(db::kErrRecordNotFound);
  auto doc = deps_.details->LoadDocument(ctx, host_id, kDetailKind);
  if (!doc || !doc->has_value()) return Fail(db::kErrRecordNotFound);
  auto j = nlohmann::json::parse((*doc)->data, nullptr, false);
  auto detail = j.is_discarded() ? Result<Status>(Fail(db::kErrRecordNotFound)) : StatusFromJson(j);
  if (!detail) return Fail(db::kErrRecordNotFound);
  detail->HostID = host_id;
  return detail;
}

void Poller::SubmitMetrics(const Context& ctx, const Host& row, const proxmox::Samples& s,
                           const Status& detail) {
  // The callback holds detail by reference and must therefore run before SubmitSamples returns.
  proxmox::SubmitSamples(ctx, {deps_.samples, deps_.publish, deps_.broadcast}, row, clock_.Now(), s,
                         [&detail](cluster::metricstream::MetricBatchPayload& batch) {
                           batch.SetMember(kBatchMember, record::DumpLenient(ToJson(detail)));
                         });
}

}  // namespace keldra::connectors::pbs
