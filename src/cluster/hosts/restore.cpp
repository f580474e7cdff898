/*
 * Renumbers the hosts rows of a snapshot in place so that they fit the ids this node already uses.
 * The local table is read first, to learn which row is this machine and which id each other MAC
 * has here; the snapshot rows then take their ids from that. Matching goes by canonical MAC, with
 * the system host id as a second choice for this machine alone.
 */
#include "cluster/hosts/restore.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/identity.h"
#include "lib/db/table_copy.h"

namespace keldra::cluster::hosts {

namespace {

using json = nlohmann::json;

// A missing or non-integer id reads as 0, which cannot raise the maximum computed below, since
// that starts at row 1.
long long IDOf(const json& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string TextOf(const json& row, const char* column) {
  auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A row of this cluster's own (not mirrored from another cluster) that is this machine: by its
// MAC first, and only when none carries the MAC by the system host id.
std::optional<std::size_t> FindSelf(const json& rows, const MachineIdentity& self) {
  auto own = [](const json& row) { return TextOf(row, "origin_cluster").empty(); };
  const std::string mac = CanonicalMAC(self.MacAddress);
  // An empty MAC skips this pass, since it would otherwise match a row that has none.
  for (std::size_t i = 0; !mac.empty() && i < rows.size(); ++i) {
    if (own(rows[i]) && CanonicalMAC(TextOf(rows[i], "mac_address")) == mac) return i;
  }
  for (std::size_t i = 0; !self.SystemHostID.empty() && i < rows.size(); ++i) {
    if (own(rows[i]) && TextOf(rows[i], "system_host_id") == self.SystemHostID) return i;
  }
  return std::nullopt;
}

}  // namespace

Status LocalizeRestoredHosts(db::Session& s, json& rows, MachineIdentity self) {
  if (!rows.is_array()) return Failf("hosts: the snapshot's rows are not a list");
  auto kinds = db::ColumnKinds(s, std::string(Host::TableName()));
  if (!kinds) return Fail(kinds.error());
  if (kinds->empty()) return Ok();
  const json local = db::ReadRows(s, std::string(Host::TableName()), *kinds);

  const json* local_self = nullptr;
  for (const json& row : local) {
    if (IDOf(row) == static_cast<long long>(kLocalHostID)) local_self = &row;
  }
  if (self.MacAddress.empty() && self.SystemHostID.empty()) {
    if (local_self == nullptr) return Ok();  // nothing says which machine this is
    self = {TextOf(*local_self, "mac_address"), TextOf(*local_self, "system_host_id")};
  }
  // The local row of this machine, where an earlier restore may have left it elsewhere.
  if (auto at = FindSelf(local, self)) local_self = &local[*at];

  std::map<std::string, long long> local_ids;  // canonical MAC → id here
  long long next = static_cast<long long>(kLocalHostID);
  // Row 1 and this machine's row stay out of the map, so no other machine is handed id 1: with B
  // in row 1 and this machine in row 5, B gets 6.
  for (const json& row : local) {
    next = std::max(next, IDOf(row));
    if (IDOf(row) == static_cast<long long>(kLocalHostID) || &row == local_self) continue;
    if (auto mac = CanonicalMAC(TextOf(row, "mac_address")); !mac.empty()) {
      local_ids.emplace(mac, IDOf(row));
    }
  }
  for (const json& row : rows) next = std::max(next, IDOf(row));
  ++next;

  std::set<long long> used;
  const auto self_at = FindSelf(rows, self);
  if (self_at) {
    rows[*self_at]["id"] = static_cast<long long>(kLocalHostID);
    used.insert(static_cast<long long>(kLocalHostID));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (self_at && i == *self_at) continue;
    auto known = local_ids.find(CanonicalMAC(TextOf(rows[i], "mac_address")));
    // Each local id is given out once; a second row with the same MAC gets a fresh one. With local
    // ids up to 3 and snapshot ids up to 4, the first new machine gets 5.
    long long id =
        known != local_ids.end() && !used.contains(known->second) ? known->second : next++;
    rows[i]["id"] = id;
    used.insert(id);
  }
  // FindSelf passes over rows mirrored from another cluster, so one of them may still carry this
  // machine's MAC; the local row is then not added beside it.
  const bool mac_taken = local_self != nullptr && std::ranges::any_of(rows, [&](const json& row) {
                           return CanonicalMAC(TextOf(row, "mac_address")) ==
                                  CanonicalMAC(TextOf(*local_self, "mac_address"));
                         });
  if (!self_at && local_self != nullptr && !mac_taken) {
    json kept = *local_self;
    kept["id"] = static_cast<long long>(kLocalHostID);
    rows.push_back(std::move(kept));
  }
  return Ok();
}

}  // namespace keldra::cluster::hosts
