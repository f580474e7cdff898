#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/proxmox/client.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// The server's door to a Proxmox Backup Server's REST API: authenticated GETs only, never a
// write.
namespace keldra::connectors::pbs {

// The backup server answered 401 or 403, told apart from an unreachable server by
// err.Detail<AuthError>(); the same record as the hypervisor client's.
using AuthError = proxmox::AuthError;

struct Usage {
  std::uint64_t Total = 0, Used = 0, Free = 0;
};

struct NodeStatus {
  std::int64_t Uptime = 0;
  double CPU = 0;  // share of all processors, 0 to 1
  nlohmann::json LoadAvg = nlohmann::json::array();
  std::string KVersion;
  std::string CPUModel;
  std::int64_t CPUs = 0, Sockets = 0;
  Usage Memory;  // total, used, free
  Usage Root;    // total, used and "avail" as Free
};

struct DatastoreUsage {
  std::string Store;
  std::uint64_t Total = 0, Used = 0, Avail = 0;
  std::string Error;
};

struct DatastoreGroup {
  std::string BackupType, BackupID;
  std::int64_t LastBackup = 0;  // Unix seconds
  std::int64_t BackupCount = 0;
};

struct Snapshot {
  std::string BackupType, BackupID;
  std::int64_t BackupTime = 0;  // Unix seconds
  std::uint64_t Size = 0;       // 0 when the server does not say
  std::string Comment;
};

struct Task {
  std::string UPID, Type, ID;
  std::int64_t StartTime = 0, EndTime = 0;  // EndTime 0 while running
  std::string Status;                       // empty while running
};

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
  Result<std::vector<DatastoreUsage>> GetDatastoreUsage(const Context& ctx) const;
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
