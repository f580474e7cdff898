#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/model/entities.h"

// Two routes may not claim the same traffic. The gateway service checks a route before it
// writes it, and every node's applier checks it again against the rows the log has applied so
// far, so that of two writes of the same host name made at once on two nodes the first in the
// log wins and the second is refused alike everywhere.
namespace keldra::gateway {

// How an applier's refusal of a conflicting route begins in the logs; the node that submitted
// the write reads the reason alone from the refusal (cluster::raft::RefusalOf).
inline constexpr std::string_view kConflictPrefix = "gateway route conflict: ";

// Why `route` may not be written beside `routes` (the stored rows, in the store's order), or
// nothing. Rows of the same route id and rows marked for NetBird deletion are not compared.
std::optional<std::string> DomainConflict(const std::vector<Route>& routes, const Route& route);

// Positions in a list of routes filed under keys, each key's in ascending order: the indexes the
// import keeps over the routes it meets.
class KeyedSlots {
 public:
  // Files `slot` under each key (or takes it out).
  void Put(const std::vector<std::string>& keys, std::size_t slot);
  void Remove(const std::vector<std::string>& keys, std::size_t slot);
  const std::vector<std::size_t>& Slots(const std::string& key) const;

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> slots_;
};

// The same check over a list kept indexed by host name with path prefix, and by stream port, for
// the import, which checks thousands of routes against each other (thousands on one host too):
// each check costs what the routes claiming the same traffic cost, not the whole list. The
// answers are DomainConflict's over Routes().
class RouteClaims {
 public:
  explicit RouteClaims(std::vector<Route> routes = {});

  const std::vector<Route>& Routes() const { return routes_; }
  std::optional<std::string> Conflict(const Route& route) const;
  // Puts `route` in place of the one at `slot`, or at the end.
  void Replace(std::size_t slot, Route route);
  std::size_t Add(Route route);

 private:
  std::vector<Route> routes_;
  KeyedSlots by_key_;
};

}  // namespace keldra::gateway
