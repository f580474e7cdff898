// Set-up mode ends only when the first account really exists: every refused registration leaves
// the server waiting, with nothing written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using e2e::Reply;

// These tests start the built server and judge set-up mode from three sides: the HTTP answers, the
// lines the server logs, and the number of stored accounts. Each single-server test first waits
// for the setup line, so its requests meet a server known to be waiting. The collection line then
// tells whether set-up has ended: it must stay absent after a refusal and appear once an account
// is made. The race test sends competing requests from several threads, counts the winners and
// signs in as the one that won.
constexpr const char* kSetupLine =
    "Setup mode: waiting for initial setup to complete before collecting metrics";
constexpr const char* kCollectionLine = "Starting periodic metrics collection...";

class SetupModeTest : public e2e::ServerFixture {
 protected:
  // Counts the accounts straight from the server's SQLite file, past its API. The count starts at
  // -1 and stays so when the file cannot be opened or the query yields nothing, so a failed read
  // never passes for the expected 0.
  long long Accounts() {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    if (!db) return -1;
    long long n = -1;
    (void)(*db)->With([&](db::Session& s) -> Status {
      s.Sql() << "SELECT COUNT(*) FROM user_accounts", soci::into(n);
      return Ok();
    });
    return n;
  }
};

TEST_F(SetupModeTest, RefusedRegistrationsLeaveSetupModeOn) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"METRICS_INTERVAL", "1s"}}));
  ASSERT_TRUE(server_->WaitForOutput(kSetupLine, 10s)) << server_->ErrSoFar();

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"junk", "junk", 400, "validation_error"},
      {"no digit", R"({"email":"a@example.com","password":"password-only"})", 400, "weak_password"},
      {"longer than bcrypt stores",
       R"({"email":"a@example.com","password":")" + std::string(72, 'a') + R"(1"})", 400,
       "weak_password"},
      {"NUL byte", R"({"email":"a@example.com","password":"abcdefg1\u0000xyz"})", 400,
       "weak_password"},
  };
  Browser browser(port_);
  for (const Case& c : cases) {
    Reply r = browser.Post("/api/v1/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.code), std::string::npos) << c.name << ": " << r.body;
  }
  // Absence cannot be waited for, so the test sleeps past one whole METRICS_INTERVAL of 1 s before
  // it looks at the log.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_->ErrSoFar().find(kCollectionLine), std::string::npos)
      << "a refused registration must not start the collection";
  EXPECT_EQ(Accounts(), 0);

  ASSERT_EQ(RegisterAdmin(browser), 200);
  EXPECT_TRUE(server_->WaitForOutput(kCollectionLine, 10s)) << server_->ErrSoFar();
  EXPECT_EQ(Accounts(), 1);
}

TEST_F(SetupModeTest, RegistrationWithoutSecretsWritesNothing) {
  // Started without WithSecrets, so the server has no keys to sign a session with and must refuse
  // an otherwise valid registration.
  Start({{"KELDRA_TLS", "off"}, {"METRICS_INTERVAL", "1s"}});
  ASSERT_TRUE(server_->WaitForOutput(kSetupLine, 10s)) << server_->ErrSoFar();
  Browser browser(port_);
  Reply r = browser.Post("/api/v1/auth/register",
                         R"({"email":"admin@example.com","password":"adminpass1"})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("auth_not_configured"), std::string::npos) << r.body;
  EXPECT_EQ(Accounts(), 0) << "no account without a session to go with it";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_->ErrSoFar().find(kCollectionLine), std::string::npos);
}

// Ids that name no host are the caller's mistake, never a server failure.
TEST_F(SetupModeTest, UnknownHostIdsAre404) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  ASSERT_TRUE(server_->WaitForOutput(kSetupLine, 10s)) << server_->ErrSoFar();
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  // The same unknown id is given once in the path and once as a query parameter; both must end in
  // the identical body.
  for (auto [method, path] :
       {std::pair{"DELETE", "/api/v1/hosts/999"}, std::pair{"GET", "/api/v1/health?host_id=999"}}) {
    Reply unknown = admin.Do(method, path);
    EXPECT_EQ(unknown.status, 404) << path << " " << unknown.body;
    EXPECT_EQ(unknown.body, R"({"error":"host not found"})") << path;
  }
}

