/*
 * Works out which address a request came from when proxies may stand in between. IPAddress brings
 * text into one binary form, with IPv4 in the first four bytes, so that ranges compare byte by
 * byte. TrustedProxies::Add fills the list of ranges, and ClientIP consults the forwarding headers
 * just when the direct peer falls in one of them.
 */
#include "lib/http/proxies.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "lib/base/strings.h"

namespace keldra::http {

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  text = strings::Trim(text);
  // 45 characters is the longest text form of an IPv6 address, one with a dotted IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a6, 16);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A mapped address is rewritten to the plain IPv4 layout, tail zeroed, so both spellings give
  // equal bytes and the same family.
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof(buf));
  return buf;
}

Status TrustedProxies::Add(std::string_view entry) {
  entry = strings::Trim(entry);
  std::string_view addr = entry;
  std::optional<int> prefix;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    std::string_view bits = entry.substr(slash + 1);
    int n = -1;
    auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    if (ec != std::errc() || ptr != bits.data() + bits.size() || bits.empty()) {
      return Failf("invalid trusted proxy \"{}\": bad prefix length", std::string(entry));
    }
    prefix = n;
  }
  auto ip = IPAddress::Parse(addr);
  if (!ip) return Failf("invalid trusted proxy \"{}\": not an IP address", std::string(entry));
  int max_bits = ip->v4 ? 32 : 128;
  int bits = prefix.value_or(max_bits);
  // A negative length parses as a number above, so it is refused here. The upper bound also keeps
  // Trusted from reading past the 16 address bytes.
  if (bits < 0 || bits > max_bits) {
    return Failf("invalid trusted proxy \"{}\": bad prefix length", std::string(entry));
  }
  ranges_.push_back(Range{*ip, bits});
  return Ok();
}

bool TrustedProxies::Trusted(const IPAddress& ip) const {
  for (const Range& r : ranges_) {
    if (r.base.v4 != ip.v4) continue;
    // Whole bytes are compared first, then the leftover bits. A /12 gives full = 1, rest = 4 and
    // mask 0xf0; a /128 gives full = 16 and rest = 0, so bytes[16] is not touched. A /0 matches
    // its whole family.
    int full = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.base.bytes.data(), ip.bytes.data(), full) != 0) continue;
    if (rest != 0) {
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((r.base.bytes[full] & mask) != (ip.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

bool TrustedProxies::Trusted(std::string_view ip) const {
  auto parsed = IPAddress::Parse(ip);
  return parsed && Trusted(*parsed);
}

std::string TrustedProxies::ClientIP(std::string_view peer_ip, const Headers& headers) const {
  if (ranges_.empty() || !Trusted(peer_ip)) return std::string(peer_ip);

  std::vector<std::string_view> hops;
  for (std::string_view value : headers.Values("X-Forwarded-For")) {
    for (std::string_view hop : strings::Split(value, ",")) hops.push_back(strings::Trim(hop));
  }
  bool usable = !hops.empty();
  // Walks from the nearest hop outwards, since each proxy appends the address it saw. For "client,
  // proxy1, proxy2" with both proxies trusted, it passes two hops and returns the client. Whatever
  // stands further left than the answer is not looked at, as the client may have written it.
  for (std::size_t i = hops.size(); usable && i-- > 0;) {
    auto ip = IPAddress::Parse(hops[i]);
    if (!ip) {
      usable = false;  // a garbled chain proves nothing; fall back to the next source
      break;
    }
    if (i == 0 || !Trusted(*ip)) return std::string(hops[i]);
  }

  std::string_view real = strings::Trim(headers.Get("X-Real-IP"));
  if (IPAddress::Parse(real)) return std::string(real);
  return std::string(peer_ip);
}

}  // namespace keldra::http
