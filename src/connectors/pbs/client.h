#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/proxmox/client.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/field.h"

// The server's door to a Proxmox Backup Server's REST API: authenticated GETs only, never a
// write. Its answers are read as the hypervisor client reads its own: through their records'
// field tables, leniently, numbers through proxmox::APINumber.
namespace keldra::connectors::pbs {

// The backup server answered 401 or 403, told apart from an unreachable server by
// err.Detail<AuthError>(); the same record as the hypervisor client's.
using AuthError = proxmox::AuthError;

using proxmox::CPUInfo;
using proxmox::Num;
using proxmox::Usage;

// The root file system's usage, whose free space the server calls "avail".
struct RootUsage {
  std::uint64_t Total = 0, Used = 0, Free = 0;
};
constexpr auto Fields(record::Of<RootUsage>) {
  return std::tuple{Num("total", &RootUsage::Total), Num("used", &RootUsage::Used),
                    Num("avail", &RootUsage::Free)};
}

struct NodeStatus {
  std::int64_t Uptime = 0;
  double CPU = 0;  // share of all processors, 0 to 1
  nlohmann::json LoadAvg = nlohmann::json::array();
  std::string KVersion;
  CPUInfo Processors;
  Usage Memory;
  RootUsage Root;
};
constexpr auto Fields(record::Of<NodeStatus>) {
  using R = NodeStatus;
  return std::tuple{Num("uptime", &R::Uptime),
                    Num("cpu", &R::CPU),
                    record::F<proxmox::JSONList>("loadavg", &R::LoadAvg),
                    record::F("kversion", &R::KVersion),
                    record::F("cpuinfo", &R::Processors),
                    record::F("memory", &R::Memory),
                    record::F("root", &R::Root)};
}

// A datastore as the server lists its usage, and as the detail keeps it with its usage worked
// out.
struct Datastore {
  std::string Store;
  std::uint64_t Total = 0, Used = 0, Avail = 0;
  double UsagePercent = 0;  // 0 for a datastore of 0 bytes
  std::string Error;
};
constexpr auto Fields(record::Of<Datastore>) {
  using R = Datastore;
  return std::tuple{record::F("store", &R::Store),
                    Num("total", &R::Total),
                    Num("used", &R::Used),
                    Num("avail", &R::Avail),
                    Num("usage_percent", &R::UsagePercent),
                    record::F("error", &R::Error, record::kOmitEmpty)};
}

struct DatastoreGroup {
  std::string BackupType, BackupID;
  std::int64_t LastBackup = 0;  // Unix seconds
  std::int64_t BackupCount = 0;
};
constexpr auto Fields(record::Of<DatastoreGroup>) {
  using R = DatastoreGroup;
  return std::tuple{record::F("backup-type", &R::BackupType), record::F("backup-id", &R::BackupID),
                    Num("last-backup", &R::LastBackup), Num("backup-count", &R::BackupCount)};
}

struct Snapshot {
  std::string BackupType, BackupID;
  std::int64_t BackupTime = 0;  // Unix seconds
  std::uint64_t Size = 0;       // 0 when the server does not say
  std::string Comment;
};
constexpr auto Fields(record::Of<Snapshot>) {
  using R = Snapshot;
  return std::tuple{record::F("backup-type", &R::BackupType), record::F("backup-id", &R::BackupID),
                    Num("backup-time", &R::BackupTime), Num("size", &R::Size),
                    record::F("comment", &R::Comment)};
}

struct Task {
  std::string UPID, Type, ID;
  std::int64_t StartTime = 0, EndTime = 0;  // EndTime 0 while running
  std::string Status;                       // empty while running
};
constexpr auto Fields(record::Of<Task>) {
  using R = Task;
  return std::tuple{record::F("upid", &R::UPID), record::F("type", &R::Type),
                    record::F("id", &R::ID),     Num("starttime", &R::StartTime),
                    Num("endtime", &R::EndTime), record::F("status", &R::Status)};
}

// One sync's or probe's connection to a backup server. Neither the token nor its secret is
// logged or put into an error.
class Client {
 public:
  // Refuses an endpoint that is not an absolute http or https URL with a host, or that carries a
  // user name or password.
  static Result<Client> New(std::string_view endpoint, std::string_view token_id,
                            std::string_view secret, bool skip_tls_verify);

  const std::string& Base() const { return base_; }
  // Host and port as the endpoint wrote them.
  const std::string& Host() const { return host_; }

  // "<version>-<release>", or the version alone without a release.
  Result<std::string> Version(const Context& ctx) const;
  // The first named node; "localhost" when the read fails or names none.
  std::string NodeName(const Context& ctx) const;
  Result<NodeStatus> GetNodeStatus(const Context& ctx, std::string_view node) const;
  // Each datastore's size and use; its usage percentage is left for the caller to work out.
  Result<std::vector<Datastore>> GetDatastoreUsage(const Context& ctx) const;
  Result<std::vector<DatastoreGroup>> DatastoreGroups(const Context& ctx,
                                                      std::string_view store) const;
  Result<std::vector<Snapshot>> DatastoreSnapshots(const Context& ctx,
                                                   std::string_view store) const;
  // The node's newest tasks; a limit of 0 or less asks for 100.
  Result<std::vector<Task>> Tasks(const Context& ctx, std::string_view node, int limit) const;

  // The "data" member of the answer to GET base/api2/json + path.
  Result<nlohmann::json> Get(const Context& ctx, const std::string& path) const;

 private:
  Client() = default;
  std::string base_;
  std::string host_;
  std::string authorization_;
  bool verify_tls_ = true;
};

std::array<double, 3> LoadAvgFloats(const NodeStatus& status);

}  // namespace keldra::connectors::pbs
