/*
 * Reads straight from the registry's tables: one call returns the distinct origin ids, the other
 * the pending changes as JSON rows.
 */
#include "cluster/hosts/federation.h"

#include "cluster/hosts/entities.h"
#include "lib/db/row.h"
#include "lib/record/table_json.h"

namespace keldra::cluster::hosts {

Result<std::vector<std::string>> OriginClusters(db::Database& db) {
  return db.With([&](db::Session& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    soci::rowset<soci::row> rows =
        s.Sql().prepare << "SELECT DISTINCT origin_cluster FROM " + std::string(Host::TableName());
    for (const soci::row& r : rows) {
      // NULL and the empty string both mean no origin; DISTINCT can return a row for each, so both
      // are dropped.
      std::string id = db::OptText(r, 0, "origin_cluster").value_or("");
      if (!id.empty()) out.push_back(std::move(id));
    }
    return out;
  });
}

Result<std::vector<nlohmann::ordered_json>> MirroredPendingChanges(db::Database& db) {
  return record::RowsAsJSON(db, HostPendingChange::TableName(), {"id"});
}

}  // namespace keldra::cluster::hosts
