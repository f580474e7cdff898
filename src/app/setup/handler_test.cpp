/*
 * Calls the setup endpoints directly on request and response objects, with mocked account and
 * token services but a real temporary directory for the written files. The fixture builds a
 * handler whose callbacks record into the fixture, sends JSON bodies through it and parses the
 * JSON answers. The account count a test sets first decides whether the guarded endpoints answer
 * or refuse. A completion then either registers the first account, with the file written from the
 * registration's hook, or records a database switch, so the tests check the reply, the mock calls
 * and the files left on disk together.
 */
#include "app/setup/handler.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "app/config/settings.h"
#include "deploy/state/files.h"
#include "lib/env/env.h"
#include "testing/auth_mocks.h"
#include "testing/db_fixture.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::app::setup {
namespace {

using ::testing::_;
using ::testing::Return;

// The account service's first registration as it behaves when no account exists yet: the hook
// runs and its failure is the registration's.
Result<auth::users::User> MadeFirst(const Context&, std::string_view, std::string_view,
                                    const std::function<Status()>& before_commit) {
  // The hook's error leaves here before any user is returned, which is how a configuration file
  // that cannot be written comes to fail the registration.
  if (auto st = before_commit(); !st) return Fail(st.error());
  return auth::users::User{.ID = 1};
}

// Forty characters clear the 32-byte minimum in Make's check_secrets, and the two secrets differ
// so that swapping them would break the SetSecrets expectation.
const std::string kJWT(40, 'j');
const std::string kRefresh(40, 'r');

// Keys in extra replace the defaults of the same name and the rest stay: Config({{"jwt_secret",
// "short"}}) still carries the valid refresh_secret.
nlohmann::json Config(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json config = {{"jwt_secret", kJWT}, {"refresh_secret", kRefresh}};
  config.update(extra);
  return config;
}

// The default password meets the password rules, so a refused completion built on it points to its
// config.
nlohmann::json Completion(nlohmann::json config, std::string password = "Passw0rd!") {
  return {{"config", std::move(config)},
          {"admin_email", "admin@example.com"},
          {"admin_password", std::move(password)}};
}

class SetupHandlerTest : public ::testing::Test {
 protected:
  // The writer's path is inside dir_, so dir_ has to be constructed before writer_.
  SetupHandlerTest()
      : writer_(std::make_shared<ps::ConfigWriter>(dir_.Join(".env"), nullptr,
                                                   config::EnvFileLayout())) {}

  // The handler keeps a reference to users_ and callbacks that capture this, so it must not
  // outlive the fixture. The deployment is copied into its callback and is the same for every
  // request.
  Handler Make(deploy::Deployment where = {}, std::string in_force = "sqlite") {
    return Handler(
        writer_, users_,
        {.on_setup_complete = [this] { ++completed_; },
         .tokens = &tokens_,
         .on_secrets = [this](const std::string& s, const std::string&) { sealing_secret_ = s; },
         .deployment = [where] { return where; },
         .data_dir = dir_.Path(),
         .db_type_in_force = std::move(in_force),
         .addr = ":9090",
         .hints = {.raft_port = "7100", .pinned_ipv4 = "10.0.0.9"},
         .raft_defaults =
             [] {
               // A completion that turns the cluster on without naming these values gets them from
               // here; the cluster test looks for them in the written file.
               return ps::RaftDefaults{.cluster_id = "site-abc123",
                                       .node_id = "box",
                                       .bind_addr = ":7100",
                                       .data_dir = "/d/raft"};
             },
         .check_secrets = [](std::string_view jwt, std::string_view) -> Status {
           // Only the JWT secret is measured: "short" with its 5 bytes is refused, the 40 bytes of
           // kJWT pass.
           if (jwt.size() < 32) return Failf("JWT_SECRET must be at least 32 bytes");
           return Ok();
         }});
  }

  // Taking a pointer to the endpoint method lets one helper drive them all without a running
  // server or routing.
  std::pair<int, nlohmann::json> Call(Handler& h,
                                      void (Handler::*method)(http::Request&, http::Response&),
                                      const nlohmann::json& body = nullptr) {
    http::Request req;
    // A null body leaves the request body untouched, which is different from sending an empty JSON
    // object.
    if (!body.is_null()) req.body = body.dump();
    http::Response resp;
    (h.*method)(req, resp);
    // Parsing throws when the answer is not JSON, so an endpoint that writes something else fails
    // the test here.
    return {resp.status, nlohmann::json::parse(resp.body)};
  }

