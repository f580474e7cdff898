/*
 * Builds and caches a picture of the machine's network, and answers address questions from it.
 * View::RefreshTopology reads the host's namespace through HostNetNS when a host-mounted /proc
 * gives routes, else falls back to NativeView, and publishes the result in current_.
 * CurrentTopology serves that snapshot until it is too old, and the address methods each work from
 * one snapshot. mu_ guards current_ and own_seen_. The free functions at the end forward to one
 * shared View.
 */
#include "platform/hostnet/hostnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fs.h"
#include "lib/sys/netclass.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/hostnet/host_namespace.h"

namespace keldra::platform::hostnet {

// The first non-empty list becomes the baseline and reports nothing new. Later lists are compared
// with it but not added: after {a}, {a, b} returns true each time it is asked on this topology,
// while a name that has gone missing does not count.
bool Topology::NoteNames(const std::vector<std::string>& names) const {
  std::lock_guard lock(knownMu);
  if (knownNames.empty()) {
    knownNames.insert(names.begin(), names.end());
    return false;
  }
  for (const std::string& name : names) {
    if (!knownNames.contains(name)) return true;
  }
  return false;
}

namespace {

constexpr std::size_t kOwnSeenLimit = 256;

// The native listing's IPv4 addresses but loopback.
std::vector<std::string> OwnIPv4sOf(const Topology& t) {
  std::vector<std::string> out;
  for (const sys::NetInterface& iface : t.Ifaces) {
    for (const std::string& addr : iface.addrs) {
      auto ip = sys::IPv4FromAddrText(addr);
      if (!ip) continue;
      std::string text = ip->String();
      if (!text.starts_with("127.")) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace

// The gaps are filled once here, so the other methods call these without a check; host_trees may
// stay empty and is tested in Trees.
View::View(Options options) : opts_(std::move(options)) {
  if (opts_.clock == nullptr) opts_.clock = &SystemClock();
  if (!opts_.interfaces) opts_.interfaces = ListInterfaces;
  if (!opts_.in_container) opts_.in_container = [] { return platform::dockerenv::Running(); };
}

HostTrees View::Trees() const {
  HostTrees trees = opts_.host_trees ? opts_.host_trees() : HostTrees{};
  return {.proc = std::string(strings::Trim(trees.proc)),
          .sys = std::string(strings::Trim(trees.sys))};
}

bool View::Fresh(const Snapshot& snap, std::chrono::seconds max_age) const {
  if (!snap) return false;
  auto age = opts_.clock->Now() - snap->At;
  // A wall clock set back makes the age negative; such a snapshot is of unknown age and is
  // rebuilt rather than served until the clock catches up with it.
  return age >= Clock::TimePoint::duration::zero() && age < max_age;
}

HostNamespace View::HostNetNS() const {
  HostNamespace out;
  auto dir = hostPid1Net(Trees().proc);
  if (!dir) return out;
  auto route_text = sys::ReadFile(path::Join(*dir, "route"));
  if (!route_text) return out;
  HostRoutes routes = parseHostRoutes(*route_text);
  // A table with no usable route counts as not found, which sends RefreshTopology to the native
  // listing.
  if (routes.routes.empty() && routes.default_iface.empty()) return out;
  out.found = true;
  out.default_iface = std::move(routes.default_iface);

  // An unreadable address table still leaves a host view, only without interfaces.
  std::vector<sys::IPv4> locals;
  if (auto fib = sys::ReadFile(path::Join(*dir, "fib_trie"))) locals = parseLocalIPv4s(*fib);
  for (sys::IPv4 ip : locals) {
    // An address that no listed route contains goes to the default interface; with no default
    // either, it is left out.
    std::string iface = matchRouteIface(routes.routes, ip).value_or(out.default_iface);
    if (iface.empty()) continue;
    out.ifaces[iface].IPs.push_back(ip.String());
  }

  std::string sys_root = Trees().sys;
  if (sys_root.empty()) sys_root = "/sys";
  for (auto& [name, iface] : out.ifaces) {
    if (auto mac = sys::ReadNetClassAttr(sys_root, name, "address")) iface.MAC = std::move(*mac);
  }
  return out;
}

NativeListing View::NativeView(const Context& ctx) const {
  NativeListing out;
  out.primary_ip = RouteProbe(opts_.probe);
  if (auto ifaces = opts_.interfaces(ctx)) out.ifaces = std::move(*ifaces);
  return out;
}

Snapshot View::RefreshTopology(const Context& ctx) {
  // Held through the whole rebuild: callers arriving meanwhile wait, then take the new snapshot if
  // it is still within kRebuildFloor instead of rebuilding again.
  std::lock_guard lock(mu_);
  if (Fresh(current_, kRebuildFloor)) return current_;
  auto snap = std::make_shared<Topology>();
  // Stamped before the reading starts, so the age includes the rebuild time and the data is not
  // taken for newer than it is.
  snap->At = opts_.clock->Now();
  HostNamespace host = HostNetNS();
  if (host.found) {
    snap->HostNS = true;
    snap->HostIfaces = std::move(host.ifaces);
    snap->HostDefault = std::move(host.default_iface);
  } else {
    NativeListing native = NativeView(ctx);
    snap->PrimaryIP = std::move(native.primary_ip);
    snap->Ifaces = std::move(native.ifaces);
    // A caller that gave up mid-rebuild gets what was gathered, but an interface listing cut
    // short by its context must not stand for the machine for the next minute.
    if (ctx.Done()) return snap;
    for (const std::string& ip : OwnIPv4sOf(*snap)) {
      // Once the set is full, new addresses are no longer remembered, so GaveUpIPv4 answers false
      // for them.
      if (own_seen_.size() >= kOwnSeenLimit) break;
      own_seen_.insert(ip);
    }
  }
  current_ = snap;
  return snap;
}

Snapshot View::CurrentTopology(const Context& ctx) {
  {
    // The scope ends before RefreshTopology, which locks mu_ itself and checks the age again, as
    // another thread may have rebuilt in between.
    std::lock_guard lock(mu_);
    if (Fresh(current_, kSnapshotMaxAge)) return current_;
  }
  return RefreshTopology(ctx);
}

namespace {

std::string HostPrimaryOf(const Topology& t) {
  if (!t.HostNS || t.HostDefault.empty()) return "";
  auto it = t.HostIfaces.find(t.HostDefault);
  if (it == t.HostIfaces.end() || it->second.IPs.empty()) return "";
  return it->second.IPs.front();
}

}  // namespace

std::string View::HostPrimaryIPv4() {
  return HostPrimaryOf(*CurrentTopology(Context::Background()));
}

std::string View::PrimaryIPv4(const Context& ctx) {
  // One snapshot answers both halves, so the answer never mixes two rebuilds.
  Snapshot snap = CurrentTopology(ctx);
  // A host view without an address on its default interface gives an empty string; PrimaryIP is
  // not filled in that case.
  return snap->HostNS ? HostPrimaryOf(*snap) : snap->PrimaryIP;
}

// Nothing means the machine's addresses can't be told from here; an empty list means none were
// found.
std::optional<std::vector<std::string>> View::LocalIPv4s(const Context& ctx) {
  Snapshot snap = CurrentTopology(ctx);
  std::vector<std::string> out;
  if (snap->HostNS) {
    for (const auto& [name, iface] : snap->HostIfaces) {
      out.insert(out.end(), iface.IPs.begin(), iface.IPs.end());
    }
    return out;
  }
  // A container's own namespace shows its bridge address, not the machine's.
  if (opts_.in_container()) return std::nullopt;
  for (const sys::NetInterface& iface : snap->Ifaces) {
    for (const std::string& addr : iface.addrs) {
      if (auto ip = sys::IPv4FromAddrText(addr)) out.push_back(ip->String());
    }
  }
  return out;
}

std::optional<std::vector<std::string>> View::LocalIPv6s(const Context& ctx) {
  Snapshot snap = CurrentTopology(ctx);
  // The host view gathers IPv4 alone, so it has no IPv6 answer to give.
  if (snap->HostNS || opts_.in_container()) return std::nullopt;
  std::vector<std::string> out;
  for (const sys::NetInterface& iface : snap->Ifaces) {
    for (const std::string& addr : iface.addrs) {
      // Drops a prefix length: "fe80::1/64" becomes "fe80::1"; without a slash the whole text
      // stays.
      std::string text = addr.substr(0, addr.find('/'));
      in6_addr ip{};
      char buf[INET6_ADDRSTRLEN];
      if (::inet_pton(AF_INET6, text.c_str(), &ip) != 1) continue;
      // IPv4 written the IPv6 way is LocalIPv4s' business.
      if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_V4MAPPED(&ip)) continue;
      if (::inet_ntop(AF_INET6, &ip, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
  }
  return out;
}

// Unlike LocalIPv4s this also answers inside a container, with the container's own addresses. An
// empty listing gives nothing, so a failed one isn't read as having lost every address.
std::optional<std::vector<std::string>> View::OwnIPv4s(const Context& ctx) {
  Snapshot snap = CurrentTopology(ctx);
  if (snap->HostNS || snap->Ifaces.empty()) return std::nullopt;
  return OwnIPv4sOf(*snap);
}

bool View::GaveUpIPv4(const Context& ctx, const std::string& ip) {
  auto own = OwnIPv4s(ctx);
  if (!own || std::ranges::find(*own, ip) != own->end()) return false;
  std::lock_guard lock(mu_);
  return own_seen_.contains(ip);
}

Result<std::vector<sys::NetIOCounters>> View::ParseHostNetDev() const {
  // Read afresh on each call, past the snapshot, since counters keep moving; without a host mount
  // it fails rather than giving this process's own counters.
  auto dir = hostPid1Net(Trees().proc);
  if (!dir) return Fail(kErrNotHostProc);
  auto text = sys::ReadFile(path::Join(*dir, "dev"));
  if (!text) return Fail(text.error());
  return sys::ParseNetDev(*text);
}

// Built on first use with default options; initialisation of a function-local static is
// thread-safe.
View& DefaultView() {
  static View view;
  return view;
}

Snapshot CurrentTopology(const Context& ctx) { return DefaultView().CurrentTopology(ctx); }
Snapshot RefreshTopology(const Context& ctx) { return DefaultView().RefreshTopology(ctx); }
HostNamespace HostNetNS() { return DefaultView().HostNetNS(); }
NativeListing NativeView(const Context& ctx) { return DefaultView().NativeView(ctx); }
std::string HostPrimaryIPv4() { return DefaultView().HostPrimaryIPv4(); }
std::string PrimaryIPv4(const Context& ctx) { return DefaultView().PrimaryIPv4(ctx); }
std::optional<std::vector<std::string>> LocalIPv4s(const Context& ctx) {
  return DefaultView().LocalIPv4s(ctx);
}
std::optional<std::vector<std::string>> LocalIPv6s(const Context& ctx) {
  return DefaultView().LocalIPv6s(ctx);
}
Result<std::vector<sys::NetIOCounters>> ParseHostNetDev() {
  return DefaultView().ParseHostNetDev();
}

}  // namespace keldra::platform::hostnet
