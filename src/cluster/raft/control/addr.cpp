/*
 * Splits, joins and trims address texts, and caps a wait by the context's deadline. SplitAddrLoose
 * builds on the strict SplitAddr and takes over where that finds no port.
 */
#include "cluster/raft/control/addr.h"

#include "lib/base/strings.h"

namespace keldra::cluster::raft::control {

std::optional<HostPort> SplitAddr(std::string_view addr) {
  addr = strings::Trim(addr);
  if (addr.starts_with('[')) {
    // For "[::1]:7000" the match is at 4, giving host "::1" and port "7000".
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  // A second colon without brackets, as in "::1", is ambiguous: the last group could be mistaken
  // for a port.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

HostPort SplitAddrLoose(std::string_view addr) {
  if (auto split = SplitAddr(addr)) return *split;
  std::string_view host = strings::Trim(addr);
  // Only a bracketed host without a port gets here, so "[::1]" becomes "::1"; the size check keeps
  // a lone "[" intact.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), ""};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + std::string(port);
}

std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::chrono::milliseconds Bounded(const Context& ctx, std::chrono::milliseconds limit) {
  if (auto remaining = ctx.Remaining(); remaining && *remaining < limit) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*remaining);
  }
  return limit;
}

}  // namespace keldra::cluster::raft::control