  // ON_CALL only sets the default answer and demands no call, so a test may call this again midway
  // to let an account appear.
  void Accounts(std::int64_t n) { ON_CALL(users_, Count(_)).WillByDefault(Return(n)); }

  // Must stay the first member: members are initialised in the order of declaration, and writer_
  // is built from this directory's path.
  testing::TempDir dir_;
  std::shared_ptr<ps::ConfigWriter> writer_;
  ::testing::NiceMock<testing::MockUserService> users_;
  ::testing::NiceMock<testing::MockTokenService> tokens_;
  // Counts the runs of on_setup_complete, so a test can tell a single run from none or several.
  int completed_ = 0;
  std::string sealing_secret_;
};

TEST_F(SetupHandlerTest, StatusShowsHintsOnlyWhileSetupIsNeeded) {
  Accounts(0);
  Handler h = Make({.in_container = true});
  auto [status, body] = Call(h, &Handler::Status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["data"]["setup_needed"], true);
  EXPECT_EQ(body["data"]["running_in_docker"], true);
  EXPECT_EQ(body["data"]["machine_hints"]["suggested_raft_port"], "7100");
  EXPECT_EQ(body["data"]["machine_hints"]["suggested_ipv4"], "10.0.0.9");

  // The handler is kept while the count changes, so this also shows that Status asks for the
  // number of accounts on each request instead of remembering it. The hint's key stays in the
  // answer with an empty value.
  Accounts(1);
  std::tie(status, body) = Call(h, &Handler::Status);
  EXPECT_EQ(body["data"]["setup_needed"], false);
  EXPECT_EQ(body["data"]["machine_hints"]["suggested_raft_port"], "");
}

TEST_F(SetupHandlerTest, EveryGuardedEndpointRefusesOnceAnAccountExists) {
  Accounts(1);
  Handler h = Make();
  // Every method gets the same valid completion, so the refusal can only come from the account
  // count and not from the body.
  for (auto method :
       {&Handler::GetConfig, &Handler::PreviewEnv, &Handler::CompleteSetup, &Handler::TestDB}) {
    auto [status, body] = Call(h, method, Completion(Config()));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body["code"], "setup_already_completed");
    EXPECT_EQ(body["error"], "Setup has already been completed");
  }
  // One of the calls above was a full completion, which would have left this file had it got past
  // the guard.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(".env")));
}

TEST_F(SetupHandlerTest, ConfigNeverShowsSecrets) {
  Accounts(0);
  // The DSN is quoted because it contains a blank. The webhook address carries its token in the
  // query, so the whole address counts as a secret, while the host name is an ordinary value that
  // may be shown.
  dir_.WriteFile(".env",
                 "JWT_SECRET=j\nREFRESH_SECRET=r\nPROMETHEUS_TOKEN=p\nDB_TYPE=Postgres\n"
                 "DB_DSN='host=h password=x'\nKELDRA_DEPLOY_WEBHOOK_URL=https://d/x?token=t\n"
                 "KELDRA_HOSTNAME=box\n");
  Handler h = Make();
  auto [status, body] = Call(h, &Handler::GetConfig);
  ASSERT_EQ(status, 200);
  // Looking up an absent key in a const JSON object is not allowed, so each key read below has to
  // be in the answer, even db_password, which the file above does not set.
  const auto& c = body["data"]["config"];
  for (const char* key : {"jwt_secret", "refresh_secret", "prometheus_token", "db_dsn",
                          "deploy_webhook_url", "db_password"}) {
    EXPECT_EQ(c[key], "") << key;
  }
  EXPECT_EQ(c["keldra_hostname"], "box");
  // The file sets neither this nor the release channel, so defaults are answered; the address is
  // the layout's ":8080", not the ":9090" the handler was given as its own.
  EXPECT_EQ(c["addr"], ":8080");
  EXPECT_EQ(c["release_channel"], "stable");
}

