#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/command_registry.h"
#include "cluster/raft/fsm.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft {

// The tables the cluster's own commands build. The subsystems add theirs where they register
// their commands (CommandRegistry::ReplicateTable); every other table (metric samples, the
// applied index, …) belongs to its node alone and is never in a snapshot.
std::vector<ReplicatedTable> ClusterReplicatedTables();

// Rewrites one table's rows on their way into a snapshot: a value only this node can read (one
// sealed under its own key) is put in a form every member reads.
using SnapshotRewrite = std::function<Status(nlohmann::json& rows)>;
using SnapshotRewrites = std::map<std::string, SnapshotRewrite, std::less<>>;

// Writes the replicated tables as a snapshot: a gzip stream of self-describing records (a header
// with the table names and the applied index, then one record of rows per table). Newer columns
// that no row uses are left out, so an older node can read the snapshot while the newer features
// are unused. Works on either database despite its name.
class SQLiteSnapshotter final : public Snapshotter {
 public:
  SQLiteSnapshotter(db::Database* db, std::vector<ReplicatedTable> tables,
                    SnapshotRewrites rewrites = {})
      : db_(db), tables_(std::move(tables)), rewrites_(std::move(rewrites)) {}
  Result<std::string> Snapshot(std::uint64_t watermark) override;

 private:
  db::Database* db_;
  std::vector<ReplicatedTable> tables_;
  SnapshotRewrites rewrites_;
};

// Rewrites one table's rows from a snapshot before they replace the local ones, inside the
// restore's transaction, where the rows about to go can still be read: a shared table may hold
// what a node keeps as its own (which machine is this one, values sealed under its own key),
// and the snapshot carries the writer's view of it.
using RestoreRewrite = std::function<Status(db::Session& s, nlohmann::json& rows)>;
using RestoreRewrites = std::map<std::string, RestoreRewrite, std::less<>>;

// Replaces the replicated tables with a snapshot's rows in one transaction. Table and column
// names are never taken from the stream into a statement: a table must be one of the replicated
// tables and a column one the local table has, or the whole restore is refused and the database
// keeps its state.
class SQLiteRestorer final : public Restorer {
 public:
  SQLiteRestorer(db::Database* db, std::vector<ReplicatedTable> tables,
                 RestoreRewrites rewrites = {})
      : db_(db), tables_(std::move(tables)), rewrites_(std::move(rewrites)) {}
  Result<RestoreResult> Restore(std::string data, std::uint64_t local_index) override;

 private:
  db::Database* db_;
  std::vector<ReplicatedTable> tables_;
  RestoreRewrites rewrites_;
};

}  // namespace keldra::cluster::raft
