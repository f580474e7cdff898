#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sys/interfaces.h"
#include "lib/sys/netdev.h"
#include "platform/hostnet/native.h"
#include "platform/hostnet/settings.h"

// The machine's network as the server should report it. Inside a container whose own namespace
// shows only a bridge address, the host's namespace is read through its bind-mounted /proc
// (HOST_PROC, via process 1) and /sys (HOST_SYS); elsewhere the server's own namespace is the
// machine's and is asked directly.
namespace keldra::platform::hostnet {

inline const Sentinel kErrNotHostProc{"not a host-mounted /proc"};

// A host interface holding at least one local IPv4 address.
struct HostIface {
  std::vector<std::string> IPs;  // dotted, in the order of the host's local address table
  std::string MAC;               // as the host's /sys gives it; empty when unreadable

  friend bool operator==(const HostIface&, const HostIface&) = default;
};

// One snapshot of the machine's network. A published snapshot never changes (only the name
// memory of NoteNames does, under its own lock), so callers may keep it as long as they like.
class Topology {
 public:
  // True when the host's namespace was read through HOST_PROC; then only HostIfaces and
  // HostDefault are filled, else only PrimaryIP and Ifaces.
  bool HostNS = false;
  std::map<std::string, HostIface> HostIfaces;
  std::string HostDefault;  // interface of the host's first default route; may be empty
  std::string PrimaryIP;    // route-probe address of this machine; empty when the probe failed
  std::vector<sys::NetInterface> Ifaces;  // empty when the listing failed
  Clock::TimePoint At;                    // when the rebuild began

  // True when one of names is new to this snapshot. The first call with names teaches them
  // and returns false; later calls only compare, so a newly appeared interface keeps showing
  // as new until a fresh snapshot learns it.
  bool NoteNames(const std::vector<std::string>& names) const;

 private:
  mutable std::mutex knownMu;
  mutable std::set<std::string> knownNames;
};

using Snapshot = std::shared_ptr<const Topology>;

// The host namespace view: found is false when there is no host-mounted /proc or its routing
// table is unreadable or holds no usable route.
struct HostNamespace {
  std::map<std::string, HostIface> ifaces;
  std::string default_iface;
  bool found = false;
};

// The native view: the route-probe address and the interface listing.
struct NativeListing {
  std::string primary_ip;
  std::vector<sys::NetInterface> ifaces;
};

using InterfaceSource = std::function<Result<std::vector<sys::NetInterface>>(const Context&)>;

// What the view reads from outside; every member has a default for the real machine.
struct Options {
  const Clock* clock = nullptr;  // SystemClock()
  // The host's trees as configured, asked at every rebuild; none when empty.
  HostTreesSource host_trees;
  InterfaceSource interfaces;          // ListInterfaces
  std::function<bool()> in_container;  // platform::dockerenv::Running()
  ProbeTarget probe;
};

inline constexpr std::chrono::seconds kSnapshotMaxAge{60};
inline constexpr std::chrono::seconds kRebuildFloor{10};

// One independent view with its own cached snapshot. The server uses the process-wide one
// behind the free functions below; tests build their own.
class View {
 public:
  explicit View(Options options = {});

  // The cached snapshot while it is younger than kSnapshotMaxAge, else a rebuilt one.
  Snapshot CurrentTopology(const Context& ctx);
  // Rebuilds and publishes a snapshot unless the current one is younger than kRebuildFloor.
  // Concurrent calls rebuild one after the other, so the later ones get the fresh snapshot.
  Snapshot RefreshTopology(const Context& ctx);

  HostNamespace HostNetNS() const;
  NativeListing NativeView(const Context& ctx) const;

  // First IPv4 address of the host's default-route interface in the host view, else empty.
  std::string HostPrimaryIPv4();
  // HostPrimaryIPv4, or in the native view the route-probe address.
  std::string PrimaryIPv4(const Context& ctx);
  // The machine's IPv4 addresses: in the host view those of every host interface (without
  // loopback); in the native view every IPv4 address of the listing (loopback included).
  // Nothing when they cannot be known: a container without a host-mounted /proc.
  std::optional<std::vector<std::string>> LocalIPv4s(const Context& ctx);
  // The machine's IPv6 addresses but loopback, in RFC 5952 text, in the order of the native
  // listing. Nothing when they cannot be known: the host view reads IPv4 tables only, and a
  // container's own namespace is not the machine's.
  std::optional<std::vector<std::string>> LocalIPv6s(const Context& ctx);
  // The host's per-interface traffic counters. Fails with kErrNotHostProc without a
  // host-mounted /proc, and with the read error when the file is unreadable.
  Result<std::vector<sys::NetIOCounters>> ParseHostNetDev() const;

  // The IPv4 addresses, but loopback, of this process's own network namespace: the machine's
  // when the server runs on it directly, its container's in one (which may be the machine's
  // with host networking). Nothing in the host view or when the listing failed.
  std::optional<std::vector<std::string>> OwnIPv4s(const Context& ctx);
  // True when this process's own namespace held the IPv4 address at an earlier look and holds
  // it no longer: the address was given up, even where the machine's addresses cannot be
  // known (a container without the host's view).
  bool GaveUpIPv4(const Context& ctx, const std::string& ip);

 private:
  bool Fresh(const Snapshot& snap, std::chrono::seconds max_age) const;
  HostTrees Trees() const;

  Options opts_;
  std::mutex mu_;
  Snapshot current_;
  // Every IPv4 address the own namespace was seen holding (under mu_), up to a bound.
  std::set<std::string> own_seen_;
};

// The process-wide view of this process's own namespace, with no host trees configured: for
// callers that are given no view. The server builds its view from the configuration.
View& DefaultView();

Snapshot CurrentTopology(const Context& ctx);
Snapshot RefreshTopology(const Context& ctx);
HostNamespace HostNetNS();
NativeListing NativeView(const Context& ctx);
std::string HostPrimaryIPv4();
std::string PrimaryIPv4(const Context& ctx);
std::optional<std::vector<std::string>> LocalIPv4s(const Context& ctx);
std::optional<std::vector<std::string>> LocalIPv6s(const Context& ctx);
Result<std::vector<sys::NetIOCounters>> ParseHostNetDev();

}  // namespace keldra::platform::hostnet
