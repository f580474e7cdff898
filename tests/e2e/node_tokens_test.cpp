// Node tokens end to end: a token minted by one keldra is accepted by a second that holds the
// same site key and the same account, and refused by a third with a key of its own, on SQLite
// and on PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "client.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using e2e::Reply;

// One keldra process with its own data directory (and PostgreSQL schema).
struct Node {
  testing::TempDir dir;
  std::unique_ptr<e2e::PostgresSchema> schema;  // none on SQLite
  int port = 0;
  std::unique_ptr<testing::Process> process;

  void Start(const std::map<std::string, std::string>& base) {
    port = testing::FreePort();
    testing::ProcessOptions options;
    options.env = base;
    options.env["KELDRA_DATA_DIR"] = dir.Path();
    options.env["ADDR"] = "127.0.0.1:" + std::to_string(port);
    if (schema) {
      for (auto& [k, v] : schema->Env()) options.env[k] = v;
    }
    options.working_dir = dir.Path();
    process = std::make_unique<testing::Process>(testing::KeldraBinary(), options);
    ASSERT_TRUE(process->WaitForOutput("Starting server", 30s)) << process->ErrSoFar();
    for (int i = 0; i < 400; ++i) {
      if (e2e::Conn::Dial(port)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never accepted a connection\n" << process->ErrSoFar();
  }
  void Stop() {
    if (process) process->Stop();
    process.reset();
  }
  Reply Bearer(const std::string& target, const std::string& token) {
    auto conn = e2e::Conn::Dial(port);
    if (!conn) return {};
    return conn->Do("GET", target, {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + token}});
  }
};

int RegisterAdmin(Browser& browser) {
  return browser
      .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
      .status;
}

class NodeTokensTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    env_ = {{"KELDRA_TLS", "off"},
            {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
            {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"}};
    if (GetParam() == db::Dialect::kPostgres) {
      for (Node* n : {&a_, &b_, &c_}) {
        n->schema = std::make_unique<e2e::PostgresSchema>();
        if (!n->schema->Available()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
      }
    }
  }
  void TearDown() override {
    for (Node* n : {&a_, &b_, &c_}) n->Stop();
  }

  // Gives `to` (stopped, migrated) the accounts and the site key of `from`, as replication
  // would have.
  void CopyAccountsAndSiteKey(Node& from, Node& to) {
    if (GetParam() == db::Dialect::kPostgres) {
      auto db = db::Database::OpenPostgres(testing::TestPostgresDSN(), {});
      ASSERT_TRUE(db) << db.error().Message();
      for (const char* table : {"user_accounts", "cluster_config"}) {
        ASSERT_TRUE((*db)->Exec("DELETE FROM " + to.schema->Name() + "." + table));
        ASSERT_TRUE((*db)->Exec("INSERT INTO " + to.schema->Name() + "." + table +
                                " SELECT * FROM " + from.schema->Name() + "." + table));
      }
      return;
    }
    auto db = db::Database::OpenSQLite(to.dir.Path() + "/stats.db");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Exec("ATTACH DATABASE '" + from.dir.Path() + "/stats.db' AS source"));
    for (const char* table : {"user_accounts", "cluster_config"}) {
      ASSERT_TRUE((*db)->Exec(std::string("DELETE FROM main.") + table));
      ASSERT_TRUE(
          (*db)->Exec(std::string("INSERT INTO main.") + table + " SELECT * FROM source." + table));
    }
  }

