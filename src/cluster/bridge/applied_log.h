#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

// What a receiving cluster remembers of the remote entries it applied, so that a batch sent
// again (a retry, a replay) applies nothing twice while it is remembered.
namespace keldra::cluster::bridge {

db::Table AppliedRemoteLogTable();
// Creates or updates the table.
Status AutoMigrate(db::Database& db);

struct AppliedRemoteLog {
  std::string OriginClusterID;
  std::uint64_t OriginIndex = 0;
  std::string OriginNodeID;
};

// Those of `indexes` already recorded for the cluster; no query for an empty list.
Result<std::set<std::uint64_t>> AppliedIndexSet(const Context& ctx, db::Database& db,
                                                const std::string& origin_cluster_id,
                                                const std::vector<std::uint64_t>& indexes);
// Records the rows in one statement; rows already present keep their time.
Status MarkAppliedBatch(const Context& ctx, db::Database& db,
                        const std::vector<AppliedRemoteLog>& rows);
// Forgets rows applied before `before`.
Status PruneAppliedBefore(const Context& ctx, db::Database& db,
                          std::chrono::system_clock::time_point before);

}  // namespace keldra::cluster::bridge
