#include "lib/base/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace keldra {

std::optional<IPBytes> ParseIPBytes(std::string_view text) {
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

}  // namespace keldra
