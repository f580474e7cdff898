#include "lib/raft/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>

namespace keldra::raft {

std::uint64_t NumericID(std::string_view id) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Failf("raft: address {:?} has no port", std::string(address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return Failf("raft: address {:?} has no valid port", std::string(address));
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<std::string> NormalizeBindAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto [host, port] = *split;
  if (host.empty()) host = "0.0.0.0";
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      return Failf("raft: resolve {:?}: {}", host, gai_strerror(rc));
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    host = text;
  }
  return host + ":" + std::to_string(port);
}

}  // namespace keldra::raft
