#include "collection/snapshot.h"

#include "lib/base/timefmt.h"

namespace keldra::collection {

nlohmann::ordered_json Snapshot::Payload(std::uint64_t collecting_host_id) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = FormatRFC3339(Timestamp);
  if (CPU) out["cpu"] = metrics::cpu::ToJson(*CPU);
  if (Memory) out["memory"] = metrics::memory::ToJson(*Memory);
  if (Disk) out["disk"] = *Disk;
  if (Network) out["network"] = *Network;
  if (HasGPUDevices()) out["gpu"] = *GPU;
  if (Docker) {
    out["docker"] = Docker->ToJson();
    out["applications"] =
        Applications && Applications->is_array() ? *Applications : nlohmann::ordered_json::array();
  }
  if (collecting_host_id != 0) out["collecting_host_id"] = collecting_host_id;
  return out;
}

}  // namespace keldra::collection
