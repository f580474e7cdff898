/*
 * Seeds a database, takes snapshots of it, restores them and compares the tables before and after.
 * Records decodes a stream and Stream encodes one, each with its own copy of the framing, so a
 * test can change single records in between and hand the result to Restore. Tables reads the
 * database back in a fixed order for the comparisons. The TEST_P cases get their databases through
 * KELDRA_DB_TEST_SUITE, while the last test runs with none.
 */
#include "cluster/raft/snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/users/repository.h"
#include "auth/users/tables.h"
#include "cluster/hosts/entities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/config_store.h"
#include "lib/db/schema.h"
#include "lib/db/table_copy.h"
#include "lib/http/gzip.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"

namespace keldra::cluster::raft {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The stream as a reader sees it: the header, then one record per table.
std::vector<json> Records(const std::string& snapshot) {
  auto raw = http::GzipDecompress(snapshot);
  EXPECT_TRUE(raw);
  std::vector<json> out;
  std::string_view in = *raw;
  // Fewer than 8 bytes cannot hold another length, so the walk ends there.
  while (in.size() >= 8) {
    std::uint64_t len = 0;
    for (int i = 0; i < 8; i++) len |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    out.push_back(json::from_cbor(in.substr(0, len)));
    in.remove_prefix(len);
  }
  return out;
}

// `cut` takes bytes off the end of the records before they are compressed. The gzip stream stays
// valid and only the last records are short, which reaches a different check than cutting the
// compressed bytes.
std::string Stream(const std::vector<json>& records, std::size_t cut = 0) {
  std::string raw;
  for (const auto& r : records) {
    auto bytes = json::to_cbor(r);
    std::uint64_t len = bytes.size();
    for (int i = 0; i < 8; i++) raw.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    raw.append(bytes.begin(), bytes.end());
  }
  if (cut != 0) raw.resize(raw.size() - cut);
  return *http::GzipCompress(raw);
}

class SnapshotTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A failed assertion or a skip in the base SetUp only returns from that function, so it has to
    // be checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
  }

  void Seed() {
    auto users = auth::users::NewUserRepository(Db());
    auth::users::User ann{.Email = "ann@example.com", .PasswordHash = "$2b$a", .Role = "ADMIN"};
    ASSERT_TRUE(users->Create(ctx_, ann));
    // The fixed id is the one the refresh token below refers to, and the one a later test measures
    // the next generated id against.
    auth::users::User bo{.ID = 7, .Email = "bo@example.com", .PasswordHash = "$2b$b"};
    ASSERT_TRUE(users->Create(ctx_, bo));
    auth::users::RefreshToken t{.UserID = 7, .JTI = "j1", .TokenHash = "h1"};
    t.ExpiresAt = std::chrono::system_clock::now() + 1h;
    ASSERT_TRUE(auth::users::NewRefreshTokenRepository(Db())->Create(ctx_, t));
    // More rows than one insert statement takes.
    for (int i = 0; i < 450; i++) {
      // With 200 rows to a batch, 450 take three inserts: 200, 200 and 50.
      ASSERT_TRUE(UpsertClusterConfig(ctx_, Db(), "key-" + std::to_string(i), "v",
                                      std::chrono::system_clock::now()));
    }
    ASSERT_TRUE(
        Db().Exec("INSERT INTO peer_node_advertise (cluster_id, node_id, url, capabilities) VALUES "
                  "('c1', 'n1', 'http://n1', 'federation')"));
  }

  std::map<std::string, std::vector<json>> Tables() {
    std::map<std::string, std::vector<json>> out;
    (void)Db().With([&](db::Session& s) -> keldra::Status {
      for (const auto& replicated : keldra::testing::SnapshotTables()) {
        const std::string& table = replicated.Name;
        auto kinds = db::ColumnKinds(s, table);
        // A table this database lacks gets no entry, so it is absent on both sides of a
        // comparison.
        if (!kinds || kinds->empty()) continue;
        for (auto& r : db::ReadRows(s, table, *kinds)) out[table].push_back(r);
        // Deleting and inserting again may change the order in which rows are read, so they are
        // compared sorted by their text.
        std::ranges::sort(out[table], {}, [](const json& r) { return r.dump(); });
      }
      return Ok();
    });
    return out;
  }

  Context ctx_ = Context::Background();
};

