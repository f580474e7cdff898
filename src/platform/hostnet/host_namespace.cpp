/*
 * Turns the kernel's text tables under /proc into ports, routes and addresses. hostPid1Net picks
 * the directory to read; MachineListeningPorts is the one function here that opens files, while
 * the parsers work on text handed to them. The routes from parseHostRoutes are what
 * matchRouteIface searches to place an address on an interface.
 */
#include "platform/hostnet/host_namespace.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "lib/base/fields.h"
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

std::set<int> parseListeningTCPPorts(std::string_view text) {
  std::set<int> ports;
  bool header = true;
  for (std::string_view line : strings::Split(text, "\n")) {
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      continue;
    }
    std::vector<std::string_view> fields = strings::Fields(line);
    if (fields.size() < 4 || fields[3] != "0A") continue;
    const std::string_view local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    int port = 0;
    const std::string_view hex = local.substr(colon + 1);
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
    // The whole text after the colon must be hex: "0016" gives 22, while "zz" or trailing
    // characters drop the line.
    if (ec == std::errc() && end == hex.data() + hex.size() && port > 0 && port <= 65535) {
      ports.insert(port);
    }
  }
  return ports;
}

Result<std::set<int>> MachineListeningPorts(std::string_view host_proc) {
  const std::string dir = hostPid1Net(host_proc).value_or("/proc/net");
  std::set<int> ports;
  bool read = false;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(path::Join(dir, table), std::ios::binary);
    // One missing table is tolerated, as on a machine without IPv6; `read` records that at least
    // one answered, which tells no listeners from no data.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    read = true;
    ports.merge(parseListeningTCPPorts(text.str()));
  }
  if (!read) return Failf("the listening sockets of this machine cannot be read in {}", dir);
  return ports;
}

HostRoutes parseHostRoutes(std::string_view text) {
  HostRoutes out;
  bool have_default = false;
  for (sys::RouteEntry& r : sys::ParseRoutes(text)) {
    if (!r.Up()) continue;
    // Default routes stay out of the list: with an all-zero mask one would contain every address,
    // and matchRouteIface could not report that no route matches.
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
    // The strict comparison keeps the earlier of two equally long routes; a non-contiguous mask
    // counts as length 0 and yields to any longer prefix.
    if (r.ipnet.Contains(addr) && (best == nullptr || r.ones > best->ones)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->iface;
}

}  // namespace keldra::platform::hostnet
