/*
 * Hashes member ids into engine numbers and parses address text without keeping state; a malformed
 * address comes back as an error.
 */
#include "lib/raft/addresses.h"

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
  // Splitting at the last colon keeps IPv6 hosts whole: [::1]:7000 gives ::1 and 7000.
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
  // Parsing stops at the first non-digit, so the end check refuses 80x; 70000 fits unsigned and is
  // refused here, before the cast would wrap it to 4464.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return Failf("raft: address {:?} has no valid port", std::string(address));
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace keldra::raft
