#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cluster/raft/replicator.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

namespace keldra::cluster::raft {

// The cluster-wide key/value settings: key, value, updated_at.
db::Table ClusterConfigTable();

// Inserts the row or replaces its value and time, in one statement so two local writers of the
// same key never collide on the primary key. Appliers pass the command's time stamp.
keldra::Status UpsertClusterConfig(const Context& ctx, db::Database& db, const std::string& key,
                                   const std::string& value,
                                   std::chrono::system_clock::time_point at);

// The value of a key; empty text and no error when there is no row (or its value is empty).
Result<std::string> LookupClusterConfig(const Context& ctx, db::Database& db,
                                        const std::string& key);

// One replicated setting of cluster_config, bound to its key. On a member of a cluster, writes go
// through the log so every node's applier writes the same row (and none while its layer is
// down); on a node in no cluster (or without a replicator) the row is written here directly.
class ClusterConfigStore {
 public:
  ClusterConfigStore(db::Database* db, Replicator* repl, std::string key)
      : db_(db), repl_(repl), key_(std::move(key)) {}

  // The stored value; empty text and no error when the key was never written.
  Result<std::string> Get(const Context& ctx) const;
  // Replicates the value (a member of a cluster) or writes the row with the current time (a node
  // in no cluster).
  keldra::Status Set(const Context& ctx, std::string_view value) const;

  const std::string& Key() const { return key_; }

 private:
  db::Database* db_;
  Replicator* repl_;  // may be null: writes stay local
  std::string key_;
};

ClusterConfigStore NewClusterConfigStore(db::Database* db, Replicator* repl, std::string key);

}  // namespace keldra::cluster::raft
