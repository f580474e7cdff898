/*
 * Builds a sample table's SQL texts once, at construction, from its table name and value columns.
 */
#include "metrics/kind/sample_repository.h"

#include <fmt/format.h>

#include "lib/db/sql.h"

namespace keldra::metrics::kind {

SampleRows::SampleRows(db::Database& db, const Clock& clock, std::string_view table,
                       std::vector<std::string> values)
    : db_(db), clock_(clock), values_(std::move(values)) {
  // Reads values_ because the parameter was moved from. At least one value column is needed, or
  // the list ends in a dangling comma.
  select_ = fmt::format("SELECT host_id, timestamp, {} FROM {}", fmt::join(values_, ", "), table);
  newest_ = select_ + " ORDER BY timestamp DESC LIMIT 1";
  newest_of_host_ = select_ + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1";
  std::vector<std::string> columns{"host_id", "timestamp"};
  columns.insert(columns.end(), values_.begin(), values_.end());
  upsert_ = db::UpsertSQL(table, columns, {"host_id", "timestamp"}, {});
}

}  // namespace keldra::metrics::kind
