#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "netbird/monitor/snapshot.h"

namespace keldra::netbird {

db::Table SnapshotsTable();

struct StoredSnapshot {
  Snapshot Value;
  bool Found = false;
};

struct RawSnapshot {
  std::string Data;
  bool Found = false;
};

// The latest account snapshot of each NetBird connector, one row per connector fingerprint. Local
// to each node; nodes converge because each keeps the newer of two snapshots. Without a database
// every operation finds nothing and fails nothing.
class Store {
 public:
  explicit Store(db::Database* db) : db_(db) {}

  // Stores the snapshot when it is newer than the stored one; an unchanged account is rewritten
  // at most once per ten minutes. Answers whether a row was written.
  Result<bool> Put(const Context& ctx, const Snapshot& s);
  Result<StoredSnapshot> Get(const Context& ctx, std::string_view connector);
  // The stored JSON exactly as written.
  Result<RawSnapshot> Raw(const Context& ctx, std::string_view connector);
  // Deletes the rows of every connector not in keep (all rows when keep is empty).
  Status Prune(const Context& ctx, const std::vector<std::string>& keep);
  // The fetch time of the newest stored snapshot; the zero time when there is none.
  Result<TimePoint> SnapshotAt(const Context& ctx);

 private:
  db::Database* db_;
};

}  // namespace keldra::netbird
