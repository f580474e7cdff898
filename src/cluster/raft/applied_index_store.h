#pragma once

#include "cluster/raft/fsm.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

namespace keldra::cluster::raft {

// One row (id 1): the applied-index watermark, when it was written, and the log it counts in.
db::Table RaftApplyStateTable();

// The watermark in the node's own database, beside the rows it vouches for.
class SQLAppliedIndexStore final : public AppliedIndexStore {
 public:
  explicit SQLAppliedIndexStore(db::Database* db, const Clock& clock = SystemClock())
      : db_(db), clock_(clock) {}
  Result<Mark> Load(const Context& ctx) override;
  keldra::Status Store(const Context& ctx, const Mark& mark) override;

 private:
  db::Database* db_;
  const Clock& clock_;
};

}  // namespace keldra::cluster::raft