  std::map<std::string, std::string> env_;
  Node a_, b_, c_;
};

TEST_P(NodeTokensTest, AcceptedWhereTheSiteKeyIsTrustedAndRefusedElsewhere) {
  ASSERT_NO_FATAL_FAILURE(a_.Start(env_));
  Browser on_a(a_.port);
  ASSERT_EQ(RegisterAdmin(on_a), 200);

  Reply identity = on_a.Get("/api/v1/node/identity");
  ASSERT_EQ(identity.status, 200) << identity.body;
  nlohmann::json self = Body(identity);
  EXPECT_NE(std::find(self["capabilities"].begin(), self["capabilities"].end(), "node-token"),
            self["capabilities"].end());
  EXPECT_EQ(self["tls"], false);

  // A token for this cluster's node (b runs on the same machine, so it has the same identity),
  // and one for a node that is neither.
  nlohmann::json target{{"cluster_id", self["cluster_id"]}, {"node_id", self["node_id"]}};
  Reply minted = on_a.Post("/api/v1/auth/node-token", target.dump());
  ASSERT_EQ(minted.status, 200) << minted.body;
  EXPECT_EQ(minted.Header("cache-control"), "no-store");
  const std::string token = Body(minted)["token"];
  target["node_id"] = "elsewhere";
  Reply other = on_a.Post("/api/v1/auth/node-token", target.dump());
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string other_token = Body(other)["token"];
  target["cluster_id"] = "another-cluster";
  Reply foreign = on_a.Post("/api/v1/auth/node-token", target.dump());
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(Body(foreign)["code"], "no_authority");

  // b: migrated once, then given a's accounts and site key.
  ASSERT_NO_FATAL_FAILURE(b_.Start(env_));
  b_.Stop();
  ASSERT_NO_FATAL_FAILURE(CopyAccountsAndSiteKey(a_, b_));
  ASSERT_NO_FATAL_FAILURE(b_.Start(env_));
  Reply accepted = b_.Bearer("/api/v1/hosts", token);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  Reply status = b_.Bearer("/api/v1/auth/node-token/status", token);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Body(status)["site_key"], true);
  // A node token cannot mint its successor, for this node or any other: a leaked one dies with
  // its five minutes.
  for (const char* node : {"", "elsewhere"}) {
    nlohmann::json next{{"cluster_id", self["cluster_id"]},
                        {"node_id", *node ? nlohmann::json(node) : self["node_id"]}};
    auto conn = e2e::Conn::Dial(b_.port);
    ASSERT_TRUE(conn);
    Reply successor = conn->Do("POST", "/api/v1/auth/node-token",
                               {{"Host", "127.0.0.1"},
                                {"Authorization", "Bearer " + token},
                                {"Content-Type", "application/json"}},
                               next.dump());
    EXPECT_EQ(successor.status, 403) << successor.body;
    EXPECT_EQ(Body(successor)["code"], "node_token_not_allowed") << successor.body;
  }
  // Not on the routes that admit access tokens alone, and not with another node's audience.
  Reply me = b_.Bearer("/api/v1/users/me", token);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(Body(me)["error"], "Invalid or expired token");
  Reply misaddressed = b_.Bearer("/api/v1/hosts", other_token);
  EXPECT_EQ(misaddressed.status, 401);
  EXPECT_EQ(Body(misaddressed)["error"], "Invalid or expired node token");

  // c has the same account but a site key of its own.
  ASSERT_NO_FATAL_FAILURE(c_.Start(env_));
  Browser on_c(c_.port);
  ASSERT_EQ(RegisterAdmin(on_c), 200);
  Reply refused = c_.Bearer("/api/v1/hosts", token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(
      Body(refused),
      nlohmann::json::parse(R"({"code":"unauthorized","error":"Invalid or expired node token"})"));

  // A password changed on b voids the token there at once.
  Browser on_b(b_.port);
  ASSERT_EQ(
      on_b.Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  ASSERT_EQ(on_b.Post("/api/v1/users/me/password",
                      R"({"current_password":"adminpass1","new_password":"adminpass2"})")
                .status,
            200);
  Reply changed = b_.Bearer("/api/v1/hosts", token);
  EXPECT_EQ(changed.status, 401);
  EXPECT_EQ(Body(changed)["error"],
            "This account changed since the token was issued \u2014 sign in again");
}

INSTANTIATE_TEST_SUITE_P(Dialects, NodeTokensTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         testing::DialectTestName);

}  // namespace
}  // namespace keldra
