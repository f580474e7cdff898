#include "connectors/pbs/client.h"

#include <algorithm>
#include <cstdlib>

#include "connectors/proxmox/client.h"

namespace keldra::connectors::pbs {

namespace {

// A hundred tasks and a few thousand snapshots stay far below this; anything beyond it is not
// an answer of the API and must not fill memory.
constexpr std::size_t kMaxBody = 16 << 20;

using Json = nlohmann::json;

std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double Number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return std::strtod(it->get_ref<const std::string&>().c_str(), nullptr);
  return 0;
}

std::int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(Number(j, key));
}

// Sizes are unsigned; a missing, negative or non-numeric one is 0.
std::uint64_t UInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  double v = Number(j, key);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

template <typename T, typename Read>
Result<std::vector<T>> ReadList(const Result<Json>& data, const std::string& path, Read read) {
  if (!data) return Fail(data.error());
  std::vector<T> out;
  if (data->is_null()) return out;
  if (!data->is_array()) return Failf("pbs: GET {}: decode: data is not a list", path);
  for (const auto& item : *data) {
    if (item.is_object()) out.push_back(read(item));
  }
  return out;
}

}  // namespace

Result<Client> Client::New(std::string_view endpoint, std::string_view token_id,
                           std::string_view secret, bool skip_tls_verify) {
  auto parsed = proxmox::ParseAPIEndpoint("pbs", endpoint);
  if (!parsed) return Fail(parsed.error());
  Client c;
  c.host_ = std::move(parsed->host_port);
  c.base_ = std::move(parsed->base);
  c.authorization_ = "PBSAPIToken=" + std::string(token_id) + ":" + std::string(secret);
  c.verify_tls_ = !skip_tls_verify;
  return c;
}

Result<Json> Client::Get(const Context& ctx, const std::string& path) const {
  return proxmox::GetData(ctx, "pbs", base_, path, authorization_, verify_tls_, kMaxBody);
}

Result<std::string> Client::Version(const Context& ctx) const {
  auto data = Get(ctx, "/version");
  if (!data) return Fail(data.error());
  if (!data->is_object()) return std::string();
  std::string version = Text(*data, "version"), release = Text(*data, "release");
  return release.empty() ? version : version + "-" + release;
}

std::string Client::NodeName(const Context& ctx) const {
  auto data = Get(ctx, "/nodes");
  if (data && data->is_array()) {
    for (const auto& item : *data) {
      if (!item.is_object()) continue;
      if (std::string name = Text(item, "node"); !name.empty()) return name;
    }
  }
  return "localhost";
}

Result<NodeStatus> Client::GetNodeStatus(const Context& ctx, std::string_view node) const {
  auto data = Get(ctx, "/nodes/" + proxmox::EscapeSegment(node) + "/status");
  if (!data) return Fail(data.error());
  NodeStatus out;
  if (!data->is_object()) return out;
  out.Uptime = Int(*data, "uptime");
  out.CPU = Number(*data, "cpu");
  if (auto it = data->find("loadavg"); it != data->end() && it->is_array()) out.LoadAvg = *it;
  out.KVersion = Text(*data, "kversion");
  if (auto it = data->find("cpuinfo"); it != data->end() && it->is_object()) {
    out.CPUModel = Text(*it, "model");
    out.CPUs = Int(*it, "cpus");
    out.Sockets = Int(*it, "sockets");
  }
  if (auto it = data->find("memory"); it != data->end() && it->is_object()) {
    out.Memory = {UInt(*it, "total"), UInt(*it, "used"), UInt(*it, "free")};
  }
  if (auto it = data->find("root"); it != data->end() && it->is_object()) {
    out.Root = {UInt(*it, "total"), UInt(*it, "used"), UInt(*it, "avail")};
  }
  return out;
}

Result<std::vector<DatastoreUsage>> Client::GetDatastoreUsage(const Context& ctx) const {
  const std::string path = "/status/datastore-usage";
  return ReadList<DatastoreUsage>(Get(ctx, path), path, [](const Json& j) {
    return DatastoreUsage{Text(j, "store"), UInt(j, "total"), UInt(j, "used"), UInt(j, "avail"),
                          Text(j, "error")};
  });
}

Result<std::vector<DatastoreGroup>> Client::DatastoreGroups(const Context& ctx,
                                                            std::string_view store) const {
  const std::string path = "/admin/datastore/" + proxmox::EscapeSegment(store) + "/groups";
  return ReadList<DatastoreGroup>(Get(ctx, path), path, [](const Json& j) {
    return DatastoreGroup{Text(j, "backup-type"), Text(j, "backup-id"), Int(j, "last-backup"),
                          Int(j, "backup-count")};
  });
}

Result<std::vector<Snapshot>> Client::DatastoreSnapshots(const Context& ctx,
                                                         std::string_view store) const {
  const std::string path = "/admin/datastore/" + proxmox::EscapeSegment(store) + "/snapshots";
  return ReadList<Snapshot>(Get(ctx, path), path, [](const Json& j) {
    return Snapshot{Text(j, "backup-type"), Text(j, "backup-id"), Int(j, "backup-time"),
                    UInt(j, "size"), Text(j, "comment")};
  });
}

Result<std::vector<Task>> Client::Tasks(const Context& ctx, std::string_view node,
                                        int limit) const {
  if (limit <= 0) limit = 100;
  const std::string path =
      "/nodes/" + proxmox::EscapeSegment(node) + "/tasks?start=0&limit=" + std::to_string(limit);
  return ReadList<Task>(Get(ctx, path), path, [](const Json& j) {
    return Task{Text(j, "upid"),     Text(j, "type"),   Text(j, "id"),
                Int(j, "starttime"), Int(j, "endtime"), Text(j, "status")};
  });
}

std::array<double, 3> LoadAvgFloats(const NodeStatus& status) {
  proxmox::NodeStatus same;
  same.LoadAvg = status.LoadAvg;
  return proxmox::LoadAvgFloats(same);
}

}  // namespace keldra::connectors::pbs
