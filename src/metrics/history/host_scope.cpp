#include "metrics/history/host_scope.h"

#include "lib/db/database.h"

namespace keldra::metrics::history {
namespace {

nlohmann::ordered_json EmptyMetricPayload() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["latest"] = nullptr;
  j["history"] = nlohmann::ordered_json::array();
  return j;
}

}  // namespace

Result<std::uint64_t> EffectiveHostID(const Context& ctx, cluster::hosts::Service& hosts,
                                      std::uint64_t requested) {
  if (requested != 0) {
    auto host = hosts.GetHostByID(ctx, requested);
    if (host) return requested;
    // Only the database layer's "no such row" means the host is unknown; anything else is a
    // failure the caller answers with 500.
    if (host.error().Is(db::kErrRecordNotFound)) return Fail(kErrHostNotFound);
    return Fail(host.error());
  }
  // A machine whose identity could never be read (one with only a loopback interface) has no
  // row of its own: it has no stored history either, which the empty answer says.
  auto current = hosts.CurrentHostID(ctx);
  if (!current && current.error().Is(db::kErrRecordNotFound)) {
    return Fail(WrapAs(kErrHostNotFound, std::string(kErrHostNotFound.Message()), current.error()));
  }
  return current;
}

Result<bool> IsRemoteHost(const Context& ctx, cluster::hosts::Service& hosts,
                          std::uint64_t host_id) {
  auto current = hosts.CurrentHostID(ctx);
  if (!current) return Fail(current.error());
  return *current != host_id;
}

nlohmann::ordered_json EmptyCPUPayload() { return EmptyMetricPayload(); }
nlohmann::ordered_json EmptyMemoryPayload() { return EmptyMetricPayload(); }
nlohmann::ordered_json EmptyDiskPayload() { return EmptyMetricPayload(); }
nlohmann::ordered_json EmptyGPUPayload() { return EmptyMetricPayload(); }
nlohmann::ordered_json EmptyNetworkPayload() { return EmptyMetricPayload(); }

nlohmann::ordered_json EmptyDockerPayload() {
  nlohmann::ordered_json j = EmptyMetricPayload();
  j["docker_available"] = false;
  return j;
}

nlohmann::ordered_json EmptySensorsPayload() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sensors"] = nullptr;
  return j;
}

nlohmann::ordered_json EmptyCurrentMetricsPayload() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const char* key : {"timestamp", "cpu", "memory", "disk", "network", "docker"}) {
    j[key] = nullptr;
  }
  return j;
}

}  // namespace keldra::metrics::history
