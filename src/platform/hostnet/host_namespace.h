#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sys/ipv4.h"

namespace keldra::platform::hostnet {

// A network with its mask; the mask need not be contiguous.
struct IPNet {
  sys::IPv4 ip;  // already masked
  sys::IPv4 mask;

  bool Contains(sys::IPv4 addr) const { return (addr.bits & mask.bits) == ip.bits; }
};

// One usable non-default route of the host's routing table.
struct hostRoute {
  std::string iface;
  IPNet ipnet;
  int ones = 0;  // prefix length; 0 for a mask whose one bits are not contiguous
};

struct HostRoutes {
  std::vector<hostRoute> routes;  // in file order
  std::string default_iface;      // of the first default route that is up; may be empty
};

// The host's network namespace directory ("<HOST_PROC>/1/net") for the value of HOST_PROC, or
// nothing when that value does not name a host-mounted /proc (empty, blank, or /proc itself).
std::optional<std::string> hostPid1Net(std::string_view host_proc);

// The TCP ports that a socket listens on (state 0A) in /proc/net/tcp or /proc/net/tcp6 text,
// whatever its address.
std::set<int> parseListeningTCPPorts(std::string_view text);

// The TCP ports this machine listens on: the host's namespace through the host-mounted /proc
// (process 1's tables) when host_proc names one, else this process's own. A process of the
// machine shows there as much as the proxy of a container that publishes a port. Fails when
// neither the IPv4 nor the IPv6 table can be read.
Result<std::set<int>> MachineListeningPorts(std::string_view host_proc);

// The routes that are up from /proc/net/route text, split into the first default route's
// interface and every other route.
HostRoutes parseHostRoutes(std::string_view text);

// The machine's own non-loopback IPv4 addresses from /proc/net/fib_trie text, each once, in
// order of first appearance.
std::vector<sys::IPv4> parseLocalIPv4s(std::string_view text);

// The interface of the most specific route containing addr (the earliest among equally long
// ones), or nothing when no route contains it.
std::optional<std::string> matchRouteIface(const std::vector<hostRoute>& routes, sys::IPv4 addr);

}  // namespace keldra::platform::hostnet
