#include "cluster/hosts/entities.h"

#include <fmt/format.h>

#include <limits>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"

namespace keldra::cluster::hosts {

namespace {

using nlohmann::ordered_json;

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <typename T>
void PutIfNotZero(ordered_json& j, const char* key, T value) {
  if (value != 0) j[key] = value;
}

// Writes the members of HostInfo in wire order; ConnectorHostInfo continues after them.
void PutHostInfo(ordered_json& j, const HostInfo& info) {
  PutIfNotEmpty(j, "origin_cluster", info.OriginCluster);
  j["name"] = info.Name;
  j["mac_address"] = info.MacAddress;
  j["ipv4"] = info.IPv4;
  j["os"] = info.OS;
  j["platform"] = info.Platform;
  j["platform_family"] = info.PlatformFamily;
  j["platform_version"] = info.PlatformVersion;
  j["kernel_version"] = info.KernelVersion;
  j["virtualization_system"] = info.VirtualizationSystem;
  j["virtualization_role"] = info.VirtualizationRole;
  j["host_id"] = info.HostID;
  PutIfNotEmpty(j, "hardware_uuid", info.HardwareUUID);
  j["boot_time"] = info.BootTime;
}

// Reads one text member: absent and null are empty, anything but a string is refused.
Status ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("hosts: json member {} is not a string", Quoted(key));
  out = it->get<std::string>();
  return Ok();
}

Status ReadInt64(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Failf("hosts: json member {} is out of range", Quoted(key));
    }
    out = static_cast<std::int64_t>(v);
    return Ok();
  }
  if (!it->is_number_integer())
    return Failf("hosts: json member {} is not an integer", Quoted(key));
  out = it->get<std::int64_t>();
  return Ok();
}

Status ReadHostInfo(const nlohmann::json& j, HostInfo& info) {
  if (!j.is_object()) return Failf("hosts: host info is not a json object");
  const std::pair<const char*, std::string*> texts[] = {
      {"origin_cluster", &info.OriginCluster},
      {"name", &info.Name},
      {"mac_address", &info.MacAddress},
      {"ipv4", &info.IPv4},
      {"os", &info.OS},
      {"platform", &info.Platform},
      {"platform_family", &info.PlatformFamily},
      {"platform_version", &info.PlatformVersion},
      {"kernel_version", &info.KernelVersion},
      {"virtualization_system", &info.VirtualizationSystem},
      {"virtualization_role", &info.VirtualizationRole},
      {"host_id", &info.HostID},
      {"hardware_uuid", &info.HardwareUUID},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = ReadText(j, key, *field); !st) return st;
  }
  return ReadInt64(j, "boot_time", info.BootTime);
}

std::string TimeJson(TimePoint t) { return FormatRFC3339(t); }

}  // namespace

std::string Quoted(std::string_view text) { return strings::Quoted(text); }

std::string MACConflictError::Message() const {
  return fmt::format(
      "MAC {} is already held by host {} (id {}); remove that host or reject this change", MAC,
      Quoted(HolderName), HolderID);
}

Error MACConflictError::ToError() const {
  std::string message = Message();
  return WrapAs(kErrMACConflict, message, Error(message)).WithDetail(*this);
}

db::Table HostsTable() {
  using db::ColumnType;
  auto text = [](const char* name) { return db::Column{.name = name, .type = ColumnType::kText}; };
  auto index = [](const char* column, bool unique = false) {
    return db::Index{
        .name = std::string("idx_hosts_") + column, .columns = {column}, .unique = unique};
  };
  return db::Table{
      .name = std::string(Host::TableName()),
      .columns =
          {
              {.name = "id",
               .type = ColumnType::kInteger,
               .not_null = true,
               .auto_increment = true},
              {.name = "name", .type = ColumnType::kText, .not_null = true},
              {.name = "mac_address", .type = ColumnType::kText, .not_null = true},
              text("ipv4"),
              text("os"),
              text("platform"),
              text("platform_family"),
              text("platform_version"),
              text("kernel_version"),
              text("virtualization_system"),
              text("virtualization_role"),
              text("system_host_id"),
              text("hardware_uuid"),
              text("host_type"),
              text("parent_mac"),
              text("source"),
              text("external_id"),
              text("guest_status"),
              text("origin_cluster"),
              {.name = "boot_time", .type = ColumnType::kInteger},
              {.name = "last_seen", .type = ColumnType::kTime},
              {.name = "agent_session_started_at", .type = ColumnType::kTime},
              text("dashboard_url"),
              {.name = "created_at", .type = ColumnType::kTime},
              {.name = "updated_at", .type = ColumnType::kTime},
          },
      .primary_key = {"id"},
      .indexes =
          {
              index("name"),
              index("mac_address", true),
              index("ipv4"),
              index("hardware_uuid"),
              index("parent_mac"),
              index("external_id"),
              index("origin_cluster"),
          },
  };
}

db::Table PendingChangesTable() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(HostPendingChange::TableName()),
      .columns =
          {
              {.name = "id",
               .type = ColumnType::kInteger,
               .not_null = true,
               .auto_increment = true},
              {.name = "change_id", .type = ColumnType::kText, .not_null = true},
              {.name = "host_mac", .type = ColumnType::kText, .not_null = true},
              {.name = "host_name", .type = ColumnType::kText},
              {.name = "source", .type = ColumnType::kText},
              {.name = "changes", .type = ColumnType::kText},
              {.name = "fingerprint", .type = ColumnType::kText},
              {.name = "status", .type = ColumnType::kText},
              {.name = "created_at", .type = ColumnType::kTime},
              {.name = "updated_at", .type = ColumnType::kTime},
          },
      .primary_key = {"id"},
      .indexes =
          {
              {.name = "idx_host_pending_changes_change_id",
               .columns = {"change_id"},
               .unique = true},
              {.name = "idx_host_pending_changes_host_mac", .columns = {"host_mac"}},
          },
  };
}

