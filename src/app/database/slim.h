#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::app::database {

// What a slimming run did.
struct SlimResult {
  long long network_rows_deleted = 0;
  // "cpu_metrics.<column>", in the order dropped.
  std::vector<std::string> dropped_columns;
  bool compacted = false;
};

// Receives each progress message; empty means no progress output.
using SlimProgress = std::function<void(const std::string&)>;

inline constexpr int kSlimBatch = 5000;

// Shrinks a database that older releases filled with data the current schema no longer uses:
// network samples of the old interface format go in batches (safe beside a running server);
// offline, the unused CPU columns are dropped and the database compacted (the server must be
// stopped). Whatever was deleted or dropped
// before a failure stays so: each batch and each drop is its own statement.
Result<SlimResult> Slim(const Context& ctx, db::Database& db, bool offline,
                        const SlimProgress& progress);

// The command `keldra db-slim [-offline]`: opens the configured database as the server does but
// without migrating it, slims it and prints the outcome. Returns the exit status: 0 done, 1 any
// failure, 2 a malformed flag (0 for -help).
int RunSlimCLI(const std::vector<std::string>& args, std::ostream& out = std::cout,
               std::ostream& err = std::cerr);

}  // namespace keldra::app::database
