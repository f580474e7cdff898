// Set-up mode ends only when the first account really exists: every refused registration leaves
// the server waiting, with nothing written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "client.h"
#include "lib/db/database.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Reply;

constexpr const char* kSetupLine =
    "Setup mode: waiting for initial setup to complete before collecting metrics";
constexpr const char* kCollectionLine = "Starting periodic metrics collection...";

class SetupModeTest : public e2e::ServerFixture {
 protected:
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
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_->ErrSoFar().find(kCollectionLine), std::string::npos)
      << "a refused registration must not start the collection";
  EXPECT_EQ(Accounts(), 0);

  ASSERT_EQ(RegisterAdmin(browser), 200);
  EXPECT_TRUE(server_->WaitForOutput(kCollectionLine, 10s)) << server_->ErrSoFar();
  EXPECT_EQ(Accounts(), 1);
}

TEST_F(SetupModeTest, RegistrationWithoutSecretsWritesNothing) {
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
  for (auto [method, path] :
       {std::pair{"DELETE", "/api/v1/hosts/999"}, std::pair{"GET", "/api/v1/health?host_id=999"}}) {
    Reply unknown = admin.Do(method, path);
    EXPECT_EQ(unknown.status, 404) << path << " " << unknown.body;
    EXPECT_EQ(unknown.body, R"({"error":"host not found"})") << path;
  }
}

}  // namespace
}  // namespace keldra
