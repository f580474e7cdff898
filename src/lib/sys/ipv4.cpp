/*
 * Converts IPv4 addresses between text, kernel hexadecimal and a 32-bit number with the first
 * octet on top. IPv4FromAddrText strips a valid prefix and relies on BareIPv4, which tries
 * ParseIPv4 before the system's IPv6 parser. HexLEToIPv4 reverses the bytes of what ParseHex32
 * reads. Malformed text yields an empty optional.
 */
#include "lib/sys/ipv4.h"

#include <arpa/inet.h>

#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace keldra::sys {

std::string IPv4::String() const {
  return fmt::format("{}.{}.{}.{}", bits >> 24, (bits >> 16) & 0xff, (bits >> 8) & 0xff,
                     bits & 0xff);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  std::uint32_t bits = 0;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so value stays below 1000. A fourth digit is left over and
    // fails the check for a dot or for the end of the text.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // A single "0" is allowed; "01" is not.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    bits = (bits << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return IPv4{bits};
}

namespace {

// A bare address of either family, reduced to IPv4 where it is one.
std::optional<IPv4> BareIPv4(std::string_view text, bool* is_ip) {
  *is_ip = false;
  if (auto v4 = ParseIPv4(text)) {
    *is_ip = true;
    return v4;
  }
  // inet_pton wants a terminated string; longer text is no IPv6 address anyway.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in6_addr a6;
  if (::inet_pton(AF_INET6, buf, &a6) != 1) return std::nullopt;
  *is_ip = true;
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
  // The bytes are in network order, and a mapped address holds its IPv4 part in the last four.
  const auto* b = a6.s6_addr;
  return IPv4{(std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
              (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]}};
}

}  // namespace

std::optional<IPv4> IPv4FromAddrText(std::string_view text) {
  bool is_ip = false;
  std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = text.substr(slash + 1);
    int ones = -1;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), ones);
    bool prefix_ok = ec == std::errc() && end == prefix.data() + prefix.size() && ones >= 0 &&
                     !prefix.empty() && prefix.front() != '+';
    if (prefix_ok) {
      std::string_view addr = text.substr(0, slash);
      bool v4_text = ParseIPv4(addr).has_value();
      if (ones <= (v4_text ? 32 : 128)) {
        auto v4 = BareIPv4(addr, &is_ip);
        if (is_ip) return v4;
      }
    }
  }
  // Text with a bad prefix also ends here. It still contains the slash, which neither parser
  // accepts, so the result is nothing.
  return BareIPv4(text, &is_ip);
}

std::optional<std::uint32_t> ParseHex32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = (value << 4) | digit;
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is, and
    // leading zeros do no harm.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<IPv4> HexLEToIPv4(std::string_view text) {
  auto value = ParseHex32(text);
  if (!value) return std::nullopt;
  std::uint32_t v = *value;
  return IPv4{((v & 0xff) << 24) | (((v >> 8) & 0xff) << 16) | (((v >> 16) & 0xff) << 8) |
              (v >> 24)};
}

int MaskOnes(IPv4 mask) {
  std::uint32_t inverted = ~mask.bits;
  // The host part must be a run of ones at the bottom: adding one clears it completely.
  if ((inverted & (inverted + 1)) != 0) return 0;
  return std::popcount(mask.bits);
}

}  // namespace keldra::sys
