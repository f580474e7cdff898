#pragma once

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

// One replicated setting of cluster_config, bound to its key. With the consensus layer on, writes
// go through the log so every node's applier writes the same row; with it off (or without a
// replicator) the row is written here directly.
class ClusterConfigStore {
 public:
  ClusterConfigStore(db::Database* db, Replicator* repl, std::string key)
      : db_(db), repl_(repl), key_(std::move(key)) {}

  // The stored value; empty text and no error when the key was never written.
  Result<std::string> Get(const Context& ctx) const;
  // Replicates the value (layer on) or writes the row with the current time (layer off).
  keldra::Status Set(const Context& ctx, std::string_view value) const;

  const std::string& Key() const { return key_; }

 private:
  db::Database* db_;
  Replicator* repl_;  // may be null: writes stay local
  std::string key_;
};

ClusterConfigStore NewClusterConfigStore(db::Database* db, Replicator* repl, std::string key);

}  // namespace keldra::cluster::raft
