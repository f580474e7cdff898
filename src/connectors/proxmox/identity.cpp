/*
 * Works out the MAC, address and other identity of a node or guest from the Proxmox API and
 * matches them against stored host rows. Node and guest answers are cached for a while under mu_,
 * which is released during API calls. FindExisting gathers candidate rows and picks the one to
 * keep and at most one to drop. PBSTwin drops a guest's own row when a backup server row already
 * stands for the guest, and SelfLink moves a guest's external id onto this server's own row. Both
 * remove and write rows through rows_.
 */
#include <arpa/inet.h>

#include "cluster/hosts/identity.h"
#include "connectors/proxmox/poller.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"

// Which MAC and address stand for a hypervisor node or guest, and which host row it belongs to:
// an earlier row of the connector, an agent's row, this server's own row, or a backup server's.
namespace keldra::connectors::proxmox {

namespace {

using cluster::hosts::ConnectorHostInfo;
using cluster::hosts::Host;
using cluster::hosts::IsConnectorOnly;

// How long a cached node or guest identity is used before the API is asked again.
constexpr std::chrono::seconds kFresh{300};
// A guest whose configuration could not be read is asked again only after 570 s.
constexpr std::chrono::seconds kFailedConfigExtra{270};

std::string IfaceIPv4(const NodeNetIface& i) {
  for (const std::string* field : {&i.Address, &i.CIDR}) {
    std::string_view v = strings::Trim(*field);
    if (v.empty()) continue;
    std::string part(v.substr(0, v.find('/')));
    if (!ParseIPv4(part).empty()) return part;
  }
  return {};
}

// Ranks an interface by its strongest sign: 3 for a gateway, even without an address, 2 for an
// IPv4 address, 1 for type "eth", 0 for the rest.
int IfaceScore(const NodeNetIface& i) {
  if (!i.Gateway.empty()) return 3;
  if (!IfaceIPv4(i).empty()) return 2;
  return i.Type == "eth" ? 1 : 0;
}

// The strict comparison lets the earliest interface win a tie: with scores 2, 3, 3 the second is
// chosen. Filtering comes before scoring, so the MAC and the IPv4 address of a node may come from
// different interfaces.
template <typename Qualifies, typename Value>
std::string Pick(const std::vector<NodeNetIface>& ifaces, Qualifies qualifies, Value value) {
  const NodeNetIface* choice = nullptr;
  for (const auto& i : ifaces) {
    if (!qualifies(i)) continue;
    if (choice == nullptr || IfaceScore(i) > IfaceScore(*choice)) choice = &i;
  }
  return choice ? value(*choice) : std::string();
}

}  // namespace

std::string PickNodeMAC(const std::vector<NodeNetIface>& ifaces) {
  return Pick(
      ifaces, [](const NodeNetIface& i) { return !NormalizeMAC(i.HWAddr).empty(); },
      [](const NodeNetIface& i) { return NormalizeMAC(i.HWAddr); });
}

std::string PickNodeIPv4(const std::vector<NodeNetIface>& ifaces) {
  return Pick(
      ifaces, [](const NodeNetIface& i) { return !IfaceIPv4(i).empty(); },
      [](const NodeNetIface& i) { return IfaceIPv4(i); });
}

// Gives an address only if the endpoint names one literally. A host name is not resolved and
// yields an empty string, as does a bracketed IPv6 host.
std::string EndpointIPv4(std::string_view endpoint) {
  auto url = httpclient::ParseURL(strings::Trim(endpoint));
  if (!url || url->host.starts_with('[')) return {};
  return ParseIPv4(url->host).empty() ? std::string() : url->host;
}

std::pair<std::string, std::string> Poller::NodeIdentity(const Context& ctx, const Client& client,
                                                         std::uint64_t id, const std::string& node,
                                                         const std::string& external_id) {
  const std::string key = std::to_string(id) + "/" + node;
  auto now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (auto it = node_ident_.find(key);
        it != node_ident_.end() && now - it->second.fetched_at < kFresh) {
      return {it->second.mac, it->second.ip};
    }
  }
  // The external id stands in for the MAC when the node shows none or cannot be asked, which is
  // why FindExisting also looks that id up as a MAC.
  std::string mac = external_id, ip;
  if (auto ifaces = client.NodeNetwork(ctx, node)) {
    if (std::string picked = PickNodeMAC(*ifaces); !picked.empty()) mac = picked;
    ip = PickNodeIPv4(*ifaces);
  } else {
    deps_.logger.Debug("proxmox: node network unavailable",
                       {{"node", node}, {"error", ifaces.error()}});
  }
  std::lock_guard lock(mu_);
  // Stored after a failed call too, so an unreachable node is not asked again until the entry
  // expires.
  node_ident_[key] = {mac, ip, now};
  return {mac, ip};
}