// First accounts asked for at once, through the wizard and through registration, on a fresh
// server: exactly one is made, and every other caller gets the refusal an installation with
// accounts gives.
class FirstAccountRaceTest : public e2e::ServerFixture,
                             public ::testing::WithParamInterface<db::Dialect> {
 protected:
  void SetUp() override {
    // Loopback is the trusted proxy, so each caller below is a client of its own to the
    // sign-in limiter.
    env_ = WithSecrets({{"KELDRA_TLS", "off"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    if (GetParam() == db::Dialect::kPostgres) {
      schema_ = std::make_unique<e2e::PostgresSchema>();
      // A skip here keeps the test body from running, but TearDown still runs.
      if (!schema_->Available()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
      for (auto& [k, v] : schema_->Env()) env_[k] = v;
    }
  }
  void TearDown() override {
    // The base fixture goes first, while the schema still exists. For SQLite the pointer is null
    // and the reset does nothing.
    ServerFixture::TearDown();
    schema_.reset();
  }

  std::unique_ptr<e2e::PostgresSchema> schema_;
};

TEST_P(FirstAccountRaceTest, ConcurrentFirstAccountsMakeExactlyOne) {
  Start();
  Browser reader(port_, "10.9.0.1");
  Reply config = reader.Get("/api/v1/setup/config");
  ASSERT_EQ(config.status, 200) << config.body;
  // The wizard's callers send back the configuration the server proposed, with only the two
  // secrets filled in. It is read once, before the race, and shared by them all.
  nlohmann::json values = Body(config)["data"]["config"];
  values["jwt_secret"] = "race-access-secret-0123456789abcdef";
  values["refresh_secret"] = "race-refresh-secret-0123456789abcdef";

  constexpr int kCallers = 8;
  // Sized before the threads start, so each caller writes its own element and the vector never
  // reallocates under them.
  std::vector<Reply> replies(kCallers);
  std::vector<bool> wizard(kCallers);
  {
    // The inner block ends by destroying the jthreads, which joins them; every reply is therefore
    // in place before the counting below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      wizard[i] = i % 2 == 0;
      // The index is captured by value because the loop goes on changing it while the threads run.
      callers.emplace_back([&, i] {
        Browser browser(port_, "10.9.1." + std::to_string(i + 1));
        const std::string email = "admin" + std::to_string(i) + "@example.com";
        if (wizard[i]) {
          nlohmann::json body = {
              {"config", values}, {"admin_email", email}, {"admin_password", "adminpass1"}};
          replies[i] = browser.Post("/api/v1/setup/complete", body.dump());
        } else {
          replies[i] = browser.Post("/api/v1/auth/register",
                                    R"({"email":")" + email + R"(","password":"adminpass1"})");
        }
      });
    }
  }
  int made = 0, winner = -1;
  for (int i = 0; i < kCallers; ++i) {
    const Reply& r = replies[i];
    if (r.status == 200) {
      ++made;
      winner = i;
      continue;
    }
    EXPECT_EQ(r.status, 403) << i << ": " << r.body;
    EXPECT_EQ(Body(r)["code"], wizard[i] ? "setup_already_completed" : "registration_disabled")
        << i << ": " << r.body;
  }
  ASSERT_EQ(made, 1) << server_->ErrSoFar();
  // First and last occurrence coincide when the line was logged at most once; a second one would
  // move rfind further on.
  EXPECT_EQ(server_->ErrSoFar().find("Setup completed — starting metrics collection"),
            server_->ErrSoFar().rfind("Setup completed — starting metrics collection"));

  Browser admin(port_, "10.9.2.1");
  Reply login = admin.Post("/api/v1/auth/login", R"({"email":"admin)" + std::to_string(winner) +
                                                     R"(@example.com","password":"adminpass1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  Reply users = admin.Get("/api/v1/users");
  ASSERT_EQ(users.status, 200) << users.body;
  EXPECT_EQ(Body(users)["meta"]["total"], 1) << users.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, FirstAccountRaceTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         testing::DialectTestName);

}  // namespace
}  // namespace keldra