TEST_P(SnapshotTest, ARestoreReplacesTheTablesWithTheRowsOfTheSnapshot) {
  Seed();
  SQLiteSnapshotter snapshotter(&Db(), keldra::testing::SnapshotTables());
  auto snap = snapshotter.Snapshot(77);
  ASSERT_TRUE(snap) << snap.error().Message();
  // Holds only while the rows are sorted and the compressor gives the same bytes for the same
  // input.
  EXPECT_EQ(*snapshotter.Snapshot(77), *snap) << "identical tables give identical dumps";
  auto records = Records(*snap);
  // The header and eleven tables. With the header at 0, records[3] is the third table by name.
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[0]["Version"], 2);
  EXPECT_EQ(records[0]["AppliedIndex"], 77);
  EXPECT_EQ(records[0]["Tables"][0], "cluster_config");
  EXPECT_EQ(records[3]["Name"], "connectors");
  EXPECT_TRUE(records[3]["Rows"].empty()) << "a table the writer lacks travels empty";
  auto before = Tables();

  // What happens after the snapshot, and what a restore must undo.
  ASSERT_TRUE(Db().Exec("DELETE FROM user_refresh_tokens"));
  ASSERT_TRUE(Db().Exec("UPDATE user_accounts SET role = 'USER'"));
  ASSERT_TRUE(UpsertClusterConfig(ctx_, Db(), "later", "x", std::chrono::system_clock::now()));
  ASSERT_TRUE(Db().Exec("INSERT INTO hosts (name, mac_address) VALUES ('h', 'aa:aa:aa:aa:aa:aa')"));

  // A local index of 0 turns off the skip check, so this restore has to replace the rows.
  auto restored = SQLiteRestorer(&Db(), keldra::testing::SnapshotTables()).Restore(*snap, 0);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Index, 77u);
  EXPECT_FALSE(restored->Skipped);
  EXPECT_EQ(Tables(), before);

  // Ids that came with the rows do not collide with the next one the database gives.
  auth::users::User cy{.Email = "cy@example.com", .PasswordHash = "$2b$c"};
  ASSERT_TRUE(auth::users::NewUserRepository(Db())->Create(ctx_, cy));
  // bo came back with id 7, so a generated id above it shows that the sequence was moved past the
  // restored rows.
  EXPECT_GT(cy.ID, 7u);
}

TEST_P(SnapshotTest, ASnapshotNoNewerThanTheLocalStateIsSkipped) {
  Seed();
  struct Case {
    std::uint64_t snapshot, local;
    bool skipped;
  };
  // Equal and older snapshots are skipped, a newer one is restored, and a 0 on either side means
  // unknown and restores as well.
  for (auto c : {Case{500, 500, true}, Case{500, 501, true}, Case{500, 499, false},
                 Case{500, 0, false}, Case{0, 9, false}}) {
    auto snap = SQLiteSnapshotter(&Db(), keldra::testing::SnapshotTables()).Snapshot(c.snapshot);
    ASSERT_TRUE(snap);
    // Written after the snapshot was taken, so the marker survives only if the restore left the
    // tables alone.
    ASSERT_TRUE(
        UpsertClusterConfig(ctx_, Db(), "marker", "local", std::chrono::system_clock::now()));
    auto r = SQLiteRestorer(&Db(), keldra::testing::SnapshotTables()).Restore(*snap, c.local);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Skipped, c.skipped) << c.snapshot << " over " << c.local;
    EXPECT_EQ(r->Index, c.snapshot);
    EXPECT_EQ(*LookupClusterConfig(ctx_, Db(), "marker"), c.skipped ? "local" : "")
        << c.snapshot << " over " << c.local;
    // After a skip the marker is still there and would otherwise get into the next case's
    // snapshot.
    ASSERT_TRUE(Db().Exec("DELETE FROM cluster_config WHERE key = 'marker'"));
  }
  // Earlier builds wrote snapshots without state; restoring one must not empty the tables.
  auto legacy = SQLiteRestorer(&Db(), keldra::testing::SnapshotTables()).Restore("", 0);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->Skipped);
  EXPECT_EQ(Tables()["user_accounts"].size(), 2u);
}

