/*
 * Drives the settings handler's methods directly, with no HTTP server, and checks each answer
 * together with what it left behind. Make builds a handler over a temporary directory, Call sends
 * it a JSON body and parses the reply, and File rereads the .env file from disk. Database export,
 * connection test, environment writes and port listing are replaced by lambdas that record into
 * the fixture or return fixed results. Make has to run before the first Call, and again after a
 * change to the deployment or port fields, because the handler gets those through its options.
 * Within one test, calls build on the file the earlier ones wrote.
 */
#include "app/settings/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "app/config/settings.h"
#include "deploy/state/files.h"
#include "lib/env/env.h"
#include "testing/temp_dir.h"

namespace keldra::app::settings {
namespace {

class SettingsHandlerTest : public ::testing::Test {
 protected:
  // The writer gets only the path here; the file itself appears in the body, before any test calls
  // a method. The three seeded values are what later checks compare against, byte for byte or by
  // key.
  SettingsHandlerTest()
      : writer_(std::make_shared<ps::ConfigWriter>(dir_.Join(".env"), nullptr,
                                                   config::EnvFileLayout())) {
    dir_.WriteFile(".env", "JWT_SECRET=j\nREFRESH_SECRET=r\nPROMETHEUS_TOKEN=tok\n");
  }

  // Replaces the handler but leaves the directory, the .env file and the recorded values alone, so
  // a test can change the deployment halfway and keep its state. `where` is captured by value
  // because the lambda outlives this call.
  Handler& Make(deploy::Deployment where = {}) {
    // The old handler was given `*updates_` by reference, so it goes before the assignment below
    // can destroy that service.
    handler_.reset();
    updates_ = platform::update::NewService("", dir_.Path(), false, nullptr, nullptr);
    handler_ = std::make_unique<Handler>(
        writer_, *updates_,
        HandlerOptions{
            .data_dir = dir_.Path(),
            .deployment = [where] { return where; },
            .export_dump = [this](const std::string& path) -> Status {
              // Recording the path lets a test tell whether an export ran at all: refusals expect
              // it to stay empty. The stub also leaves a file under the name that `dump_path`
              // points to.
              exported_ = path;
              dir_.WriteFile("db-migrate.dump", "dump");
              return Ok();
            },
            .dump_path = dir_.Join("db-migrate.dump"),
            .set_env = [this](std::string_view k, std::string_view v) { env_[std::string(k)] = v; },
            .test_postgres = [this](std::string_view dsn) -> Status {
              // Keeps the assembled DSN for inspection and then fails, so no database server is
              // needed and the error's way into the answer can be checked.
              tested_ = dsn;
              return Failf("connection refused");
            },
            .published_port = published_,
            .published_raft_port = published_raft_,
            .listening_ports = listening_});
    // The webhook hook shares the handler's writer and records into the same `env_`, so a saved
    // URL shows up in the same .env file as the other settings.
    updates_->WithDeployWebhook(
        "", WebhookHook(*writer_, [this](std::string_view k, std::string_view v) {
          env_[std::string(k)] = v;
        }));
    return *handler_;
  }

  // The body goes through text both ways, so the handler does its own parsing and type checks. A
  // reply that is not JSON makes the parse throw, which fails the test. Without a body argument an
  // empty object is sent.
  std::pair<int, nlohmann::json> Call(void (Handler::*method)(http::Request&, http::Response&),
                                      const nlohmann::json& body = nlohmann::json::object()) {
    http::Request req;
    req.body = body.dump();
    http::Response resp;
    (handler_.get()->*method)(req, resp);
    return {resp.status, nlohmann::json::parse(resp.body)};
  }

  // Reads the disk on every call, so a map taken before a change has to be fetched again. If a key
  // is repeated, the last value wins. Indexing a missing key gives an empty string, which is why
  // absence is checked with `count`.
  std::map<std::string, std::string> File() {
    auto entries = env::ParseEnvFile(testing::ReadFile(dir_.Join(".env")), ".env");
    EXPECT_TRUE(entries);
    std::map<std::string, std::string> out;
    for (auto& [k, v] : *entries) out[k] = v;
    return out;
  }

