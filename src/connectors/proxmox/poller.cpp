/*
 * Brings the stored host rows in line with what each polled Proxmox connector lists. A cycle takes
 * one connector at a time: it fetches the resource list, syncs the nodes, then the guests, which
 * need their node's MAC as parent link, and last drops the cache entries and rows the list no
 * longer backs. The names met on the way are gathered in sets, and those sets decide what may go,
 * so a connector whose list could not be fetched loses nothing. Samples are derived in the same
 * pass, for running machines whose row comes from the connector alone.
 */
#include "connectors/proxmox/poller.h"

#include "cluster/hosts/identity.h"
#include "connectors/proxmox/prober.h"
#include "lib/base/strings.h"

namespace keldra::connectors::proxmox {

namespace {

using cluster::hosts::ConnectorHostInfo;
using cluster::hosts::Host;

constexpr std::chrono::seconds kSyncLimit{45};

std::int64_t UnixNow(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

// Members are built in the order the class declares them, so deps_ is filled first and the rest
// read from it, not from the moved-from parameter. A clock passed in must outlive the poller.
Poller::Poller(PollerDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : SystemClock()),
      polling_(registry::kTypeProxmox, kSyncLimit, deps_.logger, deps_.connectors, deps_.cipher,
               deps_.raft, deps_.owns, deps_.is_leader),
      rows_(
          {.source = "proxmox", .mac_moves = true, .repark_vanished = true, .log_read_back = true},
          deps_.logger, deps_.hosts, deps_.raft, deps_.caught_up, clock_) {}

// loop_ is declared before the mutex and the caches, so left to itself it would be destroyed after
// them; stopping it here ends the cycles while those members still exist.
Poller::~Poller() { Stop(); }

void Poller::Start() {
  loop_.Start(deps_.tick, false, [this](const Context& ctx) { RunOnce(ctx); });
}

void Poller::Stop() { loop_.Stop(); }

void Poller::TriggerSync() { loop_.Trigger(); }

void Poller::RunOnce(const Context& ctx) {
  Cycle(ctx);
  SelfLink(ctx);
}

// Each connector's prefixes are noted before its sync, so one that fails this time still counts as
// connected and keeps its cache entries. The closing slash matters: "3/" does not match a key of
// connector 31.
void Poller::Cycle(const Context& ctx) {
  std::set<std::string> kept_ids, kept_prefixes;
  bool listed = polling_.ForEach(ctx, [&](const Context& sync_ctx, const registry::Connector& c) {
    kept_ids.insert(std::to_string(c.ID) + "/");
    kept_prefixes.insert("proxmox:" + c.Fingerprint + "/");
    SyncConnector(sync_ctx, c);
  });
  // After a failed listing the sets may be empty or short, and evicting by them would drop entries
  // of connectors that still exist.
  if (listed) EvictDisconnected(kept_ids, kept_prefixes);
}

void Poller::SyncConnector(const Context& ctx, const registry::Connector& c) {
  auto secret = polling_.Secret(ctx, c);
  if (!secret) return;
  auto client = Client::New(c.Endpoint, c.TokenID, *secret, c.SkipTLSVerify);
  if (!client)
    return polling_.SetStatus(ctx, c.ID, registry::kStatusUnreachable, client.error().Message());
  auto resources = client->ClusterResources(ctx);
  if (!resources) {
    if (resources.error().Detail<AuthError>() != nullptr) {
      return polling_.SetStatus(ctx, c.ID, registry::kStatusAuthFailed,
                                WrapAuth(resources.error(), c.TokenID).Message());
    }
    return polling_.SetStatus(ctx, c.ID, registry::kStatusUnreachable, resources.error().Message());
  }

  const std::string prefix = "proxmox:" + c.Fingerprint + "/";
  const std::string id_prefix = std::to_string(c.ID) + "/";
  std::set<std::string> seen_keys, seen_ids;
  std::map<std::string, std::string> node_macs;
  int node_count = 0;
  // The endpoint's address can stand for a node only when there is just one; with two or more,
  // nothing tells which of them answers there, so the fallback stays empty.
  for (const auto& r : *resources) node_count += r.Type == "node";
  std::string fallback = node_count == 1 ? EndpointIPv4(c.Endpoint) : std::string();

  for (const auto& r : *resources) {
    if (r.Type != "node") continue;
    // Marked as seen before the sync, whatever its outcome: a node that fails or is skipped is
    // still listed and must not be pruned.
    seen_keys.insert(id_prefix + r.Node);
    seen_ids.insert(prefix + r.Node);
    std::string mac = SyncNode(ctx, *client, prefix, fallback, c, r);
    if (!mac.empty()) node_macs[r.Node] = mac;
  }
  PBSRows pbs = PBSRowsByIP(ctx);
  for (const auto& r : *resources) {
    // What is skipped here is not marked as seen either, so a guest turned into a template loses
    // its connector-only row in the prune below.
    if ((r.Type != "qemu" && r.Type != "lxc") || r.Template == 1) continue;
    std::string path = r.Node + "/" + r.Type + "/" + std::to_string(r.VMID);
    seen_keys.insert(id_prefix + path);
    seen_ids.insert(prefix + path);
    auto parent = node_macs.find(r.Node);
    SyncGuest(ctx, *client, prefix, parent == node_macs.end() ? "" : parent->second, pbs, c, r);
  }
  EvictStale(c.ID, prefix, seen_keys, seen_ids);
  PruneVanished(ctx, prefix, seen_ids);
  (void)deps_.connectors.UpdateLocalStatus(ctx, c.ID, registry::kStatusOK, "", clock_.Now());
}

// Returns the MAC the guests will name as their parent. The stored row's MAC wins over the one
// just read, so that the link matches the registry; the one read, perhaps empty, is used only when
// the upsert gave no row.
std::string Poller::SyncNode(const Context& ctx, const Client& client, const std::string& prefix,
                             const std::string& fallback_ip, const registry::Connector& c,
                             const Resource& node) {
  if (ctx.Done()) return {};
  const std::string external_id = prefix + node.Node;
  auto [mac, ip] = NodeIdentity(ctx, client, c.ID, node.Node, external_id);
  ConnectorHostInfo report;
  report.Name = node.Node;
  report.MacAddress = mac;
  report.IPv4 = ip.empty() ? fallback_ip : ip;
  report.OS = "linux";
  report.Platform = "proxmox";
  report.HostType = "hypervisor";
  report.ExternalID = external_id;
  report.GuestStatus = node.Status;
  std::optional<NodeStatus> status;
  if (node.Status == "online") {
    // If the status call fails, the uptime in the resource list still gives a boot time. An uptime
    // of 7200 seconds at 1700000000 makes it 1699992800.
    if (auto st = client.GetNodeStatus(ctx, node.Node)) {
      status = std::move(*st);
      report.PlatformVersion = std::string(strings::Trim(status->PVEVersion));
      report.KernelVersion = std::string(strings::Trim(status->KVersion));
      if (status->Uptime > 0) report.BootTime = UnixNow(clock_) - status->Uptime;
    } else if (node.Uptime > 0) {
      report.BootTime = UnixNow(clock_) - node.Uptime;
    }
  }
  auto row = rows_.Upsert(ctx, report);
  std::string result = row ? row->MacAddress : mac;
  if (!row || node.Status != "online" || row->Source != cluster::hosts::kSourceConnector) {
    return result;
  }

  Samples s;
  metrics::cpu::CPUMetric cpu{.UsagePercent = node.CPU * 100,
                              .Cores = static_cast<int>(node.MaxCPU)};
  metrics::memory::MemoryMetric mem{.Total = node.MaxMem, .Used = node.Mem};
  metrics::disk::DiskMetric disk{.Total = node.MaxDisk, .Used = node.Disk};
  // The list's figures are the base. The status replaces memory or disk as a group, and only when
  // its total is not zero, so used and total come from the same source.
  if (status) {
    if (status->Processors.CPUs > 0) cpu.Cores = static_cast<int>(status->Processors.CPUs);
    auto load = LoadAvgFloats(*status);
    cpu.LoadAvg1 = load[0];
    cpu.LoadAvg5 = load[1];
    cpu.LoadAvg15 = load[2];
    cpu.ModelName = status->Processors.Model;
    if (status->Memory.Total != 0) {
      mem.Total = status->Memory.Total;
      mem.Used = status->Memory.Used;
      mem.Free = status->Memory.Free;
    }
    if (status->RootFS.Total != 0) {
      disk.Total = status->RootFS.Total;
      disk.Used = status->RootFS.Used;
      disk.Free = status->RootFS.Free;
    }
  }
  // Derived last, from whichever figures won above: 16 GiB used of 64 gives 25 percent and 48 GiB
  // available. A zero total gives 0 instead of a division by zero, and used above total leaves
  // nothing available.
  mem.UsagePercent = mem.Total == 0 ? 0 : static_cast<double>(mem.Used) / mem.Total * 100;
  mem.Available = mem.Total > mem.Used ? mem.Total - mem.Used : 0;
  disk.UsagePercent = disk.Total == 0 ? 0 : static_cast<double>(disk.Used) / disk.Total * 100;
  if (disk.Free == 0 && disk.Total >= disk.Used) disk.Free = disk.Total - disk.Used;
  s.cpu = cpu;
  s.memory = mem;
  s.disk = disk;
  s.network = NodeNetwork(ctx, client, node.Node);
  SubmitMetrics(ctx, *row, s);
  return result;
}

void Poller::SyncGuest(const Context& ctx, const Client& client, const std::string& prefix,
                       const std::string& parent_mac, const PBSRows& pbs,
                       const registry::Connector& c, const Resource& guest) {
  if (ctx.Done()) return;
  const std::string external_id =
      prefix + guest.Node + "/" + guest.Type + "/" + std::to_string(guest.VMID);
  GuestIdent ident = GuestIdentity(ctx, client, c.ID, guest);
  if (PBSTwin(ctx, external_id, ident.ip, parent_mac, pbs)) return;

  // An error is not the same as no match: going on without an answer could create a second row for
  // a guest that already has one.
  auto found = FindExisting(ctx, external_id, ident.macs, ident.uuid, guest.Name);
  if (!found) {
    deps_.logger.Warn("proxmox: guest lookup failed, skipping it this cycle",
                      {{"external_id", external_id}, {"error", found.error()}});
    return;
  }
  if (found->redundant) rows_.Remove(ctx, *found->redundant);
  const std::optional<Host>& existing = found->primary;

  // A guest without a MAC uses its external id in that place. An existing row keeps its MAC, with
  // one exception: a connector-only row still on a placeholder takes the guest's MAC once that is
  // well-formed.
  std::string mac = ident.macs.empty() ? external_id : ident.macs.front();
  if (existing) {
    bool replace_placeholder = existing->Source == cluster::hosts::kSourceConnector &&
                               cluster::hosts::IsPlaceholderMAC(&*existing) &&
                               cluster::hosts::IsWellFormedMAC(mac);
    if (!replace_placeholder) mac = existing->MacAddress;
  }
  OSInfo os = OSTypeInfo(ident.ostype);
  ConnectorHostInfo report;
  report.Name = guest.Name;
  report.MacAddress = mac;
  report.IPv4 = ident.ip;
  report.OS = os.OS;
  report.Platform = os.Platform;
  report.PlatformFamily = os.PlatformFamily;
  report.HostType = guest.Type == "lxc" ? "lxc" : "vm";
  report.ParentMAC = parent_mac;
  report.ExternalID = external_id;
  report.GuestStatus = guest.Status;
  if (guest.Status == "running" && guest.Uptime > 0) {
    report.BootTime = UnixNow(clock_) - guest.Uptime;
  }

  // Covers a row from an agent alone as well as one shared with the connector. Such a row is
  // written only when one of the four facts below differs, which spares a write each cycle; MACs
  // are compared in lower case, so that case alone is no change.
  bool agent_backed = existing && existing->Source != cluster::hosts::kSourceConnector;
  if (agent_backed) {
    bool topology_changed =
        existing->HostType != report.HostType ||
        strings::ToLower(existing->ParentMAC) != strings::ToLower(report.ParentMAC) ||
        existing->ExternalID != report.ExternalID || existing->GuestStatus != report.GuestStatus;
    if (!topology_changed) return;
  }
  auto row = rows_.Upsert(ctx, report);
  if (!row || agent_backed || guest.Status != "running") return;

  Samples s;
  s.cpu = metrics::cpu::CPUMetric{.UsagePercent = guest.CPU * 100,
                                  .Cores = static_cast<int>(guest.MaxCPU)};
  metrics::memory::MemoryMetric mem{.Total = guest.MaxMem, .Used = guest.Mem};
  mem.Available = guest.MaxMem > guest.Mem ? guest.MaxMem - guest.Mem : 0;
  mem.UsagePercent = guest.MaxMem == 0 ? 0 : static_cast<double>(guest.Mem) / guest.MaxMem * 100;
  s.memory = mem;
  // A used size of zero is read as unknown, not as an empty disk, and gives no sample.
  if (guest.MaxDisk != 0 && guest.Disk != 0) {
    s.disk = metrics::disk::DiskMetric{
        .Total = guest.MaxDisk,
        .Used = guest.Disk,
        .Free = guest.MaxDisk > guest.Disk ? guest.MaxDisk - guest.Disk : 0,
        .UsagePercent = static_cast<double>(guest.Disk) / guest.MaxDisk * 100};
  }
  // A rate needs an earlier reading under the same external id, so a guest's first sample has byte
  // counts at most.
  s.network = GuestNetwork(external_id, guest);
  SubmitMetrics(ctx, *row, s);
}

void Poller::PruneVanished(const Context& ctx, const std::string& prefix,
                           const std::set<std::string>& seen) {
  auto rows = deps_.hosts.FindConnectorOnlyHostsByExternalIDPrefix(ctx, prefix);
  if (!rows) {
    deps_.logger.Warn("proxmox: list connector hosts for prune", {{"error", rows.error()}});
    return;
  }
  for (const auto& row : *rows) {
    if (row.ExternalID.empty() || seen.contains(row.ExternalID)) continue;
    deps_.logger.Info("proxmox: removing host no longer present on the connector",
                      {{"external_id", row.ExternalID}, {"name", row.Name}, {"host_id", row.ID}});
    rows_.Remove(ctx, row);
  }
}

namespace {

template <typename Map, typename Keep>
void EraseIf(Map& m, Keep keep) {
  for (auto it = m.begin(); it != m.end();) {
    it = keep(it->first) ? std::next(it) : m.erase(it);
  }
}

bool StartsWithAny(const std::string& key, const std::set<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// Two kinds of key are in use: the identity caches go by connector id, the others by external id.
// An entry is dropped only if it carries this connector's prefix and was not seen, so other
// connectors' entries survive.
void Poller::EvictStale(std::uint64_t id, const std::string& prefix,
                        const std::set<std::string>& keys, const std::set<std::string>& seen) {
  const std::string id_prefix = std::to_string(id) + "/";
  auto keep_key = [&](const std::string& k) {
    return !k.starts_with(id_prefix) || keys.contains(k);
  };
  auto keep_ext = [&](const std::string& k) { return !k.starts_with(prefix) || seen.contains(k); };
  {
    std::lock_guard lock(mu_);
    EraseIf(node_ident_, keep_key);
    EraseIf(guest_cfg_, keep_key);
    EraseIf(net_prev_, keep_ext);
    EraseIf(pbs_twin_ip_, keep_ext);
  }
  rows_.Keep(keep_ext);
}

void Poller::EvictDisconnected(const std::set<std::string>& kept_ids,
                               const std::set<std::string>& kept_prefixes) {
  // Here a key must start with a kept prefix to stay, so with no connector left nothing matches
  // and every key fails the test.
  auto keep_key = [&](const std::string& k) { return StartsWithAny(k, kept_ids); };
  auto keep_ext = [&](const std::string& k) { return StartsWithAny(k, kept_prefixes); };
  {
    std::lock_guard lock(mu_);
    EraseIf(node_ident_, keep_key);
    EraseIf(guest_cfg_, keep_key);
    EraseIf(net_prev_, keep_ext);
  }
  rows_.Keep(keep_ext);
}

}  // namespace keldra::connectors::proxmox