// A snapshot this node cannot hold whole is refused before anything changes: names from the
// stream never reach a statement unless they are known tables and existing columns.
TEST_P(SnapshotTest, RefusesWhatItCannotHoldAndKeepsItsState) {
  Seed();
  auto good = Records(*SQLiteSnapshotter(&Db(), keldra::testing::SnapshotTables()).Snapshot(9));
  auto before = Tables();

  auto with_table = good;
  // The name goes into the header and a matching record follows, so the stream is well formed and
  // only the check of the table name can refuse it.
  with_table[0]["Tables"].push_back("zz_secrets");
  with_table.push_back({{"Name", "zz_secrets"}, {"Rows", json::array({{{"a", 1}}})}});
  auto with_column = good;
  // Record 1 is cluster_config, the first table by name. The column name closes a quoted
  // identifier, so it would change the statement if it were ever pasted into one.
  with_column[1]["Rows"][0]["value\" ); DROP TABLE hosts; --"] = "x";
  auto truncated_gzip = Stream(good);
  truncated_gzip.resize(truncated_gzip.size() / 2);

  struct Case {
    std::string name, stream, error;
  };
  // The cases fail at different depths: decompressing, decoding the header, checking names,
  // decoding tables, and inserting. Stream({}) is valid gzip around no bytes at all, so the
  // header's length is what is missing.
  for (const auto& c : std::vector<Case>{
           {"unknown table", Stream(with_table), "snapshot restore: unknown table \"zz_secrets\""},
           {"unknown column", Stream(with_column),
            "snapshot restore: insert cluster_config: "
            "unknown column value\" ); DROP TABLE hosts;"},
           {"records cut short", Stream(good, 20), "snapshot restore: decode table"},
           {"gzip cut short", truncated_gzip, "snapshot: gzip reader"},
           {"not gzip", "plain text", "snapshot: gzip reader"},
           {"header missing", Stream({}), "snapshot: decode header"},
       }) {
    auto r = SQLiteRestorer(&Db(), keldra::testing::SnapshotTables()).Restore(c.stream, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().Message();
    // The unknown column counts most here: it is found only at the insert, when the tables are
    // already emptied, so equal tables show that the transaction was rolled back.
    EXPECT_EQ(Tables(), before) << c.name;
  }
}

TEST_P(SnapshotTest, NewerColumnsTravelOnlyWhileSomeRowUsesThem) {
  // A table of the release before those columns, in place of the one this release migrates.
  ASSERT_TRUE(Db().Exec("DROP TABLE IF EXISTS gateway_routes"));
  ASSERT_TRUE(
      Db().Exec("CREATE TABLE gateway_routes (route_id TEXT, exposure TEXT, netbird TEXT, "
                "netbird_deleting BIGINT)"));
  ASSERT_TRUE(
      Db().Exec("INSERT INTO gateway_routes VALUES ('r1', '', NULL, 0), ('r2', '', NULL, 0)"));
  auto routes = [&] {
    // Record 5 is gateway_routes, the fifth table by name after the header.
    return Records(
        *SQLiteSnapshotter(&Db(), keldra::testing::SnapshotTables()).Snapshot(1))[5]["Rows"];
  };
  auto unused = routes();
  ASSERT_EQ(unused.size(), 2u);
  // '', NULL and 0 all count as unused, so the three newer columns vanish and only route_id is
  // left.
  EXPECT_EQ(unused[0], json({{"route_id", "r1"}}));

  ASSERT_TRUE(
      Db().Exec("UPDATE gateway_routes SET exposure = 'netbird', netbird_deleting = 1 "
                "WHERE route_id = 'r2'"));
  auto used = routes();
  // r2 now uses exposure and netbird_deleting, so r1 carries them too with its zero values;
  // netbird is NULL in both rows and stays out. r1 is still first because the key exposure=""|
  // sorts before exposure="netbird"|.
  EXPECT_EQ(used[0], json({{"exposure", ""}, {"netbird_deleting", 0}, {"route_id", "r1"}}));
  EXPECT_EQ(used[1]["exposure"], "netbird");
}

KELDRA_DB_TEST_SUITE(SnapshotTest);

TEST(SnapshotWithoutDatabaseTest, WritesNothingAndRestoresNothing) {
  EXPECT_EQ(*SQLiteSnapshotter(nullptr, keldra::testing::SnapshotTables()).Snapshot(5), "");
  // "anything" is not gzip, yet the call succeeds: a missing database is checked before the data
  // is looked at.
  auto r = SQLiteRestorer(nullptr, keldra::testing::SnapshotTables()).Restore("anything", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Index, 0u);
}

}  // namespace
}  // namespace keldra::cluster::raft