ordered_json ToJson(const Host& host) {
  ordered_json j = ordered_json::object();
  j["id"] = host.ID;
  j["name"] = host.Name;
  j["mac_address"] = host.MacAddress;
  j["ipv4"] = host.IPv4;
  j["os"] = host.OS;
  j["platform"] = host.Platform;
  j["platform_family"] = host.PlatformFamily;
  j["platform_version"] = host.PlatformVersion;
  j["kernel_version"] = host.KernelVersion;
  j["virtualization_system"] = host.VirtualizationSystem;
  j["virtualization_role"] = host.VirtualizationRole;
  j["system_host_id"] = host.SystemHostID;
  PutIfNotEmpty(j, "hardware_uuid", host.HardwareUUID);
  PutIfNotEmpty(j, "host_type", host.HostType);
  PutIfNotEmpty(j, "parent_mac", host.ParentMAC);
  PutIfNotEmpty(j, "source", host.Source);
  PutIfNotEmpty(j, "external_id", host.ExternalID);
  PutIfNotEmpty(j, "guest_status", host.GuestStatus);
  PutIfNotEmpty(j, "origin_cluster", host.OriginCluster);
  PutIfNotZero(j, "parent_id", host.ParentID);
  PutIfNotEmpty(j, "cpu_model", host.CPUModel);
  PutIfNotZero(j, "cpu_cores", host.CPUCores);
  PutIfNotZero(j, "memory_total", host.MemoryTotal);
  PutIfNotZero(j, "disk_total", host.DiskTotal);
  j["boot_time"] = host.BootTime;
  j["last_seen"] = TimeJson(host.LastSeen);
  if (host.AgentSessionStartedAt) {
    j["agent_session_started_at"] = TimeJson(*host.AgentSessionStartedAt);
  }
  PutIfNotEmpty(j, "display_name", host.DisplayName);
  PutIfNotEmpty(j, "dashboard_url", host.DashboardURL);
  if (host.NodeAlert) j["node_alert"] = ToJson(*host.NodeAlert);
  j["created_at"] = TimeJson(host.CreatedAt);
  j["updated_at"] = TimeJson(host.UpdatedAt);
  return j;
}

ordered_json ToJson(const HostInfo& info) {
  ordered_json j = ordered_json::object();
  PutHostInfo(j, info);
  return j;
}

ordered_json ToJson(const ConnectorHostInfo& info) {
  ordered_json j = ordered_json::object();
  PutHostInfo(j, info);
  PutIfNotEmpty(j, "host_type", info.HostType);
  PutIfNotEmpty(j, "parent_mac", info.ParentMAC);
  PutIfNotEmpty(j, "external_id", info.ExternalID);
  PutIfNotEmpty(j, "guest_status", info.GuestStatus);
  return j;
}

ordered_json ToJson(const PendingFieldChange& change) {
  return ordered_json{{"field", change.Field}, {"old", change.Old}, {"new", change.New}};
}

ordered_json ToJson(const HostPendingChange& change) {
  ordered_json j = ordered_json::object();
  j["change_id"] = change.ChangeID;
  j["host_mac"] = change.HostMAC;
  j["host_name"] = change.HostName;
  j["source"] = change.Source;
  j["fingerprint"] = change.Fingerprint;
  j["status"] = change.Status;
  j["created_at"] = TimeJson(change.CreatedAt);
  j["updated_at"] = TimeJson(change.UpdatedAt);
  if (change.FieldChanges) {
    ordered_json list = ordered_json::array();
    for (const PendingFieldChange& c : *change.FieldChanges) list.push_back(ToJson(c));
    j["changes"] = std::move(list);
  } else {
    j["changes"] = nullptr;
  }
  return j;
}

template <>
Result<HostInfo> FromJson<HostInfo>(const nlohmann::json& j) {
  HostInfo info;
  if (auto st = ReadHostInfo(j, info); !st) return Fail(st.error());
  return info;
}

template <>
Result<ConnectorHostInfo> FromJson<ConnectorHostInfo>(const nlohmann::json& j) {
  ConnectorHostInfo info;
  if (auto st = ReadHostInfo(j, info); !st) return Fail(st.error());
  const std::pair<const char*, std::string*> texts[] = {
      {"host_type", &info.HostType},
      {"parent_mac", &info.ParentMAC},
      {"external_id", &info.ExternalID},
      {"guest_status", &info.GuestStatus},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = ReadText(j, key, *field); !st) return Fail(st.error());
  }
  return info;
}

std::string EncodeFieldChanges(const std::vector<PendingFieldChange>& changes) {
  ordered_json list = ordered_json::array();
  for (const PendingFieldChange& c : changes) list.push_back(ToJson(c));
  // Names come from outside systems: a broken UTF-8 sequence must not make encoding throw.
  return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void HostPendingChange::DecodeFieldChanges() {
  FieldChanges.reset();
  if (Changes.empty()) return;
  nlohmann::json parsed = nlohmann::json::parse(Changes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  std::vector<PendingFieldChange> decoded;
  for (const nlohmann::json& item : parsed) {
    PendingFieldChange c;
    if (!item.is_null()) {
      if (!item.is_object()) return;
      if (!ReadText(item, "field", c.Field) || !ReadText(item, "old", c.Old) ||
          !ReadText(item, "new", c.New)) {
        return;
      }
    }
    decoded.push_back(std::move(c));
  }
  FieldChanges = std::move(decoded);
}

}  // namespace keldra::cluster::hosts