  // Has to stay the first member: the constructor's initializer calls `dir_.Join`, and members are
  // built in declaration order. It is also destroyed last, after everything that uses the
  // directory.
  testing::TempDir dir_;
  std::shared_ptr<ps::ConfigWriter> writer_;
  std::shared_ptr<platform::update::Service> updates_;
  // Declared after `updates_` so that it is destroyed first, while the service it refers to still
  // exists.
  std::unique_ptr<Handler> handler_;
  std::map<std::string, std::string> env_;
  std::string exported_;
  std::string tested_;
  // What the next Make's handler is told of the stack's ports and the machine's.
  std::string published_, published_raft_;
  // Only the test for busy ports sets this; elsewhere the handler receives an empty function.
  std::function<Result<std::set<int>>()> listening_;
};

TEST_F(SettingsHandlerTest, RefusalsCarryTheirTextsAndWriteNothing) {
  Make();
  struct Case {
    void (Handler::*method)(http::Request&, http::Response&);
    nlohmann::json body;
    std::string code;
    std::string error;
  };
  // Several rows pin which check answers. A numeric 8080 fails on its type, not its range, while
  // 65536 is one past the highest port. A valid HTTP port does not excuse a raft port of 70000.
  // "oracle" without the acknowledgement gets `ack_required`, so that check comes before the one
  // on the type. The 32-character token has one distinct character where 8 are needed.
  const std::vector<Case> cases = {
      {&Handler::UpdatePorts, {{"http_port", "0"}}, "validation_error", "ports must be 1-65535"},
      {&Handler::UpdatePorts,
       {{"http_port", "65536"}},
       "validation_error",
       "ports must be 1-65535"},
      {&Handler::UpdatePorts, {{"http_port", "abc"}}, "validation_error", "ports must be 1-65535"},
      {&Handler::UpdatePorts,
       {{"http_port", "8080"}, {"raft_port", "70000"}},
       "validation_error",
       "ports must be 1-65535"},
      {&Handler::UpdatePorts, {{"http_port", 8080}}, "validation_error", "Invalid request data"},
      {&Handler::UpdateServer,
       {{"gin_mode", "test"}},
       "validation_error",
       "gin_mode must be debug or release"},
      {&Handler::UpdateServer,
       {{"hostname", "a\rb"}},
       "validation_error",
       "KELDRA_HOSTNAME must not contain line breaks or NUL characters"},
      {&Handler::UpdatePrometheus,
       {{"enabled", true}, {"auth", true}, {"token", " "}},
       "validation_error",
       "a bearer token is required when auth is enabled"},
      {&Handler::UpdatePrometheus,
       {{"enabled", true}, {"auth", true}, {"token", std::string(32, 't')}},
       "validation_error",
       "PROMETHEUS_TOKEN has only 1 different characters; it needs at least 8 (a random one: "
       "openssl rand -hex 32)"},
      {&Handler::SwitchDB,
       {{"db_type", "oracle"}},
       "ack_required",
       "acknowledge_data_loss must be true — metric history is not migrated"},
      {&Handler::SwitchDB,
       {{"db_type", "oracle"}, {"acknowledge_data_loss", true}},
       "validation_error",
       "db_type must be sqlite or postgres"},
      {&Handler::SetReleaseChannel,
       {{"channel", "nightly"}},
       "validation_error",
       "channel must be stable or beta"},
      {&Handler::SetDeployWebhook,
       {{"url", "ftp://deploy.example/x"}},
       "validation_error",
       platform::update::kInvalidWebhookURL},
      {&Handler::SetDeployWebhook,
       {{"url", "https:///nohost"}},
       "validation_error",
       platform::update::kInvalidWebhookURL},
  };
  // Prometheus auth without any configured token is refused too.
  dir_.WriteFile(".env", "JWT_SECRET=j\nREFRESH_SECRET=r\n");
  // All rows share one handler and one file, so the checks after the loop cover every refusal at
  // once; a stray write would show there without naming its row.
  for (const Case& c : cases) {
    auto [status, body] = Call(c.method, c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(body["code"], c.code) << c.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
  }
  // Compares the raw text, which also catches a rewrite that keeps the same values but changes
  // their order or layout.
  EXPECT_EQ(testing::ReadFile(dir_.Join(".env")), "JWT_SECRET=j\nREFRESH_SECRET=r\n");
  EXPECT_TRUE(env_.empty());
  EXPECT_TRUE(exported_.empty());
}

TEST_F(SettingsHandlerTest, ChangesReachTheFileAndTheEnvironment) {
  Make();
  auto [status, body] =
      Call(&Handler::UpdateServer,
           {{"gin_mode", " Debug "}, {"debug", true}, {"hostname", " box "}, {"addr", ":9000"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["restart_required"], true);
  EXPECT_EQ(body["data"]["apply_mode"], "manual");
  std::tie(status, body) =
      Call(&Handler::UpdatePorts, {{"http_port", " 9090 "}, {"raft_port", "7001"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["restart_pending"], false);
  std::tie(status, body) = Call(&Handler::UpdatePrometheus, {{"enabled", true}, {"auth", true}});
  ASSERT_EQ(status, 200) << body;  // the configured token stays
  auto file = File();
  // " Debug " was sent, so the value is both trimmed and lowercased before it is stored.
  EXPECT_EQ(file["GIN_MODE"], "debug");
  EXPECT_EQ(file["DEBUG"], "true");
  EXPECT_EQ(file["KELDRA_HOSTNAME"], "box");
  // The first call stored ":9000"; the later port change of " 9090 " is trimmed and replaces it,
  // since outside a container the HTTP port is kept as the listen address.
  EXPECT_EQ(file["ADDR"], ":9090");
  EXPECT_EQ(file["PROMETHEUS_AUTH"], "true");
  EXPECT_EQ(file["PROMETHEUS_TOKEN"], "tok");
  EXPECT_EQ(env_["ADDR"], ":9090");
  EXPECT_EQ(env_["RAFT_BIND_ADDR"], ":7001");
  EXPECT_EQ(env_["GIN_MODE"], "debug");

  // Auth is never stored on while the exporter is off, and the token goes with it.
  std::tie(status, body) =
      Call(&Handler::UpdatePrometheus, {{"enabled", false}, {"auth", true}, {"token", "x"}});
  ASSERT_EQ(status, 200);
  file = File();
  EXPECT_EQ(file["PROMETHEUS_AUTH"], "false");
  EXPECT_EQ(file.count("PROMETHEUS_TOKEN"), 0u);

  std::tie(status, body) = Call(&Handler::GetConfig);
  EXPECT_EQ(body["data"]["prometheus_token_set"], false);
  EXPECT_EQ(body["data"]["gin_mode"], "debug");
  // Pins the number of members in the answer, so adding or removing a field in GetConfig means
  // changing this count too.
  EXPECT_EQ(body["data"].size(), 16u);
  // Outside a stack the form's ports are those of the listen addresses written.
  EXPECT_EQ(body["data"]["http_port"], "9090");
  // The cluster layer is off: no consensus listen address is written, so none is shown.
  EXPECT_EQ(body["data"]["raft_port"], "");
  EXPECT_EQ(body["data"]["addr_set_by_stack"], false);
}

TEST_F(SettingsHandlerTest, InAContainerPortsGoToTheControllerAndAddrIsKept) {
  Make({.in_container = true});
  auto [status, body] = Call(&Handler::UpdatePorts, {{"http_port", "9090"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["data"]["restart_pending"], true);
  EXPECT_EQ(body["data"]["apply_mode"], "controller");
  // The port change must leave the .env file byte for byte as seeded; it is recorded in the
  // desired state file, checked below.
  EXPECT_EQ(testing::ReadFile(dir_.Join(".env")),
            "JWT_SECRET=j\nREFRESH_SECRET=r\nPROMETHEUS_TOKEN=tok\n");
  // The listen address the stack file sets is refused, not saved for nothing.
  std::tie(status, body) = Call(&Handler::UpdateServer, {{"addr", ":1"}});
  EXPECT_EQ(status, 400) << body;
  EXPECT_EQ(File().count("ADDR"), 0u);
  auto desired = nlohmann::json::parse(testing::ReadFile(dir_.Join(deploy::kDesiredStateFile)));
  EXPECT_EQ(desired["http_port"], "9090");
  // The first change recorded in an empty directory gets generation 1, and the refused address
  // change after it has not raised the number.
  EXPECT_EQ(desired["generation"], 1);
}

// In a stack the form shows the machine's ports, not the container's listen address, so that a
// change of the cluster port alone keeps the dashboard where it is; the listen address, which
// the stack file sets, is refused rather than saved for nothing.
TEST_F(SettingsHandlerTest, InAStackTheFormShowsAndKeepsThePublishedPorts) {
  // Set before Make, which hands them to the handler. They differ from the port in ADDR (8181
  // against 9090), so the checks below can tell which of the two the form shows.
  published_ = "8181";
  published_raft_ = "7000";
  Make({.in_container = true});
  dir_.WriteFile(".env", "JWT_SECRET=j\nREFRESH_SECRET=r\nADDR=:9090\n");
  auto [status, body] = Call(&Handler::GetConfig);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["addr"], ":9090");
  EXPECT_EQ(body["data"]["http_port"], "8181");
  EXPECT_EQ(body["data"]["raft_port"], "7000");
  EXPECT_EQ(body["data"]["addr_set_by_stack"], true);

  // What the form sends when only the cluster port changed.
  std::tie(status, body) =
      Call(&Handler::UpdatePorts, {{"http_port", "8181"}, {"raft_port", "7005"}});
  ASSERT_EQ(status, 200) << body;
  auto desired = nlohmann::json::parse(testing::ReadFile(dir_.Join(deploy::kDesiredStateFile)));
  EXPECT_EQ(desired["http_port"], "8181");
  EXPECT_EQ(desired["raft_port"], "7005");

  // `debug` is valid by itself; it is sent along to show that one refused field holds back the
  // whole form.
  std::tie(status, body) = Call(&Handler::UpdateServer, {{"addr", ":9191"}, {"debug", true}});
  EXPECT_EQ(status, 400) << body;
  EXPECT_NE(body["error"].get<std::string>().find("stack file sets the listen address"),
            std::string::npos)
      << body;
  EXPECT_EQ(File().count("DEBUG"), 0u) << "nothing of the refused form is saved";
  // An older form that sends the address as it stands is not refused for it.
  std::tie(status, body) = Call(&Handler::UpdateServer, {{"addr", ":9090"}, {"debug", true}});
  EXPECT_EQ(status, 200) << body;
}

// A new port the machine already listens on is refused before anything is written; the ports
// the server holds now are its own and never count against it.
TEST_F(SettingsHandlerTest, APortTheMachineUsesIsRefusedBeforeAnythingChanges) {
  struct Case {
    bool in_container;
    nlohmann::json body;
    int status;
    std::string error_part;  // of the refusal; empty when accepted
  } cases[] = {
      {true, {{"http_port", "2222"}}, 409, "Port 2222 is already in use on this machine"},
      {true, {{"http_port", "8181"}, {"raft_port", "9090"}}, 409, "Port 9090 is already in use"},
      // 8181 and 7000 are the stack's own, published: in use, by this server.
      {true, {{"http_port", "8181"}, {"raft_port", "7001"}}, 200, ""},
      {true, {{"http_port", "7001"}, {"raft_port", "7000"}}, 200, ""},
      {true, {{"http_port", "7000"}}, 400, "must differ (both are 7000)"},
      {true, {{"http_port", "7002"}, {"raft_port", "7002"}}, 400, "must differ"},
      {false, {{"http_port", "2222"}}, 409, "Port 2222 is already in use"},
      {false, {{"http_port", "8080"}, {"raft_port", "9090"}}, 409, "Port 9090 is already in use"},
      {false, {{"http_port", "8081"}}, 200, ""},
  };
  published_ = "8181";
  published_raft_ = "7000";
  // 8181 and 7000 are the stack's published ports, and 8080 is the listen address outside one, so
  // those count as the server's own. 2222 and 9090 belong to something else. With `{"http_port":
  // "7000"}` alone the raft port stays 7000, so the answer is 400 for equal ports, not 409 for a
  // busy one.
  listening_ = [] {
    return Result<std::set<int>>(std::set<int>{22, 2222, 7000, 8080, 8181, 9090});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump() + (c.in_container ? " in a stack" : " outside"));
    // Accepted rows change the address or the desired state, so both are reset for each row;
    // otherwise the checks after a refusal could see an earlier row's result. Removing a file that
    // does not exist is no error here.
    dir_.WriteFile(".env", "JWT_SECRET=j\nREFRESH_SECRET=r\nADDR=:8080\n");
    std::filesystem::remove(dir_.Join(deploy::kDesiredStateFile));
    Make({.in_container = c.in_container});
    auto [status, body] = Call(&Handler::UpdatePorts, c.body);
    EXPECT_EQ(status, c.status) << body;
    if (c.error_part.empty()) continue;
    EXPECT_NE(body["error"].get<std::string>().find(c.error_part), std::string::npos) << body;
    EXPECT_FALSE(std::filesystem::exists(dir_.Join(deploy::kDesiredStateFile)));
    EXPECT_EQ(File()["ADDR"], ":8080");
  }
  // Where the machine's sockets cannot be read, the change goes through as before.
  listening_ = [] { return Result<std::set<int>>(Fail(Error("no /proc"))); };
  // A new handler is needed for the changed `listening_` to reach it. Port 2222, refused with 409
  // above, is now accepted.
  Make({.in_container = true});
  EXPECT_EQ(Call(&Handler::UpdatePorts, {{"http_port", "2222"}}).first, 200);
}

// The stack's state comes from the controller's status file: per unit in the units' order,
// with the retry count, and "waiting" while the desired state is ahead of what it reported.
TEST_F(SettingsHandlerTest, TheDeploymentShowsTheControllersStatusPerUnit) {
  Make({.in_container = true});
  auto [status, body] = Call(&Handler::GetDeployment);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["data"]["controller"], nullptr);
  EXPECT_EQ(body["data"]["waiting"], false);

  // Redeploy records generation 1 as desired. The status file written next still reports 0, so the
  // controller is behind and `waiting` turns true.
  ASSERT_EQ(Call(&Handler::Redeploy).first, 200);
  dir_.WriteFile(deploy::kControllerStatusFile, R"({"generation": 0, "phase": "idle",
      "message": "no desired state yet — the stack runs its baseline"})");
  std::tie(status, body) = Call(&Handler::GetDeployment);
  EXPECT_EQ(body["data"]["desired_generation"], 1);
  EXPECT_EQ(body["data"]["waiting"], true);

  // The units are listed here as traefik, app, compose, but expected as compose, app, traefik.
  // That is neither the file's order nor the alphabetical one, so only the units' own order
  // passes.
  dir_.WriteFile(deploy::kControllerStatusFile, R"({"generation": 1, "phase": "error",
      "services": {"traefik": {"phase": "error", "message": "apply failed", "error": "port busy",
                               "attempts": 2, "failed_generation": 1},
                   "app": {"phase": "applied", "message": "recreated keldra",
                           "applied_generation": 1},
                   "compose": {"phase": "applied", "message": "compose regenerated"}}})");
  std::tie(status, body) = Call(&Handler::GetDeployment);
  // Reported and desired generation are both 1, so nothing is waiting, even though the phase is an
  // error.
  EXPECT_EQ(body["data"]["waiting"], false);
  EXPECT_EQ(body["data"]["controller"]["phase"], "error");
  const auto& units = body["data"]["units"];
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0]["unit"], "compose");
  EXPECT_EQ(units[1]["unit"], "app");
  EXPECT_EQ(units[2]["unit"], "traefik");
  // The text is built from two fields: the message "apply failed" and the `attempts` value of 2.
  EXPECT_EQ(units[2]["message"], "apply failed (attempt 2, retrying)");
  EXPECT_EQ(units[2]["error"], "port busy");

  // Under an outside orchestrator the page says so and reads no controller file.
  Make({.in_container = true, .managed_externally = true});
  std::tie(status, body) = Call(&Handler::GetDeployment);
  EXPECT_EQ(body["data"]["managed_externally"], true);
  // Uses `contains` because indexing a missing member would give null, the same as a controller
  // that has not reported. The status file from above still exists, so its absence from the answer
  // shows that it was left out.
  EXPECT_FALSE(body["data"].contains("controller"));
}

// A port the stack file cannot take is refused before the desired state is touched.
TEST_F(SettingsHandlerTest, ABadPortIsRefusedInAContainerToo) {
  Make({.in_container = true});
  for (const char* port : {"0", "65536", "abc"}) {
    auto [status, body] = Call(&Handler::UpdatePorts, {{"http_port", port}});
    EXPECT_EQ(status, 400) << port;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(deploy::kDesiredStateFile)));
}

TEST_F(SettingsHandlerTest, DatabaseSwitchExportsFirstAndKeepsTheSecrets) {
  Make();
  // Port, database name and sslmode are omitted and come out as 5432, keldra and disable. The
  // password holds a space and a quote, so the DSN must wrap it in single quotes and escape the
  // inner one with a backslash.
  auto [status, body] = Call(&Handler::SwitchDB, {{"db_type", "Postgres"},
                                                  {"db_host", "pg.local"},
                                                  {"db_user", "u"},
                                                  {"db_password", "p w'"},
                                                  {"acknowledge_data_loss", true}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["db_mode"], "postgres-external");
  EXPECT_EQ(body["data"]["restart_required"], true);
  EXPECT_EQ(exported_, dir_.Join("db-migrate.dump"));
  auto file = File();
  EXPECT_EQ(file["DB_TYPE"], "postgres");
  EXPECT_EQ(file["DB_DSN"],
            "host=pg.local user=u password='p w\\'' dbname=keldra port=5432 sslmode=disable");
  EXPECT_EQ(file["JWT_SECRET"], "j");
  // A database switch goes to the file only; the running environment stays untouched, in line with
  // `restart_required`.
  EXPECT_TRUE(env_.empty());

  std::tie(status, body) =
      Call(&Handler::SwitchDB, {{"db_type", "SQLite"}, {"acknowledge_data_loss", true}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["data"]["db_mode"], "sqlite");
  // Switching back must replace the PostgreSQL DSN as well, or the file would pair the sqlite type
  // with a server's connection string.
  EXPECT_EQ(File()["DB_DSN"], "stats.db");
}

TEST_F(SettingsHandlerTest, ConnectionTestAndWebhook) {
  Make();
  // Mixed-case keys are matched regardless of case, and a blank `dsn` counts as absent, so the DSN
  // is assembled from the parts. The missing user becomes an empty quoted value.
  auto [status, body] = Call(&Handler::TestDB, {{"HOST", "h"}, {"dsn", " "}, {"Password", "x"}});
  // A failed connection is a result, not a failed request: the status is 200 and `ok` carries the
  // outcome.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["data"]["ok"], false);
  EXPECT_EQ(body["data"]["error"], "connection refused");
  EXPECT_EQ(tested_, "host=h user='' password=x dbname=keldra port=5432 sslmode=disable");

  std::tie(status, body) =
      Call(&Handler::SetDeployWebhook, {{"url", " https://deploy.example:8443/api/hook?token=s "}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["deploy_webhook_configured"], true);
  EXPECT_EQ(File()["KELDRA_DEPLOY_WEBHOOK_URL"], "https://deploy.example:8443/api/hook?token=s");
  std::tie(status, body) = Call(&Handler::GetDeployWebhook);
  // The file keeps the full URL, while the answer shows only scheme, host and port, because the
  // path and query can carry a token.
  EXPECT_EQ(body["data"]["url"], "https://deploy.example:8443/…");

  std::tie(status, body) = Call(&Handler::Redeploy);
  EXPECT_EQ(body["data"]["apply_mode"], "manual");
  EXPECT_EQ(body["data"]["message"], "Restart the app (or redeploy) to apply.");

  std::tie(status, body) = Call(&Handler::SetDeployWebhook, {{"url", ""}});
  ASSERT_EQ(status, 200);
  // An empty URL removes the key altogether instead of storing a blank value; `count` tells the
  // two apart.
  EXPECT_EQ(File().count("KELDRA_DEPLOY_WEBHOOK_URL"), 0u);
}

}  // namespace
}  // namespace keldra::app::settings
