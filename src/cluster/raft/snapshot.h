#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/fsm.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft {

// The tables the replicated commands build, in their fixed order. Every other table (metric
// samples, the applied index, …) belongs to its node alone and is never in a snapshot.
const std::vector<std::string_view>& ReplicatedTables();

// Writes the replicated tables as a snapshot: a gzip stream of self-describing records (a header
// with the table names and the applied index, then one record of rows per table). Newer columns
// that no row uses are left out, so an older node can read the snapshot while the newer features
// are unused. Works on either database despite its name.
class SQLiteSnapshotter final : public Snapshotter {
 public:
  explicit SQLiteSnapshotter(db::Database* db) : db_(db) {}
  Result<std::string> Snapshot(std::uint64_t watermark) override;

 private:
  db::Database* db_;
};

// Replaces the replicated tables with a snapshot's rows in one transaction. Table and column
// names are never taken from the stream into a statement: a table must be one of the replicated
// tables and a column one the local table has, or the whole restore is refused and the database
// keeps its state.
class SQLiteRestorer final : public Restorer {
 public:
  explicit SQLiteRestorer(db::Database* db) : db_(db) {}
  Result<RestoreResult> Restore(std::string data, std::uint64_t local_index) override;

 private:
  db::Database* db_;
};

}  // namespace keldra::cluster::raft
