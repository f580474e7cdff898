#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/model/entities.h"

// Two routes may not claim the same traffic. The gateway service checks a route before it
// writes it, and every node's applier checks it again against the rows the log has applied so
// far, so that of two writes of the same host name made at once on two nodes the first in the
// log wins and the second is refused alike everywhere.
namespace keldra::gateway {

// How an applier's refusal begins, so that the node that submitted the write can tell it apart
// from other failures of the leader.
inline constexpr std::string_view kConflictPrefix = "gateway route conflict: ";

// Why `route` may not be written beside `routes` (the stored rows, in the store's order), or
// nothing. Rows of the same route id and rows marked for NetBird deletion are not compared.
std::optional<std::string> DomainConflict(const std::vector<Route>& routes, const Route& route);

}  // namespace keldra::gateway