Poller::GuestIdent Poller::GuestIdentity(const Context& ctx, const Client& client, std::uint64_t id,
                                         const Resource& guest) {
  // The node is part of the key, as in "7/pve1/qemu/101", so a guest that moves to another node is
  // read afresh.
  const std::string key =
      std::to_string(id) + "/" + guest.Node + "/" + guest.Type + "/" + std::to_string(guest.VMID);
  auto now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (auto it = guest_cfg_.find(key);
        it != guest_cfg_.end() && now - it->second.fetched_at < kFresh) {
      return it->second;
    }
  }
  GuestIdent ident{.fetched_at = now};
  if (auto config = client.GuestConfig(ctx, guest.Node, guest.Type, guest.VMID)) {
    ident.macs = ConfigMACs(*config);
    ident.uuid = SMBIOSUUID(*config);
    // A value that is not a string is skipped, so the conversion is tried only where it can
    // succeed.
    if (auto it = config->find("ostype"); it != config->end() && it->is_string()) {
      ident.ostype = it->get<std::string>();
    }
    ident.ip = ConfigIPv4(*config);
  } else {
    deps_.logger.Debug("proxmox: guest config unavailable",
                       {{"node", guest.Node}, {"vmid", guest.VMID}, {"error", config.error()}});
    // Dating the entry ahead stretches its life: its age is negative at first, reaches 299 s after
    // 569 s and expires at 570 s.
    ident.fetched_at = now + kFailedConfigExtra;
  }
  // The configuration has priority; a running guest is asked for its address only when that gave
  // none, which includes a failed read.
  if (ident.ip.empty() && guest.Status == "running")
    ident.ip = GuestRuntimeIPv4(ctx, client, guest);
  std::lock_guard lock(mu_);
  guest_cfg_[key] = ident;
  return ident;
}

// An error and a guest without an address both come back empty; only the debug log tells them
// apart. Types other than "lxc" and "qemu" are not asked.
std::string Poller::GuestRuntimeIPv4(const Context& ctx, const Client& client,
                                     const Resource& guest) {
  if (guest.Type == "lxc") {
    auto ifaces = client.LXCInterfaces(ctx, guest.Node, guest.VMID);
    if (ifaces) return FirstLXCIPv4(*ifaces);
    deps_.logger.Debug("proxmox: lxc interfaces unavailable",
                       {{"node", guest.Node}, {"vmid", guest.VMID}, {"error", ifaces.error()}});
    return {};
  }
  if (guest.Type == "qemu") {
    auto addrs = client.GuestAgentInterfaces(ctx, guest.Node, guest.VMID);
    if (addrs) return addrs->empty() ? std::string() : addrs->front();
    deps_.logger.Debug("proxmox: qemu guest agent unavailable",
                       {{"node", guest.Node}, {"vmid", guest.VMID}, {"error", addrs.error()}});
  }
  return {};
}

// Candidates are gathered in order of lookup: external id, MACs, hardware UUID, then name. The
// order decides which row wins when several are equally suitable.
Result<Poller::Found> Poller::FindExisting(const Context& ctx, const std::string& external_id,
                                           const std::vector<std::string>& macs,
                                           const std::string& uuid, const std::string& name) {
  std::vector<Host> candidates;
  std::optional<Error> failure;
  auto add = [&](Result<Host> row) {
    if (!row) {
      // Not-found is normal here. Another error is kept and fails the whole search after the
      // lookups, since choosing from a partial list could settle on the wrong row.
      if (!row.error().Is(db::kErrRecordNotFound)) failure = row.error();
      return;
    }
    for (const auto& c : candidates) {
      // Several keys often lead to the same row; it keeps its first place in the list.
      if (c.ID == row->ID) return;
    }
    candidates.push_back(std::move(*row));
  };
  add(deps_.hosts.GetHostByExternalID(ctx, external_id));
  add(deps_.hosts.GetHostByMacAddress(ctx, external_id));
  for (const auto& mac : macs) add(deps_.hosts.GetHostByMacAddress(ctx, mac));
  if (!uuid.empty()) add(deps_.hosts.GetHostByHardwareUUID(ctx, uuid));
  if (!name.empty()) {
    auto by_name = deps_.hosts.GetUnlinkedAgentHostByName(ctx, name);
    if (by_name) {
      deps_.logger.Info("proxmox: linking guest to agent host by matching name",
                        {{"name", name}, {"host_id", by_name->ID}});
    }
    add(std::move(by_name));
  }
  if (failure) return Fail(*failure);

  Found out;
  const Host* primary = nullptr;
  // This server's own row wins wherever it stands in the list. Next comes the first row that is
  // not connector-only. The pointer stays valid because the list no longer grows.
  for (const auto& c : candidates) {
    if (c.ID == cluster::hosts::kLocalHostID) primary = &c;
  }
  for (const auto& c : candidates) {
    if (primary == nullptr && !IsConnectorOnly(c)) primary = &c;
  }
  if (primary == nullptr) {
    // With connector-only rows alone, the earliest match is used and none is called redundant.
    if (!candidates.empty()) out.primary = candidates.front();
    return out;
  }
  out.primary = *primary;
  for (const auto& c : candidates) {
    if (c.ID == primary->ID || c.ID == cluster::hosts::kLocalHostID) continue;
    // With a connector-only row A and an agent's row B, B is primary and A redundant. The check
    // for an empty UUID stops two rows that both lack one from counting as the same machine. The
    // loop ends at the first hit, so further duplicates are left for another call.
    if (IsConnectorOnly(c) ||
        (!primary->HardwareUUID.empty() && c.HardwareUUID == primary->HardwareUUID)) {
      out.redundant = c;
      break;
    }
  }
  return out;
}

