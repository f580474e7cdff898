/*
 * Turns the host records into table descriptions, JSON and error values. Columns, primary keys and
 * JSON members come from the Fields tuples in the header, so a field added there with F changes
 * both the schema and the wire form, while the indexes are listed here by hand. Bad input is
 * treated in two ways: FromJson reports it as an error, whereas DecodeFieldChanges leaves the
 * decoded list absent.
 */
#include "cluster/hosts/entities.h"

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/record/json.h"
#include "lib/record/json_text.h"
#include "lib/record/row.h"

namespace keldra::cluster::hosts {

namespace {

using nlohmann::ordered_json;

// The checked reading of a record sent by another node; not an object is refused too.
template <typename T>
Result<T> Decoded(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("hosts: host info is not a json object");
  T out;
  if (auto st = record::Decode(j, out); !st) return Fail(Wrap("hosts", st.error()));
  return out;
}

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
  // Names an index after its column, so name gives idx_hosts_name. Only mac_address is unique,
  // which keeps one row per MAC.
  auto index = [](const char* column, bool unique = false) {
    return db::Index{
        .name = std::string("idx_hosts_") + column, .columns = {column}, .unique = unique};
  };
  return db::Table{
      .name = std::string(Host::TableName()),
      .columns = record::Columns<Host>(),
      .primary_key = record::PrimaryKey<Host>(),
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
  return db::Table{
      .name = std::string(HostPendingChange::TableName()),
      .columns = record::Columns<HostPendingChange>(),
      .primary_key = record::PrimaryKey<HostPendingChange>(),
      .indexes =
          {
              {.name = "idx_host_pending_changes_change_id",
               .columns = {"change_id"},
               .unique = true},
              {.name = "idx_host_pending_changes_host_mac", .columns = {"host_mac"}},
          },
  };
}

ordered_json ToJson(const Host& host) { return record::ToJson(host); }
ordered_json ToJson(const HostInfo& info) { return record::ToJson(info); }
ordered_json ToJson(const ConnectorHostInfo& info) { return record::ToJson(info); }
ordered_json ToJson(const PendingFieldChange& change) { return record::ToJson(change); }
ordered_json ToJson(const HostPendingChange& change) { return record::ToJson(change); }

template <>
Result<HostInfo> FromJson<HostInfo>(const nlohmann::json& j) {
  return Decoded<HostInfo>(j);
}

template <>
Result<ConnectorHostInfo> FromJson<ConnectorHostInfo>(const nlohmann::json& j) {
  return Decoded<ConnectorHostInfo>(j);
}

// No changes encode as [], not as empty text, so they decode to an empty list and not to an absent
// one.
std::string EncodeFieldChanges(const std::vector<PendingFieldChange>& changes) {
  ordered_json list = ordered_json::array();
  for (const PendingFieldChange& c : changes) list.push_back(ToJson(c));
  // Names come from outside systems: a broken UTF-8 sequence must not make encoding throw.
  return record::DumpLenient(list);
}

void HostPendingChange::DecodeFieldChanges() {
  // Cleared first, so that each early return below leaves the list absent and not holding an
  // earlier decode.
  FieldChanges.reset();
  if (Changes.empty()) return;
  // With exceptions turned off, broken text gives a discarded value, not a throw.
  nlohmann::json parsed = nlohmann::json::parse(Changes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  std::vector<PendingFieldChange> decoded;
  for (const nlohmann::json& item : parsed) {
    PendingFieldChange c;
    // A null item becomes an empty change, but one bad item drops the whole list: [null, 5] leaves
    // it absent.
    if (!item.is_null()) {
      if (!item.is_object() || !record::Decode(item, c)) return;
    }
    decoded.push_back(std::move(c));
  }
  FieldChanges = std::move(decoded);
}

}  // namespace keldra::cluster::hosts
