#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::record {

// Every row of `table` as an object keyed by column name, without the columns named in `drop`:
// numbers as the driver reports them, everything else as text, NULL as null. For a table's owner
// that hands its rows on as they are stored; `table` is the owner's own constant, never outside
// input.
Result<std::vector<nlohmann::ordered_json>> RowsAsJSON(db::Database& db, std::string_view table,
                                                       const std::vector<std::string>& drop);

}  // namespace keldra::record
