#pragma once

#include <string>
#include <vector>

namespace keldra::sys {

// One network interface as the operating system lists it.
struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  // Lower-case hexadecimal pairs separated by colons; empty when the interface has none.
  std::string hardware_addr;
  // Of "up", "broadcast", "loopback", "pointtopoint", "multicast", "running", in that order.
  std::vector<std::string> flags;
  // CIDR texts such as "192.168.1.5/24" or "fe80::1/64", IPv4 and IPv6 alike.
  std::vector<std::string> addrs;

  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

}  // namespace keldra::sys
