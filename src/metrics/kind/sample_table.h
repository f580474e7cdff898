#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "lib/db/schema.h"
#include "lib/record/field.h"
#include "lib/record/row.h"

namespace keldra::metrics::kind {

// The fields every stored sample row H starts with, ahead of the kind's value fields: its host
// (null for rows of older databases, which carried none) and its time, the pair keying the row.
// In JSON they are the first members as well.
template <typename H>
constexpr auto SampleKey() {
  return std::tuple{record::F("host_id", &H::HostID, record::kKey),
                    record::F("timestamp", &H::Timestamp, record::kKey | record::kNotNull)};
}

// The table of one metric kind's samples: `columns` (host_id and timestamp first, keyed by the
// pair), with single-column indexes on both and the kind's composite index.
db::Table SampleTable(std::string_view name, std::string_view composite_index,
                      std::vector<db::Column> columns);

// The table of the sample rows H, whose fields start with SampleKey<H>().
template <typename H>
db::Table SampleTable(std::string_view name, std::string_view composite_index) {
  return SampleTable(name, composite_index, record::Columns<H>());
}

}  // namespace keldra::metrics::kind
