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
#include "lib/record/field.h"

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
  // The zero TimePoint (the epoch) for a connector host never seen alive; null in JSON.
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

// The columns of table hosts and the listing's JSON members, in the order of both.
constexpr auto Fields(record::Of<Host>) {
  using H = Host;
  using record::F;
  using record::JsonOnly;
  using record::kOmitEmpty;
  return std::tuple{
      F("id", &H::ID, record::kKey | record::kNotNull | record::kAutoIncrement),
      F("name", &H::Name, record::kNotNull),
      F("mac_address", &H::MacAddress, record::kNotNull),
      F("ipv4", &H::IPv4),
      F("os", &H::OS),
      F("platform", &H::Platform),
      F("platform_family", &H::PlatformFamily),
      F("platform_version", &H::PlatformVersion),
      F("kernel_version", &H::KernelVersion),
      F("virtualization_system", &H::VirtualizationSystem),
      F("virtualization_role", &H::VirtualizationRole),
      F("system_host_id", &H::SystemHostID),
      F("hardware_uuid", &H::HardwareUUID, kOmitEmpty),
      F("host_type", &H::HostType, kOmitEmpty),
      F("parent_mac", &H::ParentMAC, kOmitEmpty),
      F("source", &H::Source, kOmitEmpty),
      F("external_id", &H::ExternalID, kOmitEmpty),
      F("guest_status", &H::GuestStatus, kOmitEmpty),
      F("origin_cluster", &H::OriginCluster, kOmitEmpty),
      JsonOnly("parent_id", &H::ParentID, kOmitEmpty),
      JsonOnly("cpu_model", &H::CPUModel, kOmitEmpty),
      JsonOnly("cpu_cores", &H::CPUCores, kOmitEmpty),
      JsonOnly("memory_total", &H::MemoryTotal, kOmitEmpty),
      JsonOnly("disk_total", &H::DiskTotal, kOmitEmpty),
      F("boot_time", &H::BootTime),
      F<record::TimeOrNever>("last_seen", &H::LastSeen),
      F("agent_session_started_at", &H::AgentSessionStartedAt, kOmitEmpty),
      JsonOnly("display_name", &H::DisplayName, kOmitEmpty),
      F("dashboard_url", &H::DashboardURL, kOmitEmpty),
      JsonOnly("node_alert", &H::NodeAlert, kOmitEmpty),
      F("created_at", &H::CreatedAt),
      F("updated_at", &H::UpdatedAt),
  };
}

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

// The members every report of a machine carries, wherever it travels: the host info's JSON, the
// replicated host commands (cluster/hosts/commands.h) and the connector's additions below.
constexpr auto HostFacts() {
  using I = HostInfo;
  using record::F;
  return std::tuple{F("name", &I::Name),
                    F("mac_address", &I::MacAddress),
                    F("ipv4", &I::IPv4),
                    F("os", &I::OS),
                    F("platform", &I::Platform),
                    F("platform_family", &I::PlatformFamily),
                    F("platform_version", &I::PlatformVersion),
                    F("kernel_version", &I::KernelVersion),
                    F("virtualization_system", &I::VirtualizationSystem),
                    F("virtualization_role", &I::VirtualizationRole),
                    F("host_id", &I::HostID),
                    F("hardware_uuid", &I::HardwareUUID, record::kOmitEmpty)};
}

constexpr auto Fields(record::Of<HostInfo>) {
  using I = HostInfo;
  using record::F;
  return std::tuple_cat(std::tuple{F("origin_cluster", &I::OriginCluster, record::kOmitEmpty)},
                        HostFacts(), std::tuple{F("boot_time", &I::BootTime)});
}

// A machine as a hypervisor or backup-server connector reports it.
struct ConnectorHostInfo : HostInfo {
  std::string HostType;
  std::string ParentMAC;
  std::string ExternalID;
  std::string GuestStatus;
};

// What a connector adds to the host info, after its members.
constexpr auto ConnectorHostFacts() {
  using C = ConnectorHostInfo;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("host_type", &C::HostType, kOmitEmpty), F("parent_mac", &C::ParentMAC, kOmitEmpty),
      F("external_id", &C::ExternalID, kOmitEmpty), F("guest_status", &C::GuestStatus, kOmitEmpty)};
}

constexpr auto Fields(record::Of<ConnectorHostInfo>) {
  return std::tuple_cat(Fields(record::Of<HostInfo>{}), ConnectorHostFacts());
}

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

constexpr auto Fields(record::Of<PendingFieldChange>) {
  using C = PendingFieldChange;
  using record::F;
  return std::tuple{F("field", &C::Field), F("old", &C::Old), F("new", &C::New)};
}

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

// The columns of table host_pending_changes; its JSON leaves out the row id and shows the
// decoded changes (null when they do not decode) last.
constexpr auto Fields(record::Of<HostPendingChange>) {
  using C = HostPendingChange;
  using record::ColumnOnly;
  using record::F;
  using record::kNotNull;
  return std::tuple{
      ColumnOnly("id", &C::ID, record::kKey | kNotNull | record::kAutoIncrement),
      F("change_id", &C::ChangeID, kNotNull | record::kInsertOnly),
      F("host_mac", &C::HostMAC, kNotNull),
      F("host_name", &C::HostName),
      F("source", &C::Source),
      ColumnOnly("changes", &C::Changes),
      F("fingerprint", &C::Fingerprint),
      F("status", &C::Status),
      F("created_at", &C::CreatedAt, record::kInsertOnly),
      F("updated_at", &C::UpdatedAt),
      record::JsonOnly("changes", &C::FieldChanges),
  };
}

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
