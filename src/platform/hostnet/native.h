#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sys/interfaces.h"

struct ifaddrs;

namespace keldra::platform::hostnet {

// Where the route probe pretends to send. Any address outside the local networks serves: the
// kernel only picks a route and a source address, and no datagram leaves the machine.
struct ProbeTarget {
  std::string ip = "8.8.8.8";
  std::uint16_t port = 80;
};

// The local IPv4 address the kernel would send from towards the target, in dotted form: a UDP
// socket is connected (which sends nothing) and asked for its own address. Empty when the
// target is not an IPv4 address or there is no route to it.
std::string RouteProbe(const ProbeTarget& target);

// This network namespace's interfaces as the operating system lists them (getifaddrs), in index
// order. Fails when the context has ended or the listing cannot be read.
Result<std::vector<sys::NetInterface>> ListInterfaces(const Context& ctx);

// Groups a getifaddrs list into interfaces, in order of first appearance. mtu gives the MTU of a
// named interface (0 when unknown).
std::vector<sys::NetInterface> InterfacesFromIfaddrs(const ifaddrs* head,
                                                     const std::function<int(const char*)>& mtu);

}  // namespace keldra::platform::hostnet