TEST_F(SetupHandlerTest, BadCompletionsAreRefusedAndWriteNothing) {
  Accounts(0);
  Handler h = Make();
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string error;
  };
  // Each body breaks a rule and is valid otherwise, so the expected text shows which check refused
  // it. The host name with a line break would otherwise add a second entry, ADDR, to the file. The
  // last password is 73 bytes long, one more than the 72 that bcrypt takes in.
  const std::vector<Case> cases = {
      {"7-character password", Completion(Config(), "Passw0r"), "Invalid request data"},
      {"no e-mail address",
       {{"config", Config()}, {"admin_password", "Passw0rd!"}},
       "Invalid request data"},
      {"no config",
       {{"admin_email", "a@b.co"}, {"admin_password", "Passw0rd!"}},
       "Config is required"},
      {"no token secret", Completion({{"refresh_secret", kRefresh}}), "JWT_SECRET is required"},
      {"short secret", Completion(Config({{"jwt_secret", "short"}})),
       "JWT_SECRET must be at least 32 bytes"},
      {"line break in a value", Completion(Config({{"keldra_hostname", "a\nADDR=:1"}})),
       "KELDRA_HOSTNAME must not contain line breaks or NUL characters"},
      {"config of the wrong type", Completion(Config({{"addr", 8080}})), "Invalid request data"},
      {"malformed e-mail address",
       {{"config", Config()}, {"admin_email", "not-an-address"}, {"admin_password", "Passw0rd!"}},
       "Invalid request data"},
      {"password without a digit", Completion(Config(), "Password!"),
       std::string(auth::users::kErrWeakPassword.Message())},
      {"password longer than bcrypt stores", Completion(Config(), std::string(72, 'a') + "1"),
       std::string(auth::users::kErrPasswordNotStorable.Message())},
  };
  // The expectations come before the loop because gMock needs them set before the mocks are
  // called; they then cover all cases together.
  EXPECT_CALL(users_, Register).Times(0);
  EXPECT_CALL(users_, RegisterFirst).Times(0);
  EXPECT_CALL(tokens_, SetSecrets).Times(0);
  for (const Case& c : cases) {
    auto [status, body] = Call(h, &Handler::CompleteSetup, c.body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(body["code"], "validation_error") << c.name;
    EXPECT_EQ(body["error"], c.error) << c.name;
  }
  // Checked once after the loop: a file written by any of the cases would still be there.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(".env")));
  EXPECT_EQ(completed_, 0);
}

TEST_F(SetupHandlerTest, CompletionWritesTheFileSetsTheSecretsAndMakesTheAdministrator) {
  Accounts(0);
  Handler h = Make();
  EXPECT_CALL(tokens_, SetSecrets(kJWT, kRefresh));
  // MadeFirst stands in instead of a fixed return value because the file is written by the hook
  // passed as the fourth argument; a mock that ignored the hook would leave no file to check
  // below.
  EXPECT_CALL(users_, RegisterFirst(_, "admin@example.com", "Passw0rd!", _)).WillOnce(MadeFirst);
  auto [status, body] =
      Call(h, &Handler::CompleteSetup, Completion(Config({{"keldra_hostname", "box"}})));
  ASSERT_EQ(status, 200) << body;
  // The server runs on sqlite and the config asks for no other database, so there is no switch:
  // nothing is pending and db_mode is left out altogether.
  EXPECT_EQ(body["data"]["restart_pending"], false);
  EXPECT_FALSE(body["data"].contains("db_mode"));
  EXPECT_EQ(body["data"]["message"],
            "Setup completed. Tokens are signed with the new secrets immediately; no restart is "
            "required for login.");
  EXPECT_EQ(completed_, 1);
  EXPECT_EQ(sealing_secret_, kJWT);  // sealed settings can be saved at once, too
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join(".env").c_str(), &st), 0);
  // The file holds the signing secrets, so only its owner may read or write it. The mask drops the
  // file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is read back through the env parser, so the test does not depend on the order,
  // quoting or comments the writer chooses.
  auto entries = env::ParseEnvFile(testing::ReadFile(dir_.Join(".env")), ".env");
  ASSERT_TRUE(entries);
  EXPECT_THAT(*entries,
              ::testing::Contains(std::pair<std::string, std::string>("JWT_SECRET", kJWT)));
  EXPECT_THAT(*entries,
              ::testing::Contains(std::pair<std::string, std::string>("KELDRA_HOSTNAME", "box")));
}

