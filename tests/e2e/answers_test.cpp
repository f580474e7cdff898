// What the server answers to requests it cannot serve: the status says whose fault it is, a
// client's mistake names what to mend, and a failure of the server tells nothing of its insides
// unless DEBUG asks for it. Values a request hands the server never split one of its headers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "cluster_nodes.h"
#include "lib/db/database.h"
#include "testing/ports.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using e2e::Reply;
using nlohmann::json;

class AnswersTest : public e2e::ServerFixture {
 protected:
  // Takes a table away under the running server, so that reading it fails inside the server.
  void DropTable(const std::string& table) {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    ASSERT_TRUE(db) << db.error().Message();
    auto st = (*db)->With([&](db::Session& s) -> Status {
      s.Sql() << "DROP TABLE " + table;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST_F(AnswersTest, WrongInputAndStateGetClientCodesAndFailuresHideTheirText) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;  // a part of the error text
  } cases[] = {
      {"a voter address that is no text", "POST", "/api/v1/raft/probe-voter", R"({"addr":5})", 400,
       "addr must be a string"},
      {"a voter address that is an object", "POST", "/api/v1/raft/probe-voter",
       R"({"addr":{"host":"x"}})", 400, "addr must be a string"},
      {"a connector that does not exist", "DELETE", "/api/v1/connectors/999", "", 404,
       "connector not found"},
      {"the photo service without its key", "POST", "/api/v1/connectors/pexels",
       R"({"query":"mountains"})", 400, "api_key: an API key is required"},
      {"wiping a cluster layer that never ran", "POST", "/api/v1/raft/wipe-state", "{}", 409,
       "nothing to wipe"},
      {"a peer check that names no machine", "POST", "/api/v1/netbird/peer/check", "{}", 400,
       "invalid_request"},
  };
  for (const Case& c : cases) {
    Reply r = admin.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const json body = Body(r);
    ASSERT_TRUE(body.is_object()) << c.name << ": " << r.body;
    EXPECT_NE(body.value("error", "").find(c.error), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Body(admin.Post("/api/v1/netbird/peer/check", "{}"))["message"],
            "host_id or peer_id is required");

  // A failure inside the server: the answer keeps its status and says nothing of the database.
  DropTable("connectors");
  Reply failed = admin.Get("/api/v1/connectors");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed), json({{"error", "Internal server error"}})) << failed.body;
  EXPECT_TRUE(server_->WaitForOutput("connectors: list failed", 5s)) << "the log has the cause";

  // With DEBUG the same failure tells its cause.
  ASSERT_EQ(Stop().status, 0);
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"DEBUG", "true"}}));
  Browser again(port_);
  ASSERT_EQ(
      again.Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  DropTable("connectors");
  failed = again.Get("/api/v1/connectors");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(Body(failed).value("error", "").find("connectors"), std::string::npos) << failed.body;
}

// A body member of the wrong JSON type is named in the route's own words, never in the JSON
// library's.
TEST_F(AnswersTest, BodyMembersOfTheWrongTypeAreNamedInTheRoutesOwnWords) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  struct Case {
    std::string method, target, body;
    std::string said;  // in the answer
  } cases[] = {
      {"POST", "/api/v1/users/me/password", R"({"current_password":"adminpass1","new_password":5})",
       "validation failed: new_password must be a string"},
      {"POST", "/api/v1/users/1/reset-password", R"({"new_password":["x"]})",
       "validation failed: new_password must be a string"},
      {"POST", "/api/v1/netbird/node/join", R"({"role":5})",
       R"(json member \"role\" is not a string)"},
      {"POST", "/api/v1/netbird/node/join", R"({"role":"client","groups":"all"})",
       R"(json member \"groups\" is not a list)"},
      {"PUT", "/api/v1/app-backup/repo", R"({"backend":5})",
       R"(json member \"backend\" is not a string)"},
      {"POST", "/api/v1/app-backup/repo/test", R"({"backend":"local","password":{"x":1}})",
       R"(json member \"password\" is not a string)"},
      {"POST", "/api/v1/app-backup/restore-to", R"({"snapshot_id":7})",
       R"(json member \"snapshot_id\" is not a string)"},
      {"POST", "/api/v1/app-backup/web/update", R"({"targets":"all"})",
       R"(json member \"targets\" is not a list)"},
      {"POST", "/api/v1/app-backup/web/update", R"({"targets":[7]})",
       R"(json member \"targets\" holds a value of the wrong type)"},
      {"POST", "/api/v1/app-backup/web/restore", R"({"snapshot_id":["a"]})",
       R"(json member \"snapshot_id\" is not a string)"},
      {"POST", "/api/v1/app-backup/web/restore", "{not json", "the body is not valid JSON"},
  };
  for (const Case& c : cases) {
    Reply r = admin.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.said), std::string::npos)
        << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body.find("json.exception"), std::string::npos) << r.body;
  }
}

