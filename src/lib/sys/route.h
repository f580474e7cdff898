#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sys/ipv4.h"

namespace keldra::sys {

inline constexpr std::uint32_t kRouteFlagUp = 0x0001;
inline constexpr std::uint32_t kRouteFlagGateway = 0x0002;

// One line of the kernel's IPv4 routing table (/proc/net/route).
struct RouteEntry {
  std::string iface;
  IPv4 destination;
  IPv4 gateway;  // 0.0.0.0 when the field is unreadable; nothing here depends on it
  std::uint32_t flags = 0;
  IPv4 mask;

  bool Up() const { return (flags & kRouteFlagUp) != 0; }
  bool IsDefault() const { return destination.bits == 0 && mask.bits == 0; }
};

// Parses /proc/net/route text: the header line is skipped, and so is every line with fewer than
// eight fields or whose flags, destination or mask are not hexadecimal numbers of at most 32
// bits. Routes that are down are kept (see Up); entries come in file order.
std::vector<RouteEntry> ParseRoutes(std::string_view text);

}  // namespace keldra::sys
