#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/request.h"

namespace keldra::http {

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses count as IPv4, so a dual-stack socket's
// view of a client matches the same rules as an IPv4 socket's.
struct IPAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;

  static std::optional<IPAddress> Parse(std::string_view text);
  std::string ToString() const;
};

// The proxies whose forwarding headers are believed. Without entries no proxy is trusted and
// every request's client is its direct peer: a forwarded address from anyone else could be forged
// by the client itself.
class TrustedProxies {
 public:
  // Adds one entry: a single address or a CIDR range ("10.0.0.0/8", "fd00::/8").
  Status Add(std::string_view entry);
  bool Empty() const { return ranges_.empty(); }
  bool Trusted(const IPAddress& ip) const;
  bool Trusted(std::string_view ip) const;

  // The client address: when the peer is trusted, the right-most address of X-Forwarded-For that
  // is not itself a trusted proxy (the left-most when all are), else X-Real-IP; the peer when the
  // peer is not trusted or the headers hold nothing usable.
  std::string ClientIP(std::string_view peer_ip, const Headers& headers) const;

 private:
  struct Range {
    IPAddress base;
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace keldra::http