// A failed read gives no map at all, which PBSTwin treats as no match. If two such rows share an
// address, the later one replaces the earlier.
Poller::PBSRows Poller::PBSRowsByIP(const Context& ctx) {
  auto rows = deps_.hosts.GetAllHosts(ctx);
  if (!rows) return std::nullopt;
  std::map<std::string, Host> out;
  for (auto& r : *rows) {
    if (!r.IPv4.empty() && r.ExternalID.starts_with("pbs:")) out[r.IPv4] = std::move(r);
  }
  return out;
}

// Returns true when a backup server's row stands for this guest. Both the address and the parent
// MAC must match, because the same address under another parent may belong to a different machine.
bool Poller::PBSTwin(const Context& ctx, const std::string& external_id, const std::string& ip,
                     const std::string& parent_mac, const PBSRows& pbs) {
  std::string address = ip;
  // A guest that reports no address, such as a stopped one, is matched by the address remembered
  // from its last match.
  if (address.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = pbs_twin_ip_.find(external_id); it != pbs_twin_ip_.end()) address = it->second;
  }
  const Host* server = nullptr;
  if (!address.empty() && !parent_mac.empty() && pbs) {
    if (auto it = pbs->find(address); it != pbs->end() && strings::ToLower(it->second.ParentMAC) ==
                                                              strings::ToLower(parent_mac)) {
      server = &it->second;
    }
  }
  if (server == nullptr) {
    std::lock_guard lock(mu_);
    pbs_twin_ip_.erase(external_id);
    return false;
  }
  auto own = deps_.hosts.GetHostByExternalID(ctx, external_id);
  // A row that belongs to this server or is not connector-only carries more than the guest's
  // report, so it stays and the guest is not treated as a twin.
  if (own && (own->ID == cluster::hosts::kLocalHostID || !IsConnectorOnly(*own))) return false;
  {
    std::lock_guard lock(mu_);
    pbs_twin_ip_[external_id] = address;
  }
  if (!own) return true;
  deps_.logger.Info("proxmox: guest is represented by its PBS connector row",
                    {{"external_id", external_id}, {"pbs_host_id", server->ID}});
  rows_.Remove(ctx, *own);
  return true;
}

// Acts on the first usable hint only, and does nothing once this server's row has an external id,
// so a finished link is not repeated.
void Poller::SelfLink(const Context& ctx) {
  if (deps_.detector == nullptr) return;
  std::optional<registry::DiscoveredHint> hint;
  for (auto& h : deps_.detector->Detect()) {
    if (h.Type == registry::kTypeProxmox && h.VMIDHint > 0 && !h.GuestKind.empty()) {
      hint = std::move(h);
      break;
    }
  }
  if (!hint) return;
  auto self = deps_.hosts.GetHostByID(ctx, cluster::hosts::kLocalHostID);
  if (!self || !self->ExternalID.empty() || self->MacAddress.empty()) return;
  std::string vmid = std::to_string(hint->VMIDHint);
  // The slashes make the suffix match whole parts: "/qemu/101" does not match an id ending in
  // "/qemu/1101".
  auto rows =
      deps_.hosts.FindConnectorOnlyHostsByExternalIDSuffix(ctx, "/" + hint->GuestKind + "/" + vmid);
  if (!rows || rows->empty()) return;
  // A VMID alone does not tell which connector's guest this server is, so nothing is linked when
  // several rows match.
  if (rows->size() > 1) {
    deps_.logger.Warn(
        "proxmox: self-link ambiguous — several connectors expose this VMID; skipping",
        {{"vmid", vmid}, {"kind", hint->GuestKind}, {"matches", rows->size()}});
    return;
  }
  const Host& guest = rows->front();
  deps_.logger.Info("proxmox: linking this node to its hypervisor guest",
                    {{"external_id", guest.ExternalID}, {"replacing_host_id", guest.ID}});
  // The guest's row goes first because Upsert looks up the external id before the MAC and would
  // otherwise settle on that row instead of this server's. `guest` refers to the local result list
  // and can still be read afterwards.
  rows_.Remove(ctx, guest);
  // Name and MAC come from this server's row, so Upsert finds it by MAC; the type, parent,
  // external id and status come from the guest.
  ConnectorHostInfo report;
  report.Name = self->Name;
  report.MacAddress = self->MacAddress;
  report.HostType = guest.HostType;
  report.ParentMAC = guest.ParentMAC;
  report.ExternalID = guest.ExternalID;
  report.GuestStatus = guest.GuestStatus;
  (void)rows_.Upsert(ctx, report);
}

}  // namespace keldra::connectors::proxmox
