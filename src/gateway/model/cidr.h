#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

// Client addresses and ranges as the gateway blocks and exempts them.
namespace keldra::gateway {

// An address in 16 bytes, IPv4 in its mapped form so that one set of rules serves both, with the
// length of its network (0 to 32 for IPv4, to 128 for IPv6).
struct Network {
  std::array<unsigned char, 16> addr{};
  int bits = 0;
  bool v4 = false;

  // Whether the address lies inside this network.
  bool Contains(const std::array<unsigned char, 16>& ip) const;
};

std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text);
// "a.b.c.d/n" or "v6/n" (not trimmed); the address need not be the network's first.
std::optional<Network> ParseCIDR(std::string_view text);
// A range in CIDR notation, or one address taken as a network of its own.
std::optional<Network> ParseRange(std::string_view text);

// The canonical text of an address or range to exempt: "192.0.2.7/32", "10.1.0.0/16",
// "2001:db8::1/128".
Result<std::string> NormalizeExemptCIDR(std::string_view text);
// The same for a range to block, which must be /8 or narrower (IPv4) or /32 or narrower (IPv6):
// a wider one would shut out a large part of the Internet at once.
Result<std::string> NormalizeBlockCIDR(std::string_view text);
// The one-address range of an address ("/32" or "/128"); empty for text that is no address.
std::string HostCIDR(std::string_view ip);
// Whether an address may be blocked automatically: public unicast addresses only.
bool AutoBlockEligible(std::string_view ip);

}  // namespace keldra::gateway
