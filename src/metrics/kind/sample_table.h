#pragma once

#include <string_view>
#include <vector>

#include "lib/db/schema.h"

namespace keldra::metrics::kind {

// The table of one metric kind's samples: host_id and timestamp first, keyed by the pair, with
// single-column indexes on both and the kind's composite index, then the kind's value columns.
db::Table SampleTable(std::string_view name, std::string_view composite_index,
                      std::vector<db::Column> values);

}  // namespace keldra::metrics::kind
