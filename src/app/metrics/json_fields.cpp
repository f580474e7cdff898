/*
 * Starts the JSON object of a metric sample, to which the caller adds its values.
 */
#include "app/metrics/json_fields.h"

#include "lib/base/timefmt.h"

namespace keldra::app::metrics {

nlohmann::ordered_json SampleRowJson(std::optional<std::uint64_t> host_id,
                                     db::TimePoint timestamp) {
  // The ordered type keeps insertion order, so host_id is written first; without a host it is
  // null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host_id"] = OrNull(host_id);
  j["timestamp"] = FormatRFC3339(timestamp);
  return j;
}

}  // namespace keldra::app::metrics