TEST_F(SetupHandlerTest, ACompletionThatTurnsTheClusterOnFillsItsIdentity) {
  Accounts(0);
  Handler h = Make();
  EXPECT_CALL(users_, RegisterFirst).WillOnce(MadeFirst);
  // Cluster id, node id, bind address and bridge mode are left out on purpose, for the handler to
  // fill in. The seed list starts with a blank entry and has spare blanks around its one address.
  auto [status, body] = Call(h, &Handler::CompleteSetup,
                             Completion(Config({{"raft_enabled", "true"},
                                                {"raft_bootstrap", "true"},
                                                {"raft_advertise_addr", "10.0.0.5:7100"},
                                                {"raft_bridge_enabled", "true"},
                                                {"raft_bridge_remote_seeds", " , https://hub "}})));
  ASSERT_EQ(status, 200) << body;
  auto entries = env::ParseEnvFile(testing::ReadFile(dir_.Join(".env")), ".env");
  ASSERT_TRUE(entries);
  // Looking up a missing name in this map gives an empty string, so a setting that was not written
  // shows up as a failed comparison.
  std::map<std::string, std::string> file(entries->begin(), entries->end());
  EXPECT_EQ(file["RAFT_CLUSTER_ID"], "site-abc123");
  EXPECT_EQ(file["RAFT_NODE_ID"], "box");
  EXPECT_EQ(file["RAFT_BIND_ADDR"], ":7100");
  EXPECT_EQ(file["RAFT_BOOTSTRAP"], "true");
  EXPECT_EQ(file["RAFT_ADVERTISE_PUBLIC_URL"], "http://10.0.0.5:9090");
  EXPECT_EQ(file["RAFT_BRIDGE_MODE"], "push");
}

// The account is made first and the file only with it: a completion that loses the race for
// the first account, or whose address is taken, writes nothing and changes no secret; a file
// that cannot be written fails the account with it.
TEST_F(SetupHandlerTest, ARefusedAccountWritesNothing) {
  Accounts(0);
  Handler h = Make();
  struct Case {
    const char* name;
    Error refusal;
    int status;
    const char* code;
  };
  // The same completion is sent each time; only the reason the account service gives differs, and
  // it alone selects status and code.
  const Case cases[] = {
      {"another completion made the first account", Error(auth::users::kErrRegistrationDisabled),
       403, "setup_already_completed"},
      {"address taken", Error(auth::users::kErrEmailAlreadyExists), 409, "email_already_exists"},
  };
  EXPECT_CALL(tokens_, SetSecrets).Times(0);
  for (const Case& c : cases) {
    // Each round adds a new expectation, and gMock tries the newest first, so the used-up one of
    // the round before is not called again. The refusal is returned without running the hook,
    // hence without writing the file.
    EXPECT_CALL(users_, RegisterFirst).WillOnce(Return(Fail(c.refusal)));
    auto [status, body] = Call(h, &Handler::CompleteSetup, Completion(Config()));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(body["code"], c.code) << c.name;
  }

  // The file's place is a directory: it cannot be written, so the account is not made.
  std::filesystem::create_directory(dir_.Join(".env"));
  // Here the account service would accept: the error arises in the hook, and MadeFirst passes it
  // back as the registration's failure.
  EXPECT_CALL(users_, RegisterFirst).WillOnce(MadeFirst);
  auto [status, body] = Call(h, &Handler::CompleteSetup, Completion(Config()));
  EXPECT_EQ(status, 500) << body;
  EXPECT_EQ(body["code"], "config_write_error");
  // The directory is still in place, so the failed write did not replace it with a file.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join(".env")));
  EXPECT_EQ(completed_, 0);
  EXPECT_EQ(sealing_secret_, "");
}

TEST_F(SetupHandlerTest, ASwitchToAManagedDatabaseIsHandedToTheController) {
  Accounts(0);
  Handler h = Make({.in_container = true});
  // The switch from sqlite to postgres is answered without registering an account, so the account
  // count stays at zero and the second completion below gets past the guard.
  EXPECT_CALL(users_, RegisterFirst).Times(0);
  const auto body = Completion(Config({{"db_type", "postgres"}, {"db_managed", true}}));
  auto [status, answer] = Call(h, &Handler::CompleteSetup, body);
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["data"]["restart_pending"], true);
  EXPECT_EQ(answer["data"]["db_mode"], "postgres-managed");
  auto desired = nlohmann::json::parse(testing::ReadFile(dir_.Join(deploy::kDesiredStateFile)));
  EXPECT_EQ(desired["generation"], 1);
  const std::string password = desired["db"]["password"];
  // The body names no password, so this one was generated by the completion.
  EXPECT_EQ(password.size(), 48u);

  // A second completion keeps the password of the database that already runs.
  std::tie(status, answer) = Call(h, &Handler::CompleteSetup, body);
  // Read again because desired is a parsed copy. The same body still counts as a new request,
  // raising the generation from 1 to 2, while the password must not change, or it would no longer
  // open the existing database.
  desired = nlohmann::json::parse(testing::ReadFile(dir_.Join(deploy::kDesiredStateFile)));
  EXPECT_EQ(desired["generation"], 2);
  EXPECT_EQ(desired["db"]["password"], password);
}

