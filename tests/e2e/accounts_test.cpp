// Accounts end to end: first user, invitations, sessions in cookies, roles and the local
// password reset, against the real server on SQLite and on PostgreSQL.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <random>

#include "client.h"
#include "fleet.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Reply;
using nlohmann::json;

using e2e::Body;

class AccountsTest : public e2e::ServerFixture, public ::testing::WithParamInterface<db::Dialect> {
 protected:
  void SetUp() override {
    // Each browser below comes through loopback as "its proxy" with an address of its own, so
    // that the sign-in limiter counts them apart.
    env_ = {{"KELDRA_TLS", "off"},
            {"TRUSTED_PROXIES", "127.0.0.1"},
            {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
            {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"}};
    if (GetParam() == db::Dialect::kPostgres) {
      const std::string dsn = testing::TestPostgresDSN();
      if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
      std::random_device rd;
      schema_ = "e2e_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
      auto admin = db::Database::OpenPostgres(dsn, {});
      ASSERT_TRUE(admin) << admin.error().Message();
      ASSERT_TRUE((*admin)->Exec("CREATE SCHEMA " + schema_));
      env_["DB_TYPE"] = "postgres";
      env_["DB_DSN"] = dsn + " options='-csearch_path=" + schema_ + "'";
    }
  }

  void TearDown() override {
    ServerFixture::TearDown();
    if (!schema_.empty()) {
      auto admin = db::Database::OpenPostgres(testing::TestPostgresDSN(), {});
      if (admin) (void)(*admin)->Exec("DROP SCHEMA " + schema_ + " CASCADE");
    }
  }

  testing::ProcessResult ResetPassword(const std::vector<std::string>& args) {
    testing::ProcessOptions options;
    options.args = {"reset-password"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"KELDRA_DATA_DIR", dir_.Path()},
                   {"ADDR", "127.0.0.1:" + std::to_string(port_)}};
    options.working_dir = dir_.Path();
    options.timeout = 30s;
    return testing::RunProcess(testing::KeldraBinary(), options);
  }

  std::string schema_;
};

TEST_P(AccountsTest, FirstUserInvitationsSessionsRolesAndLocalReset) {
  Start();
  // The first account becomes the administrator and is signed in at once.
  Browser admin(port_, "192.0.2.1");
  Reply r = admin.Post("/api/v1/auth/register",
                       R"({"email":"Admin@Example.com","password":"adminpass1"})");
  ASSERT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
  EXPECT_EQ(Body(r)["data"]["user"]["role"], "ADMIN");
  EXPECT_EQ(Body(r)["data"]["user"]["email"], "admin@example.com");
  EXPECT_EQ(Body(r)["data"]["expires_in"], 3600);
  EXPECT_EQ(r.body.find(admin.Cookie("access_token")), std::string::npos)
      << "tokens travel in cookies only";
  ASSERT_EQ(r.set_cookies.size(), 2u);
  e2e::SetCookie access = e2e::ParseSetCookie(r.set_cookies[0]);
  e2e::SetCookie refresh = e2e::ParseSetCookie(r.set_cookies[1]);
  EXPECT_EQ(access.name, "access_token");
  EXPECT_EQ(access.attrs["Path"], "/");
  EXPECT_EQ(access.attrs["Max-Age"], "3600");
  EXPECT_TRUE(access.attrs.contains("HttpOnly"));
  EXPECT_EQ(access.attrs["SameSite"], "Lax");
  EXPECT_FALSE(access.attrs.contains("Secure"));
  EXPECT_EQ(refresh.name, "refresh_token");
  EXPECT_EQ(refresh.attrs["Path"], "/api/v1/auth");
  EXPECT_EQ(refresh.attrs["Max-Age"], "7776000");

  Reply me = admin.Get("/api/v1/users/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["data"]["role"], "ADMIN");

  // Nobody else registers without an invitation.
  Browser stranger(port_, "192.0.2.2");
  r = stranger.Post("/api/v1/auth/register",
                    R"({"email":"eve@example.com","password":"evepass12"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["code"], "registration_disabled");
  EXPECT_FALSE(stranger.HasCookie("access_token"));

  // An invitation for Bob; the link carries its token, the validate answer his address.
  r = admin.Post("/api/v1/invitations", R"({"email":"Bob@Example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = Body(r)["data"]["token"];
  EXPECT_TRUE(Body(r)["data"]["expires_at"].is_null());
  EXPECT_NE(Body(r)["data"]["link"].get<std::string>().find("/auth?invite=" + token),
            std::string::npos);
  Browser bob(port_, "192.0.2.3");
  r = bob.Get("/api/v1/invitations/validate?token=" + token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["email"], "bob@example.com");
  r = bob.Post(
      "/api/v1/auth/register",
      R"({"email":"bob@example.com","password":"bobpass12","invite_token":")" + token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["user"]["role"], "USER");
  // Used once.
  EXPECT_EQ(bob.Get("/api/v1/invitations/validate?token=" + token).status, 400);

  // A user is refused the administrator's routes; no session at all is refused earlier.
  EXPECT_EQ(bob.Get("/api/v1/users").status, 403);
  EXPECT_EQ(Body(bob.Get("/api/v1/users"))["error"], "Insufficient role");
  EXPECT_EQ(bob.Post("/api/v1/invitations", R"({"email":"x@example.com"})").status, 403);
  EXPECT_EQ(stranger.Get("/api/v1/users/me").status, 401);
  Reply list = admin.Get("/api/v1/users");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Body(list)["meta"]["total"], 2);

  // Sign-in with a wrong password and with an unknown address answer alike.
  Browser login(port_, "192.0.2.4");
  Reply wrong =
      login.Post("/api/v1/auth/login", R"({"email":"bob@example.com","password":"wrongpass1"})");
  Reply unknown =
      login.Post("/api/v1/auth/login", R"({"email":"nobody@example.com","password":"wrongpass1"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  r = login.Post("/api/v1/auth/login", R"({"email":"bob@example.com","password":"bobpass12"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(login.Get("/api/v1/users/me").status, 200);

  // Refresh rotates the pair; the old refresh token is then refused and both cookies cleared.
  const std::string old_refresh = login.Cookie("refresh_token");
  r = login.Post("/api/v1/auth/refresh", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(login.Cookie("refresh_token"), old_refresh);
  EXPECT_EQ(login.Get("/api/v1/users/me").status, 200);
  Browser replay(port_, "192.0.2.5");
  replay.SetCookie("refresh_token", old_refresh);
  r = replay.Post("/api/v1/auth/refresh", "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.set_cookies.size(), 2u);
  for (const std::string& c : r.set_cookies)
    EXPECT_EQ(e2e::ParseSetCookie(c).attrs["Max-Age"], "0");

  // Logout clears the session, and a copy of its access token kept elsewhere dies with it.
  Browser copy(port_, "192.0.2.6");
  copy.SetCookie("access_token", login.Cookie("access_token"));
  ASSERT_EQ(copy.Get("/api/v1/users/me").status, 200);
  r = login.Post("/api/v1/auth/logout", "");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(login.HasCookie("access_token"));
  EXPECT_FALSE(login.HasCookie("refresh_token"));
  r = copy.Get("/api/v1/users/me");
  EXPECT_EQ(r.status, 401) << r.body;

  // The local reset works from the machine itself through the command, and only so.
  testing::ProcessResult reset = ResetPassword({"bob@example.com", "newpass123"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_NE(reset.out.find("password for bob@example.com has been reset"), std::string::npos)
      << reset.out;
  r = login.Post("/api/v1/auth/login", R"({"email":"bob@example.com","password":"newpass123"})");
  EXPECT_EQ(r.status, 200) << r.body;
  Browser local(port_);  // straight from loopback, but without the command's secret
  r = local.Do("POST", "/api/v1/auth/local-reset",
               R"({"email":"bob@example.com","new_password":"hijacked1"})",
               {{"X-Keldra-Local", "1"}});
  EXPECT_EQ(r.status, 403);
  r = stranger.Do("POST", "/api/v1/auth/local-reset",
                  R"({"email":"bob@example.com","new_password":"hijacked1"})",
                  {{"X-Keldra-Local", "1"}, {"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(r.status, 403);
  testing::ProcessResult usage = ResetPassword({});
  EXPECT_EQ(usage.status, 2);

  // A deleted account's session ends at once.
  json users = Body(admin.Get("/api/v1/users"))["data"];
  std::string bob_path;
  for (const json& u : users) {
    if (u["email"] == "bob@example.com")
      bob_path = "/api/v1/users/" + std::to_string(u["id"].get<int>());
  }
  ASSERT_FALSE(bob_path.empty());
  EXPECT_EQ(admin.Do("DELETE", bob_path).status, 204);
  EXPECT_EQ(login.Get("/api/v1/users/me").status, 401);

  testing::ProcessResult stopped = Stop();
  EXPECT_EQ(stopped.status, 0);
  // No password and no token ever reaches the log.
  for (const std::string& secret : {std::string("adminpass1"), std::string("bobpass12"),
                                    std::string("newpass123"), token, old_refresh}) {
    EXPECT_EQ(stopped.err.find(secret), std::string::npos) << secret;
  }
}

// A PostgreSQL server of this test's own that it can stop: the suite's shared one must stay up.
class PrivatePostgres {
 public:
  PrivatePostgres() {
    // The server runs as the postgres user, who must reach its directory.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    testing::ProcessOptions options;
    options.args = {"start", dir_.Join("pg")};
    options.clean_env = false;
    // The script's own limits (initdb, then a start it waits up to 180 s for) hold on a loaded
    // two-core machine.
    options.timeout = std::chrono::seconds(300);
    auto started = testing::RunProcess(KELDRA_PG_TEST_SERVER, options);
    if (started.status == 0) dsn_ = started.out;
    while (!dsn_.empty() && std::isspace(static_cast<unsigned char>(dsn_.back()))) dsn_.pop_back();
    if (dsn_.empty()) why_ = started.err;
    // Halted for a while and restarted on the same port: no other test's server may take it.
    if (auto at = dsn_.find("port="); at != std::string::npos) {
      (void)testing::ClaimPort(std::atoi(dsn_.c_str() + at + 5));
    }
  }
  ~PrivatePostgres() { Stop(); }
  const std::string& DSN() const { return dsn_; }
  const std::string& Why() const { return why_; }
  // Stops it as an upgrade does, keeping its files for Restart.
  void Halt() { (void)Run({"halt", dir_.Join("pg")}); }
  // Back on the same port, so that the server's DSN still names it.
  bool Restart() {
    auto started = Run({"start", dir_.Join("pg")});
    if (started.status != 0) why_ = started.err;
    return started.status == 0 && started.out.starts_with(dsn_);
  }
  void Stop() {
    if (dsn_.empty() || stopped_) return;
    (void)Run({"stop", dir_.Join("pg")});
    stopped_ = true;
  }

 private:
  static testing::ProcessResult Run(std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.args = std::move(args);
    options.clean_env = false;
    options.timeout = std::chrono::seconds(300);
    return testing::RunProcess(KELDRA_PG_TEST_SERVER, options);
  }

  testing::TempDir dir_;
  std::string dsn_, why_;
  bool stopped_ = false;
};

// With the database gone, a session cannot be renewed, but that says nothing about the session:
// the refresh answers 503 and the browser keeps both cookies, as the other signed-in routes do.
class SessionOutageTest : public e2e::ServerFixture {};

TEST_F(SessionOutageTest, ADatabaseOutageKeepsTheSession) {
  if (testing::TestPostgresDSN().empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  PrivatePostgres pg;
  ASSERT_FALSE(pg.DSN().empty()) << pg.Why();
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"DB_TYPE", "postgres"}, {"DB_DSN", pg.DSN()}}));
  Browser browser(port_);
  ASSERT_EQ(RegisterAdmin(browser), 200);
  const std::string access = browser.Cookie("access_token");
  const std::string refresh = browser.Cookie("refresh_token");
  ASSERT_FALSE(refresh.empty());

  pg.Stop();
  for (const char* target : {"/api/v1/auth/refresh", "/api/v1/users/me"}) {
    Reply r =
        std::string(target).ends_with("refresh") ? browser.Post(target, "") : browser.Get(target);
    EXPECT_EQ(r.status, 503) << target << ": " << r.body;
    EXPECT_EQ(Body(r)["code"], "service_unavailable") << target << ": " << r.body;
    EXPECT_TRUE(r.set_cookies.empty()) << target;
  }
  EXPECT_EQ(browser.Cookie("access_token"), access);
  EXPECT_EQ(browser.Cookie("refresh_token"), refresh);
}

// A node whose own database is away or locked: what a load balancer and a caller are told. They
// wait out timers of the database's own (SQLite's busy time-out, the node's look every few
// seconds), so they run against the plain build only, outside the sanitizer tier's suites.
class StoreOutageTest : public e2e::ServerFixture {
 protected:
  json Health() { return Body(Get("/api/v1/health")); }
};

// The health answer says the database cannot be reached as soon as the node's own look finds it,
// before anyone signs in or writes, without naming where the database is; ok once it is back.
TEST_F(StoreOutageTest, HealthIsDegradedWhileThePostgresServerIsAway) {
  if (testing::TestPostgresDSN().empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  PrivatePostgres pg;
  ASSERT_FALSE(pg.DSN().empty()) << pg.Why();
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"DB_TYPE", "postgres"}, {"DB_DSN", pg.DSN()}}));
  EXPECT_EQ(Health()["status"], "ok");

  pg.Halt();
  json seen;
  EXPECT_TRUE(e2e::Within(60s, [&] { return (seen = Health()).value("status", "") == "degraded"; }))
      << seen.dump();
  EXPECT_EQ(seen["problems"], json::array({"this node's database cannot be reached"}));
  const std::string port = pg.DSN().substr(pg.DSN().find("port="));
  EXPECT_EQ(seen.dump().find(port.substr(0, port.find(' '))), std::string::npos) << seen.dump();

  ASSERT_TRUE(pg.Restart()) << pg.Why();
  EXPECT_TRUE(e2e::Within(60s, [&] { return (seen = Health()).value("status", "") == "ok"; }))
      << seen.dump();
  EXPECT_FALSE(seen.contains("problems")) << seen.dump();
}

// Another program that holds the SQLite file's write lock (a shell on the file, a backup tool
// that locks it) past the busy time-out: a write that meets it is told to come back, never a
// server error, and the health answer says why the node takes no writes meanwhile.
TEST_F(StoreOutageTest, AWriteThatMeetsTheSQLiteFileLockedAnswers503) {
  const std::string sqlite = testing::FindOnPath("sqlite3");
  if (sqlite.empty()) GTEST_SKIP() << "no sqlite3 on PATH";
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  // The locker reads its statements from a pipe the test holds open: it keeps the lock until
  // the test closes it.
  const std::string fifo = dir_.Join("locker.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ProcessOptions options;
  options.args = {"-c", "exec \"$0\" \"$1\" < \"$2\"", sqlite, dir_.Join("stats.db"), fifo};
  testing::Process locker("/bin/sh", options);
  const int pipe = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  const std::string lock = "BEGIN IMMEDIATE;\nSELECT 'locked';\n";
  ASSERT_EQ(::write(pipe, lock.data(), lock.size()), static_cast<ssize_t>(lock.size()));
  ASSERT_TRUE(locker.WaitForOutput("locked", 30s)) << locker.ErrSoFar();

  // SQLite waits out its busy time-out (30 s) before it gives up.
  admin.SetReplyWait(120s);
  Reply r = admin.Post("/api/v1/invitations", R"({"email":"locked@example.com"})");
  ::close(pipe);
  (void)locker.Wait(30s);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Body(r)["code"], "service_unavailable") << r.body;
  EXPECT_THAT(Body(r).value("error", ""), ::testing::HasSubstr("locked by another program"));
  EXPECT_FALSE(r.Header("retry-after").empty()) << r.body;

  // Once the lock is gone, the same write is made.
  EXPECT_EQ(admin.Post("/api/v1/invitations", R"({"email":"locked@example.com"})").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AccountsTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         testing::DialectTestName);

}  // namespace
}  // namespace keldra
