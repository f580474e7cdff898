#include "gateway/model/conflict.h"

#include <algorithm>

#include <fmt/format.h>

namespace keldra::gateway {

std::optional<std::string> DomainConflict(const std::vector<Route>& routes, const Route& route) {
  if (route.NetBirdDeleting) return std::nullopt;
  const std::vector<std::string> names = route.Hostnames();
  const std::vector<std::string> prefixes = route.PathPrefixes();
  for (const Route& other : routes) {
    if (other.NetBirdDeleting || other.RouteID == route.RouteID) continue;
    if (route.IsStream()) {
      if (other.IsStream() && other.Protocol == route.Protocol &&
          other.ListenPort == route.ListenPort) {
        return fmt::format("{} port {} is already forwarded ({})", route.Protocol, route.ListenPort,
                           other.Name);
      }
      continue;
    }
    if (other.IsStream()) continue;
    const std::vector<std::string> theirs = other.Hostnames();
    std::string shared;
    for (const std::string& n : names) {
      if (std::ranges::find(theirs, n) != theirs.end()) shared = n;
    }
    if (shared.empty()) continue;
    const std::vector<std::string> other_prefixes = other.PathPrefixes();
    if (prefixes.empty() && other_prefixes.empty()) {
      return fmt::format("{} is already routed ({})", shared, other.Name);
    }
    for (const std::string& p : prefixes) {
      if (std::ranges::find(other_prefixes, p) != other_prefixes.end()) {
        return fmt::format("{}{} is already routed ({})", shared, p, other.Name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace keldra::gateway