// A managed database name the stack file would have to carry unchecked is refused before the
// .env file or the desired state changes.
TEST_F(SetupHandlerTest, AManagedDatabaseWithABadNameIsRefusedBeforeAnythingIsWritten) {
  Accounts(0);
  Handler h = Make({.in_container = true});
  EXPECT_CALL(users_, Register).Times(0);
  // The state before the call is recorded and compared afterwards, so the check holds whether or
  // not the file exists at the start.
  const bool had_env = std::filesystem::exists(dir_.Join(".env"));
  const std::string before = had_env ? testing::ReadFile(dir_.Join(".env")) : "";
  auto [status, answer] = Call(
      h, &Handler::CompleteSetup,
      Completion(Config({{"db_type", "postgres"}, {"db_managed", true}, {"db_name", "k; drop"}})));
  EXPECT_EQ(status, 400) << answer;
  EXPECT_EQ(answer["code"], "validation_error");
  EXPECT_EQ(std::filesystem::exists(dir_.Join(".env")), had_env);
  if (had_env) {
    EXPECT_EQ(testing::ReadFile(dir_.Join(".env")), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(deploy::kDesiredStateFile)));
}

TEST_F(SetupHandlerTest, DatabaseTestNeedsAHostAndReportsFailuresInside200) {
  Accounts(0);
  Handler h = Make();
  auto [status, body] = Call(h, &Handler::TestDB, nlohmann::json::object());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "a host or full DSN is required");
  // The port is a number where a string is expected. No host is given either, so this message
  // shows that the types are checked before the host is asked for.
  std::tie(status, body) = Call(h, &Handler::TestDB, {{"db_port", 5432}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "Invalid request data");
  // The request itself is valid, so a failed connection is a result and not an HTTP error. The
  // timeout of 2 seconds bounds the wait.
  std::tie(status, body) =
      Call(h, &Handler::TestDB, {{"db_dsn", "host=127.0.0.1 port=1 connect_timeout=2"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["data"]["ok"], false);
  EXPECT_FALSE(body["data"]["error"].get<std::string>().empty());
}

// Anyone may ask before set-up: the answer says whether a database turned the login down or none
// was reached, never how a port answered or what it sent.
TEST_F(SetupHandlerTest, DatabaseTestAnswersCoarsely) {
  Accounts(0);
  Handler h = Make();
  // This port accepts connections but speaks HTTP, not the PostgreSQL protocol.
  keldra::testing::LoopbackServer web(
      [](http::Request&, http::Response& resp) { resp.SetText(200, "internal wiki page"); });
  auto error = [&](const std::string& dsn) {
    auto [status, body] = Call(h, &Handler::TestDB, {{"db_dsn", dsn}});
    EXPECT_EQ(status, 200) << dsn;
    EXPECT_EQ(body["data"]["ok"], false) << dsn;
    // A missing error text becomes an empty string and so fails the comparisons below instead of
    // throwing.
    return body["data"].value("error", "");
  };
  const std::string closed =
      error("host=127.0.0.1 port=" + std::to_string(keldra::testing::FreePort()) +
            " sslmode=disable connect_timeout=2");
  const std::string http = error("host=127.0.0.1 port=" + std::to_string(web.Port()) +
                                 " sslmode=disable connect_timeout=2");
  EXPECT_EQ(closed, "could not reach a PostgreSQL server at that address and port");
  EXPECT_EQ(http, closed) << "a web server looks like a closed port";
  // The port is not a number, so the settings are refused as such, with a text of their own.
  EXPECT_EQ(error("host=127.0.0.1 port=x"), "the connection settings are not valid");

  const std::string pg = keldra::testing::TestPostgresDSN();
  // Without a test database the login case is skipped and the test ends as passed.
  if (pg.empty()) return;
  // The wrong user and password are appended to the DSN, which relies on its key=value form and on
  // later settings overriding earlier ones.
  EXPECT_EQ(error(pg + " password=certainly-wrong user=no_such_role_here"),
            "the database server turned the login down: check the user, password and database "
            "name");
}

}  // namespace
}  // namespace keldra::app::setup
