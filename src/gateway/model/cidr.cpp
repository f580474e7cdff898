#include "gateway/model/cidr.h"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/base/ipaddr.h"
#include "lib/base/strings.h"

namespace keldra::gateway {

namespace {

using Bytes = std::array<unsigned char, 16>;

bool IsMapped(const Bytes& a) { return IsV4Mapped(a); }

std::string Text(const Bytes& a, bool v4) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, &a[12], buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, a.data(), buf, sizeof(buf));
  }
  return buf;
}

// Clears the host bits below the network's length.
Bytes Masked(Bytes a, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    a[i] = keep <= 0 ? 0 : static_cast<unsigned char>(a[i] & (0xFF << (8 - keep)));
  }
  return a;
}

// The IPv6 prefixes that carry IPv4 addresses in their last 32 bits: the mapped form
// (::ffff:0:0/96), which the proxy's matcher takes for the IPv4 address itself, and the
// translated form of NAT64 (64:ff9b::/96).
constexpr Bytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
constexpr Bytes kTranslatedPrefix = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// For an IPv6 network that reaches into one of those prefixes, the length of the IPv4 network
// it covers there (0 when it covers all of it); none when it reaches into neither.
std::optional<int> IPv4Span(const Network& net) {
  for (const Bytes& prefix : {kMappedPrefix, kTranslatedPrefix}) {
    const int common = std::min(net.bits, 96);
    if (Masked(net.addr, common) == Masked(prefix, common)) return std::max(net.bits - 96, 0);
  }
  return std::nullopt;
}

Result<std::string> Normalize(std::string_view input, bool block) {
  std::string_view text = strings::Trim(input);
  if (text.empty()) return Failf("ip or CIDR is required");
  if (text.find('/') == std::string_view::npos) {
    auto ip = ParseIP(text);
    if (!ip) return Failf("{} is not a valid IP address", strings::Quoted(text));
    return HostCIDR(text);
  }
  auto net = ParseCIDR(text);
  if (!net) return Failf("{} is not a valid CIDR", strings::Quoted(text));
  if (block) {
    int min = net->v4 ? 8 : 32;
    if (net->bits < min) {
      return Failf("range {} is too wide — /{} or narrower only", strings::Quoted(text), min);
    }
    if (!net->v4) {
      if (auto v4_bits = IPv4Span(*net); v4_bits && *v4_bits < 8) {
        return Failf(
            "range {} is too wide — it covers IPv4 addresses as a /{}; /8 or narrower only "
            "(/{} written in IPv6)",
            strings::Quoted(text), *v4_bits, 96 + 8);
      }
    }
  }
  int bits = net->v4 ? net->bits + 96 : net->bits;
  return Text(Masked(net->addr, bits), net->v4) + "/" + std::to_string(net->bits);
}

}  // namespace

bool Network::Contains(const Bytes& ip) const {
  int total = v4 ? bits + 96 : bits;
  return Masked(ip, total) == Masked(addr, total);
}

std::optional<Bytes> ParseIP(std::string_view text) { return ParseIPBytes(text); }

std::optional<Network> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto ip = ParseIP(addr);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Written as an IPv6 address, a mapped IPv4 address keeps IPv6 prefix lengths.
  bool v4 = addr.find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return Network{.addr = *ip, .bits = n, .v4 = v4};
}

std::optional<Network> ParseRange(std::string_view text) {
  if (auto net = ParseCIDR(text)) return net;
  auto ip = ParseIP(strings::Trim(text));
  if (!ip) return std::nullopt;
  bool v4 = IsMapped(*ip);
  return Network{.addr = *ip, .bits = v4 ? 32 : 128, .v4 = v4};
}

Result<std::string> NormalizeExemptCIDR(std::string_view text) { return Normalize(text, false); }

Result<std::string> NormalizeBlockCIDR(std::string_view text) { return Normalize(text, true); }

std::string HostCIDR(std::string_view ip) {
  auto a = ParseIP(strings::Trim(ip));
  if (!a) return "";
  if (IsMapped(*a)) return Text(*a, true) + "/32";
  return Text(*a, false) + "/128";
}

bool AutoBlockEligible(std::string_view ip) {
  auto parsed = ParseIP(strings::Trim(ip));
  if (!parsed) return false;
  const Bytes& a = *parsed;
  if (IsMapped(a)) {
    const unsigned char* b = &a[12];
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
    if (b[0] == 127 || b[0] == 10) return false;                         // loopback, private
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;                // 172.16.0.0/12
    if (b[0] == 192 && b[1] == 168) return false;                        // 192.168.0.0/16
    if (b[0] == 169 && b[1] == 254) return false;                        // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;                        // multicast
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;          // shared space
    return true;
  }
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && a[i] == 0;
  if (zero && (a[15] == 0 || a[15] == 1)) return false;     // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (a[0] == 0xFF) return false;                           // multicast
  return true;
}

}  // namespace keldra::gateway
