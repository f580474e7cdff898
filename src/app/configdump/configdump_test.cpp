/*
 * Checks the export and import of the configuration dump between the engine under test and a
 * second SQLite database. Fill() writes a known set of rows, a test exports or hand-builds a dump,
 * imports it, and then compares the two sides through Picture() and CountRows(). The fixture
 * prepares the tables in both databases and gives both directions one dump path. Further tests
 * cover refused dumps, a dump that cannot be set aside, tables present on one side only, and the
 * order in which the carried tables are declared.
 */
#include "app/configdump/configdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/database/migrate.h"
#include "app/di/container.h"
#include "app/modules/modules.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/http/gzip.h"
#include "testing/db_fixture.h"

namespace keldra::app::configdump {
namespace {

using db::ColumnType;

// Columns may be null unless the caller says otherwise, so a true in the lists below marks a value
// an insert has to supply.
db::Column Col(const char* name, ColumnType type, bool not_null = false) {
  return {.name = name, .type = type, .not_null = not_null};
}
// The auto-incrementing id is what lets a test insert an account without an id and see which
// number it gets after an import.
db::Column Id() {
  return {.name = "id", .type = ColumnType::kInteger, .not_null = true, .auto_increment = true};
}

// The account tables as the accounts package describes them; the real descriptions replace
// these once that package is part of the build.
std::vector<db::Table> AccountTables() {
  using enum ColumnType;
  return {
      {.name = "user_accounts",
       .columns = {Id(),
                   Col("email", kText, true),
                   Col("password_hash", kText, true),
                   {.name = "role", .type = kText, .not_null = true, .default_value = "USER"},
                   Col("created_at", kTime),
                   Col("updated_at", kTime),
                   Col("deleted_at", kTime)},
       .primary_key = {"id"},
       .indexes = {{.name = "idx_user_accounts_email", .columns = {"email"}, .unique = true}}},
      {.name = "user_refresh_tokens",
       .columns = {Id(), Col("user_id", kInteger, true), Col("jti", kText, true),
                   Col("token_hash", kText, true), Col("expires_at", kTime),
                   Col("revoked_at", kTime), Col("created_at", kTime), Col("deleted_at", kTime)},
       .primary_key = {"id"}},
      {.name = "user_passkeys",
       .columns = {Id(), Col("credential_id", kText, true), Col("user_email", kText, true),
                   Col("user_handle", kText, true), Col("credential", kText, true),
                   Col("name", kText), Col("rp_id", kText), Col("created_at", kTime),
                   Col("last_used_at", kTime)},
       .primary_key = {"id"}},
  };
}

db::Table GatewayBlocks() {
  return {.name = "gateway_blocks",
          .columns = {Id(), Col("cidr", ColumnType::kText), Col("enabled", ColumnType::kBool)},
          .primary_key = {"id"}};
}

// Returns void because gtest's ASSERT macros need that. A failed assertion leaves this helper but
// not the test that called it.
void Prepare(db::Database& db, bool with_gateway_blocks = true) {
  ASSERT_TRUE(app::database::Migrate(db, app::di::Schema()));
  for (const db::Table& t : AccountTables()) ASSERT_TRUE(db::AutoMigrate(db, t));
  if (with_gateway_blocks) {
    ASSERT_TRUE(db::AutoMigrate(db, GatewayBlocks()));
  } else {
    // Migrate() has already created the table from the application's schema, so a database without
    // it has to drop it again.
    ASSERT_TRUE(db.Exec("DROP TABLE gateway_blocks"));
  }
}

// The base for the timestamps that Fill() writes. It is a whole number of milliseconds and the
// offsets for up to 450 accounts stay below 1000, so a round trip that rounded to milliseconds
// would make them all alike and fail the comparison.
constexpr long long kCreated = 1'765'720'000'000'000;  // stored microseconds

// Expects tables without rows of these ids, since it inserts fixed ones. Pass at least 2 accounts,
// because the refresh tokens name users 1 and 2.
void Fill(db::Database& db, int accounts) {
  auto st = db.InTransaction([&](db::Session& s) -> Status {
    // The gap between ids 1 and 5 shows whether an import keeps the ids or numbers the rows
    // afresh.
    s.Sql() << "INSERT INTO hosts (id, name, mac_address) VALUES (1, 'here', 'aa'), "
               "(5, 'there', 'bb')";
    for (int i = 1; i <= accounts; ++i) {
      std::string email = "user" + std::to_string(i) + "@example.org";
      std::string role = i == 1 ? "ADMIN" : "USER";
      // Account 3 gets kCreated + 3, so two accounts whose rows were mixed up would not look
      // alike.
      long long created = kCreated + i;
      s.Sql() << "INSERT INTO user_accounts (id, email, password_hash, role, created_at, "
                 "updated_at) VALUES (:id, :e, '$2b$10$hash', :r, :c, :c2)",
          soci::use(i), soci::use(email), soci::use(role), soci::use(created), soci::use(created);
    }
    // Marks account 3 as deleted to show that such rows are carried too. With 2 accounts it
    // matches no row and changes nothing.
    s.Sql() << "UPDATE user_accounts SET deleted_at = " << kCreated + 99 << " WHERE id = 3";
    // One token has no revocation time and the other has one, so both a null and a set timestamp
    // make the trip.
    s.Sql() << "INSERT INTO user_refresh_tokens (id, user_id, jti, token_hash, expires_at, "
               "revoked_at, created_at) VALUES (1, 1, 'j1', 'h1', "
            << kCreated + 5 << ", NULL, " << kCreated << "), (2, 2, 'j2', 'h2', " << kCreated + 6
            << ", " << kCreated + 7 << ", " << kCreated << ")";
    // The doubled quote is SQL's way of writing one, so the stored name is it's mine; a copy that
    // pasted values into SQL text would trip over it.
    s.Sql() << "INSERT INTO user_passkeys (id, credential_id, user_email, user_handle, "
               "credential, name, rp_id) VALUES (1, 'cred', 'user1@example.org', 'hh', '{}', "
               "'it''s mine', 'example.org')";
    s.Sql() << "INSERT INTO cluster_config (key, value, updated_at) VALUES ('auth_site_key', "
               "'secret', "
            << kCreated << ")";
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

long long CountRows(db::Database& db, const std::string& table, const std::string& where = "1=1") {
  auto n = db.With([&](db::Session& s) -> Result<long long> {
    long long count = 0;
    s.Sql() << "SELECT COUNT(*) FROM " + table + " WHERE " + where, soci::into(count);
    return count;
  });
  // No real count is negative, so a failed query cannot pass for an expected number of rows, zero
  // included.
  return n ? *n : -1;
}

// A stable text picture of a table's rows, to compare databases of either engine.
std::string Picture(db::Database& db, const std::string& table, const std::string& columns) {
  auto text = db.With([&](db::Session& s) -> Result<std::string> {
    std::string out;
    // Sorting by the first selected column, an id or a key in these tests, makes the text
    // independent of the order in which an engine returns rows.
    soci::rowset<soci::row> rows = s.Sql().prepare
                                   << "SELECT " + columns + " FROM " + table + " ORDER BY 1";
    for (const soci::row& r : rows) {
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string name = r.get_properties(i).get_name();
        // A null is written as a word, so it does not look like an empty text in the comparison.
        out += db::OptText(r, name).value_or("NULL") + "|";
      }
      out += "\n";
    }
    return out;
  });
  // The function returns a value, so it cannot use ASSERT. It records the failure and hands back
  // an empty text.
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// Db() is the database of the engine under test and Other() a SQLite one, so a test picks the
// direction of the switch by which of them it exports from.
class ConfigDumpTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class does not end this function by itself. Without the return, Prepare()
    // would go on to use a database the skipped test may not have.
    if (IsSkipped()) return;
    Prepare(Db());
    path_ = dir_.Join(kDumpFileName);
  }

  // A second database in SQLite, the other side of a switch.
  db::Database& Other(bool with_gateway_blocks = true) {
    // Opened on first use, so tests that need one database do not pay for two. The argument
    // therefore counts on the first call of a test only; later calls return the same database
    // whatever they pass.
    if (!other_) {
      auto db = db::Database::OpenSQLite(dir_.Join("other.db"));
      EXPECT_TRUE(db);
      other_ = std::move(*db);
      Prepare(*other_, with_gateway_blocks);
    }
    return *other_;
  }

  // Leaves gateway_blocks out; the tests that fill that table look at its rows themselves.
  void ExpectSameConfiguration(db::Database& a, db::Database& b) {
    EXPECT_EQ(Picture(a, "hosts", "id, name, mac_address"),
              Picture(b, "hosts", "id, name, mac_address"));
    const std::string users = "id, email, password_hash, role, created_at, updated_at, deleted_at";
    EXPECT_EQ(Picture(a, "user_accounts", users), Picture(b, "user_accounts", users));
    const std::string tokens = "id, user_id, jti, token_hash, expires_at, revoked_at, created_at";
    EXPECT_EQ(Picture(a, "user_refresh_tokens", tokens), Picture(b, "user_refresh_tokens", tokens));
    EXPECT_EQ(Picture(a, "user_passkeys", "id, credential_id, name"),
              Picture(b, "user_passkeys", "id, credential_id, name"));
    EXPECT_EQ(Picture(a, "cluster_config", "key, value, updated_at"),
              Picture(b, "cluster_config", "key, value, updated_at"));
  }

  std::string path_;
  // Null until Other() is called.
  std::unique_ptr<db::Database> other_;
};

TEST_P(ConfigDumpTest, SQLiteDumpImportsWithAccountsIntact) {
  db::Database& from = Other();
  Fill(from, 450);  // three insert batches: 200, 200, 50
  // SQLite stores the flag as 1. The check further down reads it back as a boolean, which also
  // covers the conversion when the receiving engine is PostgreSQL.
  ASSERT_TRUE(
      from.Exec("INSERT INTO gateway_blocks (id, block_id, cidr, enabled) VALUES (4, 'b4', "
                "'10.0.0.0/8', 1)"));
  // What the new database held before is replaced.
  ASSERT_TRUE(Db().Exec("INSERT INTO cluster_config (key, value) VALUES ('stale', 'x')"));

  ASSERT_TRUE(Export(&from, path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, so this compares exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the dump holds password hashes";
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  auto imported = ImportIfPresent(&Db(), path_);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(*imported);
  // Both names must be gone: the dump's own and the one it bears between the rename and the
  // removal.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".imported"));

  ExpectSameConfiguration(from, Db());
  EXPECT_EQ(CountRows(Db(), "user_accounts"), 450);
  EXPECT_EQ(CountRows(Db(), "user_refresh_tokens", "revoked_at IS NULL"), 1);
  EXPECT_EQ(CountRows(Db(), "cluster_config", "key = 'stale'"), 0);
  auto enabled = Db().With([](db::Session& s) -> Result<bool> {
    soci::row r;
    s.Sql() << "SELECT enabled FROM gateway_blocks WHERE id = 4", soci::into(r);
    return db::Bool(r, "enabled");
  });
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_TRUE(*enabled);

  // The server goes on numbering after the imported rows.
  ASSERT_TRUE(
      Db().Exec("INSERT INTO user_accounts (email, password_hash, role) VALUES "
                "('new@example.org', 'h', 'USER')"));
  // The dump brought ids 1 to 450, so the next one must be 451. On PostgreSQL this holds only if
  // the import moved the sequence past the inserted ids.
  EXPECT_EQ(CountRows(Db(), "user_accounts", "email = 'new@example.org' AND id = 451"), 1);

  // With the file gone, a second call is no error and reports false. Had the dump been applied
  // again, the account added above would be lost and the count would be back at 450.
  auto again = ImportIfPresent(&Db(), path_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(CountRows(Db(), "user_accounts"), 451);
}

TEST_P(ConfigDumpTest, DumpOfThisEngineImportsIntoSQLite) {
  Fill(Db(), 3);
  // PostgreSQL does not take the number 1 for a boolean column, so the literal depends on the
  // engine.
  ASSERT_TRUE(
      Db().Exec("INSERT INTO gateway_blocks (id, block_id, cidr, enabled) VALUES (1, 'b1', 'a', " +
                std::string(IsPostgres() ? "true" : "1") + ")"));
  ASSERT_TRUE(Export(&Db(), path_));
  // Exporting twice leaves the second dump only.
  ASSERT_TRUE(Db().Exec("INSERT INTO cluster_config (key, value) VALUES ('later', 'y')"));
  ASSERT_TRUE(Export(&Db(), path_));
  auto imported = ImportIfPresent(&Other(), path_);
  ASSERT_TRUE(imported) << imported.error().Message();
  ExpectSameConfiguration(Db(), Other());
  EXPECT_EQ(CountRows(Other(), "cluster_config", "key = 'later'"), 1);
  // The receiving side is SQLite here, so the flag is compared with 1 whichever engine wrote the
  // dump.
  EXPECT_EQ(CountRows(Other(), "gateway_blocks", "enabled = 1"), 1);
}

TEST_P(ConfigDumpTest, TablesMissingOnEitherSideAreLeftAlone) {
  // Export skips the table this database lacks, so the dump does not mention it and the import has
  // no reason to empty it on the other side.
  db::Database& from = Other(/*with_gateway_blocks=*/false);
  Fill(from, 2);
  ASSERT_TRUE(Db().Exec(
      "INSERT INTO gateway_blocks (block_id, cidr, enabled) VALUES ('k1', 'kept', NULL)"));
  ASSERT_TRUE(Export(&from, path_));
  // This says only that the call succeeded. That rows really came over shows in the two accounts
  // counted below.
  ASSERT_TRUE(ImportIfPresent(&Db(), path_));
  EXPECT_EQ(CountRows(Db(), "gateway_blocks"), 1);
  EXPECT_EQ(CountRows(Db(), "user_accounts"), 2);
}

TEST_P(ConfigDumpTest, NoDumpIsNoImport) {
  auto imported = ImportIfPresent(&Db(), path_);
  ASSERT_TRUE(imported);
  EXPECT_FALSE(*imported);
  // A null database is refused before anything is written.
  EXPECT_FALSE(Export(nullptr, path_));
}

// Every refused dump leaves the database as it was and the file in place for the next start.
TEST_P(ConfigDumpTest, RefusedDumpsChangeNothing) {
  Fill(Db(), 2);
  // Taken before the first case and compared after each one, so a case that changed a row would
  // show at once.
  const std::string before = Picture(Db(), "user_accounts", "id, email, role");

  // Builds a dump by hand in the same encoding as Export(), which makes it possible to try
  // contents that Export() would not write.
  auto gz = [](const nlohmann::json& doc) {
    auto cbor = nlohmann::json::to_cbor(doc);
    return *http::GzipCompress(std::string(cbor.begin(), cbor.end()));
  };
  auto users = [](nlohmann::json row) {
    return nlohmann::json{{"name", "user_accounts"}, {"rows", nlohmann::json::array({row})}};
  };
  const nlohmann::json good_user = {
      {"id", 9}, {"email", "x@example.org"}, {"password_hash", "h"}, {"role", "ADMIN"}};
  nlohmann::json with_bad_column = good_user;
  // The quote in this column name would end a quoted identifier early if it reached the SQL text.
  // The import must turn the row down because the table has no such column.
  with_bad_column["role\" = 'ADMIN' --"] = "x";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The expected prefix tells which stage refused the dump: unpacking, decoding or inserting. The
  // insert cases matter most, because by then tables have already been emptied and only a rollback
  // brings the rows back.
  const Case cases[] = {
      {"not gzip", "plain text", "configdump: gzip: "},
      {"gzip of something else", *http::GzipCompress("{\"hello\": 1}"), "configdump: decode: "},
      {"foreign structure", gz({{"rows", 1}}), "configdump: decode: "},
      {"table outside the list",
       gz({{"version", 1},
           {"tables",
            {users(good_user), {{"name", "secrets"}, {"rows", nlohmann::json::array()}}}}}),
       "configdump: decode: table secrets"},
      {"unknown column", gz({{"version", 1}, {"tables", {users(with_bad_column)}}}),
       "insert user_accounts: unknown column"},
      // The third carried table fails: the first two are restored as well.
      {"failing third table",
       gz({{"version", 1},
           {"tables",
            {{{"name", "hosts"}, {"rows", nlohmann::json::array()}},
             users(good_user),
             {{"name", "user_refresh_tokens"},
              {"rows", nlohmann::json::array({{{"id", 1}, {"jti", "j"}}})}}}}}),
       "insert user_refresh_tokens: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, since a refused dump stays in place and the next case must not
    // read it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
    auto imported = ImportIfPresent(&Db(), path_);
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().Message().starts_with(c.error)) << imported.error().Message();
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(Picture(Db(), "user_accounts", "id, email, role"), before);
    // In the last case hosts has been emptied and the accounts replaced by id 9 before the insert
    // fails, so finding both hosts again proves that the whole transaction was undone.
    EXPECT_EQ(CountRows(Db(), "hosts"), 2);
  }
}

// When the dump cannot be set aside before the commit, nothing is imported: a dump that stays
// where it was must not have been applied, or the next start would apply it again.
TEST_P(ConfigDumpTest, ImportNeedsTheDumpSetAsideFirst) {
  db::Database& from = Other();
  Fill(from, 2);
  ASSERT_TRUE(Export(&from, path_));
  // A file cannot be renamed onto a directory, so this makes the last step of the import fail
  // after the rows are in.
  std::filesystem::create_directories(path_ + ".imported/blocker");
  auto imported = ImportIfPresent(&Db(), path_);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(std::filesystem::exists(path_));
  // The accounts had been inserted when the rename failed; zero shows that they were rolled back.
  EXPECT_EQ(CountRows(Db(), "user_accounts"), 0);

  // With the obstacle removed, the same dump goes in, as it would at the next start.
  std::filesystem::remove_all(path_ + ".imported");
  imported = ImportIfPresent(&Db(), path_);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(*imported);
  EXPECT_EQ(CountRows(Db(), "user_accounts"), 2);
}

// The tables each one's rows refer to through a declared foreign key, as this database says.
std::vector<std::string> Referenced(db::Database& db, const std::string& table, bool postgres) {
  auto refs = db.With([&](db::Session& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // Each engine describes its foreign keys in its own way, and the alias ref lets one loop read
    // both answers. In the SQLite query the column name table is a keyword and has to be quoted. A
    // key over several columns may list its parent more than once, which does no harm to the
    // checks.
    const std::string sql =
        postgres ? "SELECT ccu.table_name AS ref FROM information_schema.table_constraints tc "
                   "JOIN information_schema.constraint_column_usage ccu ON "
                   "tc.constraint_name = ccu.constraint_name AND "
                   "tc.constraint_schema = ccu.constraint_schema WHERE tc.constraint_type = "
                   "'FOREIGN KEY' AND tc.table_schema = current_schema() AND tc.table_name = '" +
                       table + "'"
                 : "SELECT \"table\" AS ref FROM pragma_foreign_key_list('" + table + "')";
    soci::rowset<soci::row> rows = s.Sql().prepare << sql;
    for (const soci::row& r : rows) out.push_back(db::Text(r, "ref"));
    return out;
  });
  EXPECT_TRUE(refs) << refs.error().Message();
  return refs ? *refs : std::vector<std::string>{};
}

// A switch carries the same tables it always has, each declared by its owner after the tables its
// rows refer to, and a table that refers to a carried one follows it: an import that replaces
// the parent must not leave rows that name parents gone.
TEST_P(ConfigDumpTest, CarriedTablesComeAfterWhatTheyReferTo) {
  std::vector<std::string> names;
  for (const module::CarriedTable& t : modules::CarriedTables()) {
    SCOPED_TRACE(t.name);
    // At this point names holds just the tables declared earlier, since the current one is added
    // after its checks. A parent declared later, or the table itself, is therefore reported as
    // missing.
    for (const std::string& parent : Referenced(Db(), t.name, IsPostgres())) {
      EXPECT_NE(std::find(names.begin(), names.end(), parent), names.end())
          << "refers to " << parent << ", which is not carried before it";
      // An import empties a table left out of the dump by looking at follows alone, so that field
      // has to agree with the foreign key. A table with two different parents could not meet this
      // check.
      EXPECT_EQ(t.follows, parent);
    }
    // Covers a table that follows another without a foreign key that says so: the order must hold
    // for it too.
    if (!t.follows.empty()) {
      EXPECT_NE(std::find(names.begin(), names.end(), t.follows), names.end());
    }
    names.push_back(t.name);
  }
  // A set drops repeats, so equal sizes mean that no table is declared twice. A dump with a
  // repeated table would be refused on import.
  EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size());
  // Compares the names without their order, which the loop has checked. Whoever adds or removes a
  // carried table has to change this list as well.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"hosts", "user_accounts", "user_refresh_tokens",
                                   "user_passkeys", "cluster_config", "peer_node_advertise",
                                   "cluster_join_tokens", "connectors", "gateway_routes",
                                   "gateway_blocks"}));
}

// Earlier releases wrote the carried tables in an order of their own; such a dump imports all
// the same.
TEST_P(ConfigDumpTest, DumpOfAnEarlierReleaseImports) {
  db::Database& from = Other();
  Fill(from, 3);
  ASSERT_TRUE(
      from.Exec("INSERT INTO gateway_blocks (id, block_id, cidr, enabled) VALUES (2, 'b2', "
                "'192.0.2.0/24', 1)"));
  ASSERT_TRUE(Export(&from, path_));
  auto raw = http::GzipDecompress(testing::ReadFile(path_));
  ASSERT_TRUE(raw);
  nlohmann::json doc = nlohmann::json::from_cbor(*raw);
  // The order used for the rewritten dump. Parents still come before the tables that refer to
  // them, which the import relies on because it inserts in the order of the dump and not of the
  // declared list.
  const std::vector<std::string> earlier = {
      "hosts",          "user_accounts",       "user_refresh_tokens", "user_passkeys",
      "cluster_config", "peer_node_advertise", "cluster_join_tokens", "connectors",
      "gateway_routes", "gateway_blocks"};
  nlohmann::json reordered = nlohmann::json::array();
  for (const std::string& name : earlier) {
    for (const nlohmann::json& t : doc["tables"]) {
      // Moves whole entries, rows included, so the two dumps differ in the order of their tables
      // and not in content.
      if (t["name"] == name) reordered.push_back(t);
    }
  }
  // A table missing from the list above would drop out of the dump without a word; equal sizes
  // rule that out.
  ASSERT_EQ(reordered.size(), doc["tables"].size());
  const nlohmann::json old = {{"version", 1}, {"tables", reordered}};
  const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(old);
  // Replaces the file that Export() wrote, so the import below reads the reordered dump.
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      << *http::GzipCompress(std::string(cbor.begin(), cbor.end()));

  auto imported = ImportIfPresent(&Db(), path_);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(*imported);
  ExpectSameConfiguration(from, Db());
  EXPECT_EQ(CountRows(Db(), "gateway_blocks", "block_id = 'b2'"), 1);
}

// A dump that replaces the accounts but lacks their refresh rows (an older release's) leaves no
// refresh row naming an account id of this database; every other table it lacks stays.
TEST_P(ConfigDumpTest, TablesTheDumpLacksStayUnlessTheyReferToReplacedRows) {
  auto gz = [](const nlohmann::json& doc) {
    auto cbor = nlohmann::json::to_cbor(doc);
    return *http::GzipCompress(std::string(cbor.begin(), cbor.end()));
  };
  // Id 7 is not among the accounts Fill() creates here, so a refresh token left behind would name
  // an account that is gone.
  const nlohmann::json account = {
      {"id", 7}, {"email", "new@example.org"}, {"password_hash", "h"}, {"role", "ADMIN"}};
  const nlohmann::json passkey = {{"id", 4},         {"credential_id", "c4"},
                                  {"user_email", "new@example.org"},
                                  {"user_handle", "u"}, {"credential", "{}"}};
  auto table = [](const char* name, nlohmann::json rows) {
    return nlohmann::json{{"name", name}, {"rows", std::move(rows)}};
  };
  // Fill() leaves 2 tokens, 1 passkey and 2 accounts. Where the dump brings accounts, 1 account
  // remains and the tokens drop to 0, while passkeys refer to no account id and stay unless the
  // dump replaces them. Where it brings only passkeys or hosts, tokens and accounts keep their 2
  // rows.
  const struct {
    const char* name;
    nlohmann::json tables;
    long long tokens, passkeys, accounts;
  } cases[] = {
      {"accounts without their refresh rows",
       {table("user_accounts", {account})},
       0, 1, 1},
      {"accounts and passkeys",
       {table("user_accounts", {account}), table("user_passkeys", {passkey})},
       0, 1, 1},
      {"passkeys alone", {table("user_passkeys", {passkey})}, 2, 1, 2},
      {"hosts alone", {table("hosts", nlohmann::json::array())}, 2, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fill() inserts fixed ids, so rows left by the previous case would clash with it. Tokens go
    // before the accounts they refer to.
    ASSERT_TRUE(Db().Exec("DELETE FROM user_refresh_tokens"));
    ASSERT_TRUE(Db().Exec("DELETE FROM user_passkeys"));
    ASSERT_TRUE(Db().Exec("DELETE FROM user_accounts"));
    ASSERT_TRUE(Db().Exec("DELETE FROM hosts"));
    ASSERT_TRUE(Db().Exec("DELETE FROM cluster_config"));
    Fill(Db(), 2);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        << gz({{"version", 1}, {"tables", c.tables}});
    auto imported = ImportIfPresent(&Db(), path_);
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_EQ(CountRows(Db(), "user_refresh_tokens"), c.tokens);
    EXPECT_EQ(CountRows(Db(), "user_passkeys"), c.passkeys);
    EXPECT_EQ(CountRows(Db(), "user_accounts"), c.accounts);
  }
}

// gtest runs TEST_P cases only for a suite that has been instantiated, so this line has to name
// the fixture.
KELDRA_DB_TEST_SUITE(ConfigDumpTest);

}  // namespace
}  // namespace keldra::app::configdump
