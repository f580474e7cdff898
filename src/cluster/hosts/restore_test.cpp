/*
 * Restores a snapshot taken from a second database, which plays the leader, into the fixture's
 * database and checks which id each MAC ends up with. The restorer runs with LocalizeRestoredHosts
 * hooked in for hosts, so the renumbering is exercised inside a restore rather than on bare JSON.
 * The result is read back as a map and compared whole, so a missing or additional MAC fails as a
 * wrong id does.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/restore.h"
#include "cluster/raft/snapshot.h"
#include "lib/db/schema.h"
#include "lib/db/table_copy.h"
#include "testing/db_fixture.h"

namespace keldra::cluster::hosts {
namespace {

using json = nlohmann::json;

struct Row {
  long long id;
  std::string mac;
  std::string system_host_id = "";
};

// The name comes from the last two characters of the MAC, host-0a for kA, so a shorter MAC would
// make substr throw.
json RowsOf(const std::vector<Row>& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    out.push_back({{"id", r.id},
                   {"name", "host-" + r.mac.substr(r.mac.size() - 2)},
                   {"mac_address", r.mac},
                   {"system_host_id", r.system_host_id}});
  }
  return out;
}

// A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test too.
void Fill(db::Database& db, const std::vector<Row>& rows) {
  ASSERT_TRUE(db::AutoMigrate(db, HostsTable()));
  auto st = db.With([&](db::Session& s) -> Status {
    auto kinds = db::ColumnKinds(s, "hosts");
    if (!kinds) return Fail(kinds.error());
    return db::InsertRows(s, "hosts", RowsOf(rows), *kinds, 50);
  });
  ASSERT_TRUE(st) << st.error().Message();
}

std::map<std::string, long long> IDsByMAC(db::Database& db) {
  std::map<std::string, long long> out;
  (void)db.With([&](db::Session& s) -> Status {
    auto kinds = db::ColumnKinds(s, "hosts");
    for (const json& row : db::ReadRows(s, "hosts", *kinds)) {
      out[row["mac_address"].get<std::string>()] = row["id"].get<long long>();
    }
    return Ok();
  });
  return out;
}

constexpr const char* kA = "02:00:00:00:00:0a";  // this machine
constexpr const char* kB = "02:00:00:00:00:0b";  // the leader that wrote the snapshot
constexpr const char* kC = "02:00:00:00:00:0c";
constexpr const char* kD = "02:00:00:00:00:0d";
// Differs from kA, so the MAC match fails and this machine is found through sys-a; row 1 then
// carries this MAC.
constexpr const char* kSynthetic = "b2:11:22:33:44:55";

class RestoredHostsTest : public testing::DatabaseTest {};

// A snapshot is the leader's table, ids and all; once restored here, row 1 is this machine
// again, the machines this node knew keep their ids (its samples follow them), and every
// machine the snapshot holds is listed.
TEST_P(RestoredHostsTest, ThisMachineIsRowOneAndEveryMachineStays) {
  struct Case {
    const char* name;
    MachineIdentity self;
    std::vector<Row> local, leader;
    // The final id of each MAC. In the second case A is kept from the local table as 1, B takes
    // its local 2, and C gets 3, one above the highest id on either side.
    std::map<std::string, long long> want;
  } cases[] = {
      {"this machine is another row in the snapshot",
       {kA, "sys-a"},
       {{1, kA, "sys-a"}, {2, kB}, {3, kC}},
       {{1, kB}, {2, kA, "sys-a"}, {3, kC}, {4, kD}},
       {{kA, 1}, {kB, 2}, {kC, 3}, {kD, 5}}},
      {"the snapshot does not hold this machine",
       {kA, ""},
       {{1, kA}, {2, kB}},
       {{1, kB}, {2, kC}},
       {{kA, 1}, {kB, 2}, {kC, 3}}},
      {"the leader knows this machine by its system host id only",
       {kA, "sys-a"},
       {{1, kA, "sys-a"}, {2, kB}},
       {{1, kB}, {3, kSynthetic, "sys-a"}},
       {{kSynthetic, 1}, {kB, 2}}},
      {"an earlier restore left the leader in row 1",
       {kA, ""},
       {{1, kB}, {5, kA}},
       {{1, kB}, {2, kA}},
       {{kA, 1}, {kB, 6}}},
      {"no identity collected: the local row 1 says which machine this is",
       {},
       {{1, kA}, {2, kB}},
       {{1, kB}, {2, kA}},
       {{kA, 1}, {kB, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir leader_dir;
    auto leader = db::Database::OpenSQLite(leader_dir.Join("leader.db"));
    ASSERT_TRUE(leader);
    ASSERT_NO_FATAL_FAILURE(Fill(**leader, c.leader));
    const std::vector<raft::ReplicatedTable> tables{{.Name = "hosts"}};
    auto snapshot = raft::SQLiteSnapshotter(leader->get(), tables).Snapshot(10);
    ASSERT_TRUE(snapshot);

    // The cases share the fixture's database, so the rows of the previous one must go before the
    // table is filled again.
    ASSERT_TRUE(Db().With([](db::Session& s) { return s.Exec("DROP TABLE IF EXISTS hosts"); }));
    ASSERT_NO_FATAL_FAILURE(Fill(Db(), c.local));
    raft::SQLiteRestorer restorer(&Db(), tables,
                                  {{"hosts", [self = c.self](db::Session& s, json& rows) {
                                      return LocalizeRestoredHosts(s, rows, self);
                                    }}});
    auto restored = restorer.Restore(*snapshot, 0);
    ASSERT_TRUE(restored) << restored.error().Message();
    // In the last case the local rows already equal want, so the map alone could not tell a
    // restore that did nothing from one that worked.
    EXPECT_FALSE(restored->Skipped);
    EXPECT_EQ(IDsByMAC(Db()), c.want);
  }
}

KELDRA_DB_TEST_SUITE(RestoredHostsTest);

}  // namespace
}  // namespace keldra::cluster::hosts
