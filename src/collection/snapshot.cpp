/*
 * Builds the JSON form of a snapshot, letting each sample add its own members.
 */
#include "collection/snapshot.h"

#include "lib/base/timefmt.h"

namespace keldra::collection {

nlohmann::ordered_json Snapshot::Payload(std::uint64_t collecting_host_id) const {
  // Ordered, so members keep the order in which they are added here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = FormatRFC3339(Timestamp);
  for (const auto& sample : Samples) {
    if (sample) sample->AddTo(out);
  }
  if (collecting_host_id != 0) out["collecting_host_id"] = collecting_host_id;
  return out;
}

}  // namespace keldra::collection