TEST_F(AnswersTest, ClusterIdsAreCheckedBeforeTheyReachAHeaderOrTheSettingsFile) {
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"KELDRA_RAFT_PORT", std::to_string(testing::FreePort())},
                     {"KELDRA_IPV4", "127.0.0.1"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  const std::string rule =
      "must be 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
  struct Case {
    std::string body, error;
  } refused[] = {
      {json{{"cluster_id", "c1\r\nSet-Cookie: access_token=planted"}}.dump(), "cluster_id " + rule},
      {json{{"cluster_id", "c1"}, {"node_id", "a\nX-Other: 1"}}.dump(), "node_id " + rule},
      {json{{"node_id", "two words"}}.dump(), "node_id " + rule},
      {json{{"cluster_id", "../../etc"}}.dump(), "cluster_id " + rule},
      {json{{"node_id", std::string(65, 'n')}}.dump(), "node_id " + rule},
  };
  for (const Case& c : refused) {
    Reply r = admin.Post("/api/v1/cluster/start", c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(Body(r).value("error", ""), c.error) << c.body;
  }
  Reply ping = Get("/api/v1/raft/ping");
  EXPECT_EQ(ping.status, 204);
  EXPECT_TRUE(ping.set_cookies.empty());
  EXPECT_EQ(ping.Header("x-raft-cluster-id"), "") << "nothing was started";

  // Started with good ids, the node takes none from a joiner or an administrator either.
  Reply started = admin.Post("/api/v1/cluster/start", R"({"cluster_id":"c-1","node_id":"alpha"})");
  ASSERT_EQ(started.status, 200) << started.body << server_->ErrSoFar();
  ASSERT_TRUE(e2e::Eventually(
      [&] { return Get("/api/v1/raft/ping").Header("x-raft-state") == "Leader"; }, 30s))
      << server_->ErrSoFar();
  Reply join = admin.Post(
      "/api/v1/raft/join",
      json{{"token", "t"}, {"node_id", "b\r\nSet-Cookie: a=b"}, {"advertise_addr", "127.0.0.1:1"}}
          .dump());
  EXPECT_EQ(join.status, 400) << join.body;
  EXPECT_EQ(Body(join).value("error", ""), "node_id " + rule);
  Reply peer = admin.Post("/api/v1/raft/peers", R"({"id":"b c","addr":"127.0.0.1:1"})");
  EXPECT_EQ(peer.status, 400) << peer.body;
  EXPECT_EQ(Body(peer).value("error", ""), "id " + rule);
  ping = Get("/api/v1/raft/ping");
  EXPECT_EQ(ping.Header("x-raft-cluster-id"), "c-1");
  EXPECT_EQ(ping.Header("x-raft-leader-id"), "alpha");
  EXPECT_TRUE(ping.set_cookies.empty());
  ASSERT_EQ(Stop().status, 0);

  // Nor does a bad id in the settings start the server.
  testing::TempDir fresh;
  testing::ProcessOptions options;
  options.env = {{"KELDRA_DATA_DIR", fresh.Path()},
                 {"ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
                 {"KELDRA_TLS", "off"},
                 {"RAFT_ENABLED", "true"},
                 {"RAFT_CLUSTER_ID", "c1"},
                 {"RAFT_NODE_ID", "node/1"},
                 {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())}};
  options.working_dir = fresh.Path();
  testing::Process p(testing::KeldraBinary(), options);
  auto r = p.Wait(30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Refusing to start: RAFT_NODE_ID " + rule), std::string::npos) << r.err;
}

// The cluster's administrator endpoints say what to mend: the peer that cannot be reached, the
// member that does not exist, the member of a body that is wrong, never the parser's insides.
TEST_F(AnswersTest, ClusterEndpointsNameWhatTheCallerMustMend) {
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"KELDRA_RAFT_PORT", std::to_string(testing::FreePort())},
                     {"KELDRA_IPV4", "127.0.0.1"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  Reply started = admin.Post("/api/v1/cluster/start", R"({"cluster_id":"c-1","node_id":"alpha"})");
  ASSERT_EQ(started.status, 200) << started.body << server_->ErrSoFar();
  ASSERT_TRUE(e2e::Eventually(
      [&] { return Get("/api/v1/raft/ping").Header("x-raft-state") == "Leader"; }, 30s))
      << server_->ErrSoFar();

  // Nothing listens at the address (the port was claimed and never opened), or something that
  // does not speak the consensus protocol does (the HTTP port typed for the Raft port): either
  // way the answer names the address and no member is left behind.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string http_port = "127.0.0.1:" + std::to_string(port_);
  struct PeerCase {
    std::string addr, error_start;
  } peers[] = {
      {nowhere, "peer beta at " + nowhere + " cannot be reached: "},
      {http_port, "peer beta at " + http_port +
                      " does not answer as a member of this cluster (is " + http_port +
                      " its Raft port?): "},
  };
  for (const PeerCase& c : peers) {
    Reply unreachable =
        admin.Post("/api/v1/raft/peers", json{{"id", "beta"}, {"addr", c.addr}}.dump());
    EXPECT_EQ(unreachable.status, 502) << unreachable.body;
    EXPECT_TRUE(Body(unreachable).value("error", "").starts_with(c.error_start))
        << unreachable.body;
    json status = Body(admin.Get("/api/v1/raft/status"));
    ASSERT_EQ(status["status"]["peers"].size(), 1u)
        << c.addr << ": nothing was added: " << status.dump();
  }

  Reply unknown = admin.Do("DELETE", "/api/v1/raft/peers/ghost");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Body(unknown), json({{"error", "no cluster member has the id ghost"}}));

  struct Case {
    std::string body, error;
  } bridge[] = {
      {"{not json", "invalid JSON body"},
      {"[1,2]", "JSON body must be an object"},
      {R"({"shared_secret":5,"remote_seeds":["https://hub.example.com"]})",
       "validation failed: shared_secret must be a string"},
      {R"({"shared_secret":"s","remote_seeds":"https://hub.example.com"})",
       "remote_seeds must be a list of URLs"},
      {R"({"shared_secret":"s","remote_seeds":[7]})", "remote_seeds must be a list of URLs"},
  };
  for (const Case& c : bridge) {
    Reply r = admin.Post("/api/v1/raft/bridge", c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(Body(r), json({{"error", c.error}})) << c.body;
  }
}

}  // namespace
}  // namespace keldra
