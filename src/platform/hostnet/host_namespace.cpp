#include "platform/hostnet/host_namespace.h"

#include <algorithm>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fib_trie.h"
#include "lib/sys/route.h"

namespace keldra::platform::hostnet {

std::optional<std::string> hostPid1Net(std::string_view host_proc) {
  host_proc = strings::Trim(host_proc);
  // "/proc/" is this process's own /proc as much as "/proc" is; reading its pid 1 inside a
  // container would pass the container's namespace off as the host's.
  if (host_proc.empty() || path::Clean(host_proc) == "/proc") return std::nullopt;
  return path::Join(host_proc, "1/net");
}

HostRoutes parseHostRoutes(std::string_view text) {
  HostRoutes out;
  bool have_default = false;
  for (sys::RouteEntry& r : sys::ParseRoutes(text)) {
    if (!r.Up()) continue;
    if (r.IsDefault()) {
      if (!have_default) {
        out.default_iface = std::move(r.iface);
        have_default = true;
      }
      continue;
    }
    out.routes.push_back(hostRoute{.iface = std::move(r.iface),
                                   .ipnet = {sys::IPv4{r.destination.bits & r.mask.bits}, r.mask},
                                   .ones = sys::MaskOnes(r.mask)});
  }
  return out;
}

std::vector<sys::IPv4> parseLocalIPv4s(std::string_view text) {
  std::vector<sys::IPv4> ips = sys::ParseFibTrieLocal(text);
  std::erase_if(ips, [](sys::IPv4 ip) { return ip.IsLoopback(); });
  return ips;
}

std::optional<std::string> matchRouteIface(const std::vector<hostRoute>& routes, sys::IPv4 addr) {
  const hostRoute* best = nullptr;
  for (const hostRoute& r : routes) {
    if (r.ipnet.Contains(addr) && (best == nullptr || r.ones > best->ones)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->iface;
}

}  // namespace keldra::platform::hostnet
