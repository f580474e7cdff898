#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/hosts/node_alert.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/schema.h"

namespace keldra::cluster::hosts {

using TimePoint = std::chrono::system_clock::time_point;

// Row ids of table hosts. Row 1 is always this machine.
using HostID = std::uint64_t;
inline constexpr HostID kLocalHostID = 1;

// Who reports a machine.
inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourceConnector = "connector";
inline constexpr std::string_view kSourceAgentConnector = "agent+connector";

// One monitored machine: a row of table hosts. The fields without a column are filled only for
// listings; Name and MacAddress are never null, the other columns may read as null in tables
// that an older release created (they then read as empty).
struct Host {
  HostID ID = 0;
  std::string Name;
  std::string MacAddress;
  std::string IPv4;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string SystemHostID;
  std::string HardwareUUID;
  std::string HostType;
  std::string ParentMAC;
  std::string Source;
  std::string ExternalID;
  std::string GuestStatus;
  std::string OriginCluster;
  HostID ParentID = 0;            // not stored
  std::string CPUModel;           // not stored
  std::int64_t CPUCores = 0;      // not stored
  std::uint64_t MemoryTotal = 0;  // not stored
  std::uint64_t DiskTotal = 0;    // not stored
  std::int64_t BootTime = 0;      // Unix seconds
  // The zero TimePoint (the epoch) for a connector host never seen alive.
  TimePoint LastSeen{};
  std::optional<TimePoint> AgentSessionStartedAt;
  std::string DisplayName;  // not stored
  std::string DashboardURL;
  // Attached by the host service for listings; not stored.
  std::optional<hosts::NodeAlert> NodeAlert;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "hosts"; }
};

// A machine's identity and operating-system facts as a reporter sees it. Not stored.
struct HostInfo {
  std::string OriginCluster;
  std::string Name;
  std::string MacAddress;
  std::string IPv4;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostID;  // the operating system's host identifier; stored as system_host_id
  std::string HardwareUUID;
  std::int64_t BootTime = 0;
};

// A machine as a hypervisor or backup-server connector reports it.
struct ConnectorHostInfo : HostInfo {
  std::string HostType;
  std::string ParentMAC;
  std::string ExternalID;
  std::string GuestStatus;
};

// Static hardware facts of one host, for listings.
struct HostStatics {
  std::string CPUModel;
  std::int64_t CPUCores = 0;
  std::uint64_t MemoryTotal = 0;
  std::uint64_t DiskTotal = 0;
};

// Where listings get the static hardware facts of a host from.
class StaticHardwareSource {
 public:
  virtual ~StaticHardwareSource() = default;
  virtual ::keldra::cluster::hosts::HostStatics HostStatics(const Context& ctx, HostID host_id) = 0;
};

// One held-back field of a connector report ("mac_address" or "name").
struct PendingFieldChange {
  std::string Field;
  std::string Old;
  std::string New;

  bool operator==(const PendingFieldChange&) const = default;
};

inline constexpr std::string_view kPendingStatusPending = "pending";
inline constexpr std::string_view kPendingStatusRejected = "rejected";

// An identity change of a connector-only host that waits for an administrator: a row of table
// host_pending_changes.
struct HostPendingChange {
  std::uint64_t ID = 0;
  std::string ChangeID;
  std::string HostMAC;  // lower case
  std::string HostName;
  std::string Source;   // the reporting connector's word
  std::string Changes;  // JSON array of PendingFieldChange
  std::string Fingerprint;
  std::string Status;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  // Changes decoded; absent when Changes is empty or not an array of field changes.
  std::optional<std::vector<PendingFieldChange>> FieldChanges;

  // Fills FieldChanges from Changes.
  void DecodeFieldChanges();

  static constexpr std::string_view TableName() { return "host_pending_changes"; }
};

// An approval refused because another row already holds the wanted MAC.
inline const Sentinel kErrMACConflict{"mac conflict"};

struct MACConflictError {
  std::string MAC;  // lower case
  HostID HolderID = 0;
  std::string HolderName;

  std::string Message() const;
  // The error value: kErrMACConflict with this conflict's message, carrying the conflict itself
  // (err.Detail<MACConflictError>()) for answers that name the holder.
  Error ToError() const;
};

// Table descriptions for the schema migration.
db::Table HostsTable();
db::Table PendingChangesTable();

// JSON forms. Member order is part of the wire format.
nlohmann::ordered_json ToJson(const Host& host);
nlohmann::ordered_json ToJson(const HostInfo& info);
nlohmann::ordered_json ToJson(const ConnectorHostInfo& info);
nlohmann::ordered_json ToJson(const PendingFieldChange& change);
nlohmann::ordered_json ToJson(const HostPendingChange& change);
// Reads HostInfo or ConnectorHostInfo. Absent and null members read as empty; a member of the
// wrong type, or a value that is not an object, is an error.
template <typename T>
Result<T> FromJson(const nlohmann::json& j);
template <>
Result<HostInfo> FromJson<HostInfo>(const nlohmann::json& j);
template <>
Result<ConnectorHostInfo> FromJson<ConnectorHostInfo>(const nlohmann::json& j);

// Encodes field changes for the changes column.
std::string EncodeFieldChanges(const std::vector<PendingFieldChange>& changes);

// Text in double quotes with Go-style escapes, as messages quote names and statements.
std::string Quoted(std::string_view text);

}  // namespace keldra::cluster::hosts
