/*
 * Reads a backup server's API on top of the hypervisor client's helpers. New parses the endpoint
 * and prepares the authorization value once; each read then builds a path, sends it through Get
 * and turns the JSON into records. Failed reads are handed on as errors, except where the node
 * name is looked up, which falls back to a default.
 */
#include "connectors/pbs/client.h"

#include "connectors/proxmox/client.h"
#include "lib/record/lenient.h"

namespace keldra::connectors::pbs {

namespace {

// A hundred tasks and a few thousand snapshots stay far below this; anything beyond it is not
// an answer of the API and must not fill memory.
constexpr std::size_t kMaxBody = 16 << 20;

using Json = nlohmann::json;

}  // namespace

Result<Client> Client::New(std::string_view endpoint, std::string_view token_id,
                           std::string_view secret, bool skip_tls_verify) {
  auto parsed = proxmox::ParseAPIEndpoint("pbs", endpoint);
  if (!parsed) return Fail(parsed.error());
  // Reached only with a parsed endpoint, and the default constructor is private, so callers get no
  // client without a base address.
  Client c;
  c.host_ = std::move(parsed->host_port);
  c.base_ = std::move(parsed->base);
  c.authorization_ = "PBSAPIToken=" + std::string(token_id) + ":" + std::string(secret);
  c.verify_tls_ = !skip_tls_verify;
  return c;
}

Result<Json> Client::Get(const Context& ctx, const std::string& path) const {
  // Every request passes here, so the token, the TLS choice and the body limit of 16 << 20 =
  // 16777216 bytes apply to all of them.
  return proxmox::GetData(ctx, "pbs", base_, path, authorization_, verify_tls_, kMaxBody);
}

Result<std::string> Client::Version(const Context& ctx) const {
  auto data = Get(ctx, "/version");
  if (!data) return Fail(data.error());
  std::string version = record::LenientMember<std::string>(*data, "version");
  std::string release = record::LenientMember<std::string>(*data, "release");
  // Version "3.2" with release "1" gives "3.2-1"; with an empty release it stays "3.2".
  return release.empty() ? version : version + "-" + release;
}

std::string Client::NodeName(const Context& ctx) const {
  auto data = Get(ctx, "/nodes");
  // An error and an answer that is not an array both fall through to the default, so callers can't
  // tell a failed read from a nameless node.
  if (data && data->is_array()) {
    for (const auto& item : *data) {
      if (auto name = record::LenientMember<std::string>(item, "node"); !name.empty()) return name;
    }
  }
  return "localhost";
}

Result<NodeStatus> Client::GetNodeStatus(const Context& ctx, std::string_view node) const {
  auto data = Get(ctx, "/nodes/" + proxmox::EscapeSegment(node) + "/status");
  if (!data) return Fail(data.error());
  return record::FromLenient<NodeStatus>(*data);
}

Result<std::vector<Datastore>> Client::GetDatastoreUsage(const Context& ctx) const {
  const std::string path = "/status/datastore-usage";
  return proxmox::ListAnswer<Datastore>("pbs", Get(ctx, path), path);
}

Result<std::vector<DatastoreGroup>> Client::DatastoreGroups(const Context& ctx,
                                                            std::string_view store) const {
  const std::string path = "/admin/datastore/" + proxmox::EscapeSegment(store) + "/groups";
  return proxmox::ListAnswer<DatastoreGroup>("pbs", Get(ctx, path), path);
}

Result<std::vector<Snapshot>> Client::DatastoreSnapshots(const Context& ctx,
                                                         std::string_view store) const {
  const std::string path = "/admin/datastore/" + proxmox::EscapeSegment(store) + "/snapshots";
  return proxmox::ListAnswer<Snapshot>("pbs", Get(ctx, path), path);
}

Result<std::vector<Task>> Client::Tasks(const Context& ctx, std::string_view node,
                                        int limit) const {
  if (limit <= 0) limit = 100;
  // Node "a" with limit 0 gives "/nodes/a/tasks?start=0&limit=100". Only the name is escaped, as
  // it must stay one path segment.
  const std::string path =
      "/nodes/" + proxmox::EscapeSegment(node) + "/tasks?start=0&limit=" + std::to_string(limit);
  return proxmox::ListAnswer<Task>("pbs", Get(ctx, path), path);
}

std::array<double, 3> LoadAvgFloats(const NodeStatus& status) {
  // The shared function takes the hypervisor's record, so the load list is copied into one whose
  // other fields keep their defaults.
  proxmox::NodeStatus same;
  same.LoadAvg = status.LoadAvg;
  return proxmox::LoadAvgFloats(same);
}

}  // namespace keldra::connectors::pbs
