// Operations end to end: the Prometheus scrape and its bearer token, the configuration dump
// carried across a switch from SQLite to PostgreSQL, and the retention of metric samples, all
// through the running server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "app/configdump/configdump.h"
#include "client.h"
#include "lib/db/database.h"
#include "lib/db/time.h"
#include "lib/http/gzip.h"
#include "testing/db_fixture.h"
#include "testing/process.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using e2e::Reply;
using nlohmann::json;

// Serves as the body of both the register and the login call. The corrupt-dump test spells the
// same address and password out in SignIn, so a change here must be made there too.
constexpr const char* kAdmin = R"({"email":"admin@example.com","password":"adminpass1"})";

// The full path of a program on PATH; empty when there is none.
std::string OnPath(const std::string& name) {
  // getenv gives null when PATH is unset; the empty string then yields no entries and the loop
  // does not run.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry, as in "/usr/bin::/bin", leaves the bare name, which is looked up in the
    // working directory.
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Fixture for tests that stop and restart the server over one data directory and look into its
// database in between. env_ decides which database is used: UsePostgres rewrites it, so it has to
// run before the Start that should see PostgreSQL, and OpenServerDatabase follows the same
// setting.
class OperationsTest : public e2e::ServerFixture {
 protected:
  void SetUp() override {
    // The signing secrets stay fixed across the restarts within a test; the dump test depends on
    // this when it presents cookies issued before the switch to the server started after it.
    env_ = {{"KELDRA_TLS", "off"},
            {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
            {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"}};
  }

  void TearDown() override {
    // The base teardown comes first, so that the schema is not dropped ahead of it. schema_ is set
    // before CREATE SCHEMA is tried, so the DROP may find nothing; its result is discarded and
    // cannot fail the test.
    ServerFixture::TearDown();
    if (!schema_.empty()) {
      auto admin = db::Database::OpenPostgres(testing::TestPostgresDSN(), {});
      if (admin) (void)(*admin)->Exec("DROP SCHEMA " + schema_ + " CASCADE");
    }
  }

  // A fresh PostgreSQL schema for the server; false (and the test skipped) without a server.
  bool UsePostgres() {
    const std::string dsn = testing::TestPostgresDSN();
    if (dsn.empty()) return false;
    std::random_device rd;
    // Process id and random number keep concurrent runs on one PostgreSQL server apart, for
    // example e2e_ops_4711_52093.
    schema_ = "e2e_ops_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
    auto admin = db::Database::OpenPostgres(dsn, {});
    // A failed connection or CREATE also returns false, with env_ untouched, so the configuration
    // still means SQLite.
    if (!admin || !(*admin)->Exec("CREATE SCHEMA " + schema_)) return false;
    env_["DB_TYPE"] = "postgres";
    // The search path travels in the DSN, so each connection opened with it, the server's or the
    // test's, resolves unqualified table names in this schema. Appending an option this way needs
    // a DSN in keyword=value form, not a URI.
    env_["DB_DSN"] = dsn + " options='-csearch_path=" + schema_ + "'";
    return true;
  }

  // Returns null after recording a failure. ASSERT_TRUE cannot be used here because it needs a
  // function returning void, so callers check the pointer themselves.
  std::unique_ptr<db::Database> OpenSQLite() {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // The database the server is configured for.
  std::unique_ptr<db::Database> OpenServerDatabase() {
    // DB_DSN enters env_ through UsePostgres, so its presence tells the two databases apart.
    if (!env_.contains("DB_DSN")) return OpenSQLite();
    auto db = db::Database::OpenPostgres(env_.at("DB_DSN"), {});
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Runs a query that yields one number, over a connection opened for this call, so it reads what
  // the server has committed by then. The result starts at -1 so that a database that cannot be
  // opened is not mistaken for an empty table.
  long long Count(const std::string& sql) {
    auto db = OpenServerDatabase();
    if (!db) return -1;
    long long n = -1;
    (void)db->With([&](db::Session& s) -> Status {
      // SOCI executes the statement when the temporary built by << is destroyed at the end of this
      // expression, so n is filled before the lambda returns.
      s.Sql() << sql, soci::into(n);
      return Ok();
    });
    return n;
  }

  // Signs the account in from a fresh browser; the answer's status.
  int SignIn(const std::string& email, const std::string& password) {
    Browser b(port_);
    return b
        .Post("/api/v1/auth/login",
              R"({"email":")" + email + R"(","password":")" + password + R"("})")
        .status;
  }

  // Empty until UsePostgres picks a name; TearDown takes a non-empty value as the sign that there
  // is a schema to drop.
  std::string schema_;
};

// ---------------------------------------------------------------------------------------------
// Prometheus

TEST_F(OperationsTest, PrometheusScrapeLabelsRoutesByTemplateAndPassesPromtool) {
  // The one-second interval makes a sample available soon after registration instead of after the
  // default wait.
  Start({{"PROMETHEUS_ENABLED", "true"}, {"METRICS_INTERVAL", "1s"}});
  // Nothing is collected before setup, and a scrape does not collect either.
  Reply early = Get("/api/v1/metrics");
  ASSERT_EQ(early.status, 200);
  // The leading newline ties the match to the start of a sample line, so "# HELP" and "# TYPE"
  // lines that mention the same name do not count.
  EXPECT_NE(early.body.find("\nprocess_open_fds "), std::string::npos) << early.body;
  EXPECT_EQ(early.body.find("\nsystem_"), std::string::npos) << early.body;

  Browser admin(port_);
  ASSERT_EQ(admin.Post("/api/v1/auth/register", kAdmin).status, 200);
  // Registering the first account ends setup, and collection begins after that; the log line shows
  // that a cycle has completed.
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();

  // An identifier in the path, a path no route has, and the exporter's own paths.
  const int deleted = admin.Do("DELETE", "/api/v1/users/7").status;
  EXPECT_EQ(admin.Get("/api/v1/no-such-endpoint").status, 404);
  EXPECT_EQ(admin.Get("/api/v1/metrics/current").status, 200);

  Reply scrape;
  // Polls for up to ten seconds (100 tries, 100 ms apart). The last scrape is kept either way, so
  // a timeout shows up in the checks below with the full text.
  for (int i = 0; i < 100; ++i) {
    scrape = Get("/api/v1/metrics");
    if (scrape.body.find("\nsystem_cpu_usage_percent ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  EXPECT_TRUE(scrape.Header("content-type").starts_with("text/plain; version=0.0.4"))
      << scrape.Header("content-type");
  const std::string& text = scrape.body;

  const std::string users_id = R"(method="DELETE",path="/api/v1/users/:id")";
  // The status label comes from the answer received, so this check does not depend on how deleting
  // that user turns out. Ending the needle in "} 1\n" pins the whole value: a count of 10 or 12
  // would not match.
  EXPECT_NE(text.find("http_requests_total{" + users_id + R"(,status_code=")" +
                      std::to_string(deleted) + "\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("http_request_duration_seconds_count{" + users_id + "} 1\n"),
            std::string::npos);
  // Histogram buckets are cumulative, so the +Inf bucket holds each observation and must equal the
  // count of 1 above.
  EXPECT_NE(text.find("http_request_duration_seconds_bucket{" + users_id + R"(,le="+Inf"} 1)"),
            std::string::npos);
  // Unknown paths share one label value; with the raw path as the label, each mistyped URL would
  // create a new time series.
  EXPECT_NE(text.find(R"(http_requests_total{method="GET",path="unmatched",status_code="404"} 1)"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          R"(http_requests_total{method="POST",path="/api/v1/auth/register",status_code="200"} 1)"),
      std::string::npos);
  EXPECT_EQ(text.find("/api/v1/users/7"), std::string::npos) << "identifiers never become labels";
  // The needle has no closing quote, so it covers /api/v1/metrics, scraped repeatedly above, as
  // well as /api/v1/metrics/current.
  EXPECT_EQ(text.find(R"(path="/api/v1/metrics)"), std::string::npos)
      << "the exporter's own paths are not counted";

  for (const char* gauge :
       {"system_cpu_usage_percent", "system_cpu_load_avg_1", "system_cpu_load_avg_5",
        "system_cpu_load_avg_15", "system_memory_usage_percent", "system_memory_used_bytes",
        "system_memory_total_bytes", "system_disk_usage_percent", "system_disk_used_bytes",
        "system_disk_total_bytes"}) {
    EXPECT_NE(text.find("# TYPE " + std::string(gauge) + " gauge\n"), std::string::npos) << gauge;
    EXPECT_NE(text.find("\n" + std::string(gauge) + " "), std::string::npos) << gauge;
  }
  // Loopback is left out of the network sample; every other interface has both counters.
  auto series = [&](const std::string& prefix) {
    int n = 0;
    // Resuming one character past each hit finds the next occurrence, and npos ends the loop.
    for (std::size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1))
      ++n;
    return n;
  };
  // Compares the two counts without asking for a minimum, so a machine with loopback alone passes
  // with 0 and 0.
  EXPECT_EQ(series("\nsystem_network_bytes_recv_total{interface=\""),
            series("\nsystem_network_bytes_sent_total{interface=\""));
  for (const char* process : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                              "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(text.find("\n" + std::string(process) + " "), std::string::npos) << process;
  }

  // A scrape as Prometheus asks for it: OpenMetrics preferred, gzip accepted. The answer is
  // compressed once and in a format it names.
  auto conn = e2e::Conn::Dial(port_);
  ASSERT_NE(conn, nullptr);
  Reply zipped = conn->Do("GET", "/api/v1/metrics",
                          {{"Accept",
                            "application/openmetrics-text;version=1.0.0,application/"
                            "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,"
                            "*/*;q=0.1"},
                           {"Accept-Encoding", "gzip"}});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("content-encoding"), "gzip");
  EXPECT_TRUE(zipped.Header("content-type").starts_with("text/plain; version=0.0.4"))
      << zipped.Header("content-type");
  // Unpacks exactly once: had the body been compressed twice, the result would still be gzip bytes
  // and the search for a sample line below would fail.
  auto unzipped = http::GzipDecompress(zipped.body);
  ASSERT_TRUE(unzipped) << unzipped.error().Message();
  EXPECT_NE(unzipped->find("\nsystem_cpu_usage_percent "), std::string::npos);

  const std::string promtool = OnPath("promtool");
  // The skip comes last on purpose of order: the checks above have already run, and their failures
  // still count without promtool.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  // Both the plain and the unpacked gzip answer go through promtool, which reads the exposition
  // from standard input and exits non-zero when it finds a problem.
  for (const std::string& exposition : {text, *unzipped}) {
    testing::ProcessOptions check;
    check.args = {"check", "metrics"};
    check.stdin_data = exposition;
    check.timeout = 30s;
    testing::ProcessResult checked = testing::RunProcess(promtool, check);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

// Runs a table of exporter settings, each on a server of its own. A missing header, another scheme
// or an empty bearer value gets 401, while a bearer token that does not match gets 403. The near
// misses, one character too many and one too few, would catch a comparison by prefix or suffix.
TEST_F(OperationsTest, PrometheusBearerTokenAndDisabledExporter) {
  const std::string token = "scrape-token-0123456789";
  struct Scrape {
    std::string authorization;  // empty: no header
    int want;
  };
  struct Setup {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<Scrape> scrapes;
  };
  const std::vector<Setup> setups = {
      // With the check on and no token configured, nothing passes.
      {"auth without token",
       {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_AUTH", "true"}},
       {{"", 401}, {"Bearer ", 401}, {"Bearer anything", 403}, {"Basic YTpi", 401}}},
      {"auth with token",
       {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_AUTH", "true"}, {"PROMETHEUS_TOKEN", token}},
       {{"", 401},
        {"Bearer wrong", 403},
        {"Bearer " + token + "x", 403},
        {"Bearer " + token.substr(1), 403},
        {"Basic " + token, 401},
        {"Bearer " + token, 200}}},
      {"token without auth",
       {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_TOKEN", token}},
       {{"", 200}}},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    Start(setup.env);
    for (const Scrape& s : setup.scrapes) {
      auto conn = e2e::Conn::Dial(port_);
      ASSERT_NE(conn, nullptr);
      e2e::HeaderList headers;
      // Leaves the header out altogether for the empty case; sending it with an empty value would
      // test something else.
      if (!s.authorization.empty()) headers.emplace_back("Authorization", s.authorization);
      Reply r = conn->Do("GET", "/api/v1/metrics", headers);
      EXPECT_EQ(r.status, s.want) << s.authorization << " " << r.body;
      // Compares two booleans: metrics text must be present when 200 is wanted and absent
      // otherwise, so a refusal that still carried the metrics would fail.
      EXPECT_EQ(r.body.find("# HELP") != std::string::npos, s.want == 200) << s.authorization;
    }
    Stop();
  }

  // Disabled, the path is one that no route has.
  Start({{"PROMETHEUS_ENABLED", "false"}});
  Reply r = Get("/api/v1/metrics");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r), json({{"error", "API endpoint not found"}})) << r.body;
}

// ---------------------------------------------------------------------------------------------
// Configuration dump

// A dump as the exporter writes it: gzip around the CBOR form of the record.
std::string DumpOf(const json& record) {
  // Lets tests build records that a real export would not contain. The string view borrows the
  // bytes of cbor, which must outlive the compression call. A failed compression gives an empty
  // string, which the caller has to reject.
  auto cbor = json::to_cbor(record);
  auto gz =
      http::GzipCompress(std::string_view(reinterpret_cast<const char*>(cbor.data()), cbor.size()));
  return gz ? *gz : std::string();
}

// Three server runs share one data directory: SQLite, then PostgreSQL with the dump waiting, then
// PostgreSQL again. The dump is exported between the first two, while no server is running, and
// the third run shows that the import is not repeated.
TEST_F(OperationsTest, ConfigDumpCarriesAccountsFromSQLiteToPostgresOnce) {
  // Accounts made on SQLite.
  Start();
  Browser admin(port_);
  ASSERT_EQ(admin.Post("/api/v1/auth/register", kAdmin).status, 200);
  // Once the first account exists, registration needs an invitation, so the second account has to
  // come in through a token.
  Reply invite = admin.Post("/api/v1/invitations", R"({"email":"bob@example.com"})");
  ASSERT_EQ(invite.status, 200) << invite.body;
  Browser bob(port_);
  ASSERT_EQ(bob.Post("/api/v1/auth/register",
                     R"({"email":"bob@example.com","password":"bobpass12","invite_token":")" +
                         Body(invite)["data"]["token"].get<std::string>() + R"("})")
                .status,
            200);
  Stop();

  const std::string dump = dir_.Join(app::configdump::kDumpFileName);
  {
    // The inner scope closes this handle before the next server starts on the same directory.
    auto sqlite = OpenSQLite();
    ASSERT_NE(sqlite, nullptr);
    ASSERT_TRUE(app::configdump::Export(sqlite.get(), dump));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600) << "the dump holds password hashes";

  // The switch: the same data directory, now on a fresh PostgreSQL schema.
  if (!UsePostgres()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  Start();
  EXPECT_TRUE(server_->WaitForOutput(
      "db switch: imported users + configuration into the new database (metrics start fresh)", 5s))
      << server_->ErrSoFar();
  // Matches by prefix instead of one exact name, so renamed or temporary siblings of the dump are
  // caught as well.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("db-migrate"))
        << entry.path() << " is left behind";
  }
  Browser admin_pg(port_);
  Reply r = admin_pg.Post("/api/v1/auth/login", kAdmin);
  // Signing in with the original password shows that the password hash came across intact, not
  // just the account row.
  ASSERT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
  EXPECT_EQ(Body(r)["data"]["user"]["role"], "ADMIN");
  Browser bob_pg(port_);
  r = bob_pg.Post("/api/v1/auth/login", R"({"email":"bob@example.com","password":"bobpass12"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["user"]["role"], "USER");
  // A session begun on SQLite goes on: its access token and its refresh token are honoured.
  Browser carried(port_);
  for (const char* name : {"access_token", "refresh_token"}) {
    // The tokens go into a separate browser, so the new session admin_pg has just opened cannot
    // make the checks below pass.
    carried.SetCookie(name, admin.Cookie(name));
  }
  EXPECT_EQ(carried.Get("/api/v1/users/me").status, 200);
  r = carried.Post("/api/v1/auth/refresh", "");
  EXPECT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
  // Installed, not in setup: strangers cannot register.
  EXPECT_EQ(
      Browser(port_)
          .Post("/api/v1/auth/register", R"({"email":"eve@example.com","password":"evepass12"})")
          .status,
      403);
  // New rows get ids of their own next to the imported ones.
  r = admin_pg.Post("/api/v1/invitations", R"({"email":"carol@example.com"})");
  // PostgreSQL does not advance a sequence when rows are inserted with explicit ids, so new rows
  // after an import are where a clash with an imported id would show.
  ASSERT_EQ(r.status, 200) << r.body;
  Browser carol(port_);
  r = carol.Post("/api/v1/auth/register",
                 R"({"email":"carol@example.com","password":"carolpass1","invite_token":")" +
                     Body(r)["data"]["token"].get<std::string>() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A change made after the import survives the next start: nothing is imported again.
  r = bob_pg.Post("/api/v1/users/me/password",
                  R"({"current_password":"bobpass12","new_password":"bobpass34"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Stop();

  Start();
  // A second import would bring back the old password hash and lose carol, who is not in the dump;
  // the three sign-ins tell the two outcomes apart.
  EXPECT_EQ(SignIn("bob@example.com", "bobpass34"), 200);
  EXPECT_EQ(SignIn("bob@example.com", "bobpass12"), 401);
  EXPECT_EQ(SignIn("carol@example.com", "carolpass1"), 200);
  testing::ProcessResult second = Stop();
  // Both the success and the failure message of an import begin with "db switch", so this rules
  // out a failed attempt as well as a repeated one.
  EXPECT_EQ(second.err.find("db switch"), std::string::npos) << second.err;
}

// Each case places a bad dump beside a working SQLite database and starts the server. The import
// must be refused with the expected error, the existing account must still sign in, and the file
// must remain unchanged. The cases fail at successive stages: unpacking, decoding, and inserting.
TEST_F(OperationsTest, CorruptOrForeignDumpIsRefusedKeptAndTheServerStarts) {
  Start();
  ASSERT_EQ(Browser(port_).Post("/api/v1/auth/register", kAdmin).status, 200);
  Stop();
  std::string whole;
  {
    auto sqlite = OpenSQLite();
    ASSERT_NE(sqlite, nullptr);
    const std::string side = dir_.Join("side.dump");
    // Exported under another name, so that this valid dump is not the one a later start picks up;
    // its bytes supply the truncated case.
    ASSERT_TRUE(app::configdump::Export(sqlite.get(), side));
    whole = testing::ReadFile(side);
  }
  // The truncated case keeps the first half of a real dump, so the gzip header is valid and the
  // failure comes from the stream ending early.
  const struct {
    std::string name;
    std::string content;
    std::string error;  // how the log line's error begins
  } cases[] = {
      {"not gzip", "this is not a dump", "configdump: gzip: "},
      {"truncated", whole.substr(0, whole.size() / 2), "configdump: gzip: "},
      {"table outside the list",
       DumpOf({{"version", 1}, {"tables", {{{"name", "sqlite_master"}, {"rows", json::array()}}}}}),
       "configdump: decode: table sqlite_master"},
      // Refused only inside the transaction, after the accounts were emptied: the roll-back
      // must bring them back.
      {"unknown column",
       DumpOf({{"version", 1},
               {"tables",
                {{{"name", "user_accounts"},
                  {"rows", {{{"email", "mallory@example.com"}, {"evil", 1}}}}}}}}),
       "insert user_accounts: "},
  };
  const std::string dump = dir_.Join(app::configdump::kDumpFileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Catches the empty string DumpOf returns on failure, which would otherwise test an empty file
    // instead of the intended record.
    ASSERT_FALSE(c.content.empty());
    dir_.WriteFile(app::configdump::kDumpFileName, c.content);
    Start();
    // The expected text stops without a closing quote after the error, so c.error needs to match
    // just the beginning of the logged message.
    EXPECT_TRUE(server_->WaitForOutput(
        "db switch: failed to import config dump into the new database error=\"" + c.error, 5s))
        << server_->ErrSoFar();
    EXPECT_EQ(Get("/api/v1/health").status, 200);
    // Matters most for the unknown column: without the roll-back the accounts table would stay
    // emptied and this sign-in would fail.
    EXPECT_EQ(SignIn("admin@example.com", "adminpass1"), 200);
    Stop();
    EXPECT_EQ(testing::ReadFile(dump), c.content) << "the dump stays for the next start";
  }
}

// ---------------------------------------------------------------------------------------------
// Retention

class RetentionTest : public OperationsTest, public ::testing::WithParamInterface<db::Dialect> {};

// Seeds old and recent samples while the server is stopped, then restarts it with one day of
// retention and watches the row counts. The CPU table holds more old rows than one batch removes
// and the memory table fewer, which separates a bounded batch from a complete clean-up.
TEST_P(RetentionTest, DeletesOldSamplesInBoundedBatchesAndKeepsNewOnes) {
  if (GetParam() == db::Dialect::kPostgres && !UsePostgres()) {
    GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  }
  // A first start creates the database and this machine's host row.
  Start();
  Stop();
  const long long now = db::StoredTime(std::chrono::system_clock::now());
  // Times are in microseconds: three days are 259,200,000,000, far beyond a 32-bit int, hence the
  // LL on the first factor.
  const long long old_start = now - 3LL * 24 * 3600 * 1000000;  // beyond one day
  const long long new_start = now - 3600LL * 1000000;           // within it
  {
    auto database = OpenServerDatabase();
    ASSERT_NE(database, nullptr);
    // One batch deletes 2000 rows per table; 2050 old CPU rows leave 50 for a later run.
    auto fill = [&](const std::string& table, const std::string& values, long long start, int n) {
      // The recursive query counts i from 0 to n - 1 and puts row i that many seconds before
      // start, so timestamps do not repeat: 20 rows span 19 seconds. The leading 1 is the host id.
      // No columns are named, so values must follow the table's column order.
      return database->Exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(n - 1) + ") INSERT INTO " + table + " SELECT 1, " + std::to_string(start) +
          " - i * 1000000, " + values + " FROM n");
    };
    ASSERT_TRUE(fill("cpu_metrics", "10, 1, 1, 1, 40", old_start, 2050));
    ASSERT_TRUE(fill("cpu_metrics", "20, 1, 1, 1, 40", new_start, 20));
    ASSERT_TRUE(fill("memory_metrics", "50, 1024, 2048", old_start, 30));
    ASSERT_TRUE(fill("memory_metrics", "60, 1024, 2048", new_start, 10));
  }
  // The server works out its own cutoff slightly later than this one. The difference does not
  // matter, because the seeded rows lie either about three days or about one hour back, far from
  // the boundary.
  const std::string cutoff = std::to_string(now - 24LL * 3600 * 1000000);
  auto old_rows = [&](const std::string& table) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE timestamp < " + cutoff);
  };
  auto kept_rows = [&](const std::string& table) {
    // The upper bound shuts out samples the running server adds, which are about an hour newer
    // than new_start. BETWEEN is inclusive, so the seeded row exactly at new_start is counted.
    return Count("SELECT COUNT(*) FROM " + table + " WHERE timestamp BETWEEN " + cutoff + " AND " +
                 std::to_string(new_start));
  };
  ASSERT_EQ(old_rows("cpu_metrics"), 2050);

  Start({{"METRICS_RETENTION_DAYS", "1"}, {"METRICS_INTERVAL", "1s"}});
  EXPECT_EQ(old_rows("cpu_metrics"), 2050)
      << "nothing is collected, so nothing cleaned, before setup";
  ASSERT_EQ(Browser(port_).Post("/api/v1/auth/register", kAdmin).status, 200);
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();
  // Waits up to ten seconds for the memory table, whose 30 old rows fit in a single batch and so
  // drop to zero in one run.
  for (int i = 0; i < 100 && old_rows("memory_metrics") != 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(old_rows("memory_metrics"), 0);
  // 2050 old rows less one batch of 2000 leaves 50.
  EXPECT_EQ(old_rows("cpu_metrics"), 50);
  // Later cycles leave the rest to the next due run, minutes away.
  std::this_thread::sleep_for(2500ms);
  // The pause spans at least two one-second collection cycles, so a clean-up tied to each cycle
  // would have removed the remaining 50 by now.
  EXPECT_EQ(old_rows("cpu_metrics"), 50);
  EXPECT_EQ(kept_rows("cpu_metrics"), 20);
  EXPECT_EQ(kept_rows("memory_metrics"), 10);
  // Every table's batch runs, the container inventories' included.
  const std::string err = Stop().err;
  // The counts above watch two tables; a failing batch on another table would show up just in the
  // log.
  EXPECT_EQ(err.find("Retention batch failed"), std::string::npos) << err;
}

// Runs the test once per database; without a PostgreSQL DSN that instance is skipped and the
// SQLite one still runs.
INSTANTIATE_TEST_SUITE_P(Dialects, RetentionTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         testing::DialectTestName);

}  // namespace
}  // namespace keldra
