#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldra::sys {

// An IPv4 address as a number whose most significant byte is the first octet, so that masks
// and prefixes are plain bit operations.
struct IPv4 {
  std::uint32_t bits = 0;

  friend bool operator==(IPv4, IPv4) = default;
  bool IsLoopback() const { return (bits >> 24) == 127; }
  // Dotted form, "192.168.0.1".
  std::string String() const;
};

// Strict dotted-quad text: four decimal octets, no leading zeros (they would read as octal
// elsewhere), nothing around them.
std::optional<IPv4> ParseIPv4(std::string_view text);

// An address as interface listings write it: CIDR ("192.168.1.5/24") or a bare address, IPv4 or
// IPv6. Yields the IPv4 address, also when written in its IPv4-in-IPv6 form ("::ffff:10.0.0.1");
// other IPv6 addresses and malformed text yield nothing.
std::optional<IPv4> IPv4FromAddrText(std::string_view text);

// Hexadecimal text of at most 32 bits, without prefix or sign, as the kernel's routing tables
// write their fields.
std::optional<std::uint32_t> ParseHex32(std::string_view text);

// The kernel writes IPv4 addresses in its routing table as a hexadecimal number in host (little
// endian) byte order: "0100A8C0" is 192.168.0.1.
std::optional<IPv4> HexLEToIPv4(std::string_view text);

// Prefix length of a mask whose one bits are contiguous from the top; 0 for any other mask.
int MaskOnes(IPv4 mask);

}  // namespace keldra::sys
