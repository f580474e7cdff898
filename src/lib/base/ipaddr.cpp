/*
 * Parses addresses into one 16-byte form and looks them up among the machine's interfaces. Because
 * IPv4 is stored mapped on both sides, HeldLocally can compare plain bytes whatever the family.
 */
#include "lib/base/ipaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace keldra {

std::optional<IPBytes> ParseIPBytes(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IPBytes a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a[10] = a[11] = 0xFF;
    std::memcpy(&a[12], v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool IsV4Mapped(const IPBytes& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

bool HeldLocally(std::string_view ip) {
  // A zone (fe80::1%eth0) names the interface, not the address.
  auto want = ParseIPBytes(ip.substr(0, ip.find('%')));
  if (!want) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool held = false;
  for (const ifaddrs* a = list; a != nullptr && !held; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    IPBytes have{};
    if (a->ifa_addr->sa_family == AF_INET) {
      have[10] = have[11] = 0xFF;
      std::memcpy(&have[12], &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(have.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    held = have == *want;
  }
  // The loop has no early return, so the list is freed on a match and on a miss alike.
  freeifaddrs(list);
  return held;
}

}  // namespace keldra
