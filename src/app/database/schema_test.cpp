/*
 * Checks the declared list of host-owned tables against the database that the full migration
 * produces. It migrates, lists the tables from the catalog, collects those with a host_id column
 * and compares them with modules::HostOwnedTables(), so a new table with host_id must also be
 * declared there.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/database/migrate.h"
#include "app/di/container.h"
#include "app/modules/modules.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"

namespace keldra::app::database {
namespace {

using Names = std::vector<std::string>;

// This build's real schema: the tables that carry host_id are exactly the kinds' host-owned
// ones, and the only host-owned tables it lacks belong to subsystems not part of it.
class SchemaTest : public keldra::testing::DatabaseTest {};

TEST_P(SchemaTest, HostOwnedTablesAreTheTablesCarryingHostID) {
  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  auto tables = Db().With([&](db::Session& s) -> Result<Names> {
    Names out;
    // SQLite keeps internal tables under the sqlite_ prefix in the same catalog; they are not part
    // of the schema and are left out.
    soci::rowset<soci::row> rows =
        s.Sql().prepare << (IsPostgres() ? "SELECT table_name AS name FROM "
                                           "information_schema.tables WHERE table_schema = "
                                           "current_schema()"
                                         : "SELECT name FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT LIKE 'sqlite_%'");
    for (const soci::row& r : rows) out.push_back(db::Text(r, "name"));
    return out;
  });
  ASSERT_TRUE(tables) << tables.error().Message();

  std::set<std::string> with_host_id;
  for (const std::string& t : *tables) {
    auto has = Db().With([&](db::Session& s) { return db::HasColumn(s, t, "host_id"); });
    ASSERT_TRUE(has) << has.error().Message();
    if (*has) with_host_id.insert(t);
  }
  // Declared names are split by whether the table exists, so a missing table is reported apart
  // from one that lacks host_id.
  std::set<std::string> owned, absent;
  const std::set<std::string> present(tables->begin(), tables->end());
  for (const std::string& t : modules::HostOwnedTables().Names()) {
    (present.contains(t) ? owned : absent).insert(t);
  }
  EXPECT_EQ(owned, with_host_id);
  // The message is evaluated only on failure, when the set has a first element to read.
  EXPECT_TRUE(absent.empty()) << *absent.begin();
}

KELDRA_DB_TEST_SUITE(SchemaTest);

}  // namespace
}  // namespace keldra::app::database
