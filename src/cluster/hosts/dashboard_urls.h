#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// The machine rows another cluster node's metric batches keep under its dashboard URL: how the
// cluster tells which row is a node's and whether the node is still sending. A node's URL comes
// in two forms (as it advertised it, and as a browser opens it); a row may carry either.
namespace keldra::cluster::hosts {

// The latest time a row whose dashboard URL is either form was seen; none without such a row.
Result<std::optional<std::chrono::system_clock::time_point>> LastSeenAtDashboardURL(
    const Context& ctx, db::Database& db, const std::string& url, const std::string& browser);

// The ids of the rows whose dashboard URL is either form, in id order, two at most (enough to
// know the answer is ambiguous).
Result<std::vector<std::uint64_t>> IDsAtDashboardURL(const Context& ctx, db::Database& db,
                                                     const std::string& url,
                                                     const std::string& browser);

}  // namespace keldra::cluster::hosts
