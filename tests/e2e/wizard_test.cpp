// A fresh server with no secrets in its environment is set up through the API, and every
// settings route changes its line of the .env file that the wizard wrote.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>

#include "client.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "lib/env/env.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using e2e::Reply;

// Takes a server from its unconfigured state through set-up over HTTP, then checks what it
// answers, what it writes to .env and what a restart picks up. The Complete helper does the set-up
// in most tests, and a login follows it because the settings routes need an administrator. The
// .env file in dir_ links the steps: requests change it, EnvFile reads it back, and a Stop and
// Start in the same directory shows what was kept. These credentials equal the defaults of
// Complete and must change together with them.
constexpr const char* kWizardAdmin = R"({"email":"admin@example.com","password":"adminpass1"})";

class WizardTest : public e2e::ServerFixture {
 protected:
  // Replaces the inherited SetUp without calling it. No signing secret is given, which is what
  // leaves the server waiting for set-up; TLS is off so that plain HTTP is enough. A test that
  // needs more adds to env_ before Start.
  void SetUp() override { env_ = {{"KELDRA_TLS", "off"}}; }

  // Parses the file anew on each call, so a check sees the latest write. A file that does not
  // parse records a failure and gives an empty map; a missing key then reads as an empty string
  // through operator[] and fails the caller's comparison.
  std::map<std::string, std::string> EnvFile() {
    auto entries = env::ParseEnvFile(testing::ReadFile(dir_.Join(".env")), ".env");
    EXPECT_TRUE(entries) << entries.error().Message();
    std::map<std::string, std::string> out;
    if (entries) {
      // If a key stands in the file twice, the later line wins.
      for (auto& [k, v] : *entries) out[k] = v;
    }
    return out;
  }

  // The wizard's path: read the proposed settings, add new token secrets, complete.
  Reply Complete(Browser& browser, const std::string& password = "adminpass1",
                 nlohmann::json changes = nlohmann::json::object(),
                 const std::string& email = "admin@example.com") {
    // Starting from the server's own proposal keeps the request complete, so a test names only the
    // values it cares about.
    Reply config = browser.Get("/api/v1/setup/config");
    EXPECT_EQ(config.status, 200) << config.body;
    nlohmann::json values = Body(config)["data"]["config"];
    values["jwt_secret"] = "wizard-access-secret-0123456789abcdef";
    values["refresh_secret"] = "wizard-refresh-secret-0123456789abcdef";
    // Merged after the two secrets so that a test can replace them too: {"jwt_secret": "aaa…"}
    // overrides the good value set above.
    values.update(changes);
    nlohmann::json body = {
        {"config", values}, {"admin_email", email}, {"admin_password", password}};
    // The reply goes back unchecked because some callers expect a refusal.
    return browser.Post("/api/v1/setup/complete", body.dump());
  }
};

// The order carries the test: refusals come first, while no .env exists and set-up is still open,
// then the one completion that succeeds, then the closed routes, and last a restart.
TEST_F(WizardTest, AFreshServerIsSetUpThroughTheAPIWithoutARestart) {
  Start();
  Browser browser(port_);
  Reply r = browser.Get("/api/v1/setup/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["setup_needed"], true);
  EXPECT_EQ(Body(r)["data"]["machine_hints"]["suggested_raft_port"], "7000");

  // An unreachable database is reported inside the answer, not as a hang.
  r = browser.Post("/api/v1/setup/db/test", R"({"db_host":"127.0.0.1","db_port":")" +
                                                std::to_string(testing::FreePort()) + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["ok"], false);

  // This password has digits, unlike the first case below, but is only seven characters long.
  r = Complete(browser, "short12");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "Invalid request data");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(".env")));

  // A refused completion writes nothing and puts none of its secrets in force: a registration
  // still finds the server without signing secrets.
  struct Refused {
    const char* name;
    std::string password;
    nlohmann::json changes;
    // Rows may leave the address out; only the malformed one names its own.
    std::string email = "admin@example.com";
  };
  // Each row spoils one value and leaves the others as in the completion that succeeds, so a 400
  // has one cause. The repeated secret is 40 characters long, more than the 37 of the accepted
  // access secret, so its length is not what is refused.
  const Refused refused[] = {
      {"password without a digit", "adminpassword", nlohmann::json::object()},
      {"malformed e-mail address", "adminpass1", nlohmann::json::object(), "admin.example.com"},
      {"secret of one repeated character", "adminpass1", {{"jwt_secret", std::string(40, 'a')}}},
  };
  for (const Refused& c : refused) {
    r = Complete(browser, c.password, c.changes, c.email);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_FALSE(std::filesystem::exists(dir_.Join(".env"))) << c.name;
  }
  r = browser.Post("/api/v1/auth/register", kWizardAdmin);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Body(r)["code"], "auth_not_configured") << r.body;
  EXPECT_EQ(server_->ErrSoFar().find("Setup completed"), std::string::npos);

  // The defaults succeed on the same running server, which shows that the refusals above did not
  // close set-up.
  r = Complete(browser);
  ASSERT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
  EXPECT_EQ(Body(r)["data"]["restart_pending"], false);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join(".env").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner alone, since the file holds the signing secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = testing::ReadFile(dir_.Join(".env"));
  EXPECT_TRUE(file.starts_with("# Server Configuration\nADDR=")) << file;
  EXPECT_NE(file.find("\n\n# Authentication Configuration\nJWT_SECRET="), std::string::npos);

  // Signed in at once with the secrets the wizard chose.
  Browser admin(port_);
  r = admin.Post("/api/v1/auth/login", kWizardAdmin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["user"]["role"], "ADMIN");
  EXPECT_EQ(admin.Get("/api/v1/users/me").status, 200);

  // Closed for good, but the status.
  EXPECT_EQ(Body(browser.Get("/api/v1/setup/status"))["data"]["setup_needed"], false);
  for (auto [method, path] :
       {std::pair{"GET", "/api/v1/setup/config"}, std::pair{"POST", "/api/v1/setup/complete"},
        std::pair{"POST", "/api/v1/setup/preview-env"},
        std::pair{"POST", "/api/v1/setup/db/test"}}) {
    // The body is an empty object each time, so the code checked below shows that the closed
    // wizard refused it, not a check of the input.
    r = browser.Do(method, path, "{}");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(Body(r)["code"], "setup_already_completed") << path;
  }

  // The next start reads the secrets from the file.
  Stop();
  // The environment still has no secrets, so the login below can work only with those kept in .env
  // and the account kept in the database.
  Start();
  Browser again(port_);
  r = again.Post("/api/v1/auth/login", kWizardAdmin);
  EXPECT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
}

// Before set-up there is no secret to seal the authority's key under; the completion puts one
// in force, and HTTPS answers within seconds of it rather than at the next certificate pass, half
// a minute later.
TEST_F(WizardTest, HttpsAnswersWithinSecondsOfSetUp) {
  // Turns TLS on in place of the "off" from SetUp.
  Start({{"KELDRA_TLS", "on"}});
  ASSERT_TRUE(
      server_->WaitForOutput("HTTPS on the same port follows once this server is set up", 10s))
      << server_->ErrSoFar();
  auto before = e2e::Conn::Dial(port_);
  ASSERT_NE(before, nullptr);
  // The port already accepts connections for plain HTTP, so dialling works and only the handshake
  // fails.
  EXPECT_FALSE(before->StartTls()) << "no certificate before set-up";

  Browser browser(port_);
  Reply r = Complete(browser);
  ASSERT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
  // The limit stays below the half minute between certificate passes, so waiting for the next
  // regular pass would not do.
  EXPECT_TRUE(server_->WaitForOutput("HTTPS is ready: open https://", 15s)) << server_->ErrSoFar();
  // The authority's certificate is fetched over plain HTTP and without a login, as a client must
  // have it before it can verify HTTPS.
  Reply ca = browser.Get("/api/v1/tls/ca");
  ASSERT_EQ(ca.status, 200) << ca.body;
  // A new connection is needed because the first one was used up by the failed handshake.
  auto conn = e2e::Conn::Dial(port_);
  ASSERT_NE(conn, nullptr);
  e2e::TlsOptions verified;
  verified.ca_pem = ca.body;
  // The certificate must also name the address dialled, not merely be signed by the authority.
  verified.verify_ip = "127.0.0.1";
  std::string why;
  EXPECT_TRUE(conn->StartTls(verified, &why)) << why;
}

TEST_F(WizardTest, EverySettingsRouteChangesItsLine) {
  Start();
  Browser browser(port_);
  // Inside a container (a build machine may be one) the ports go to the deployment controller.
  const bool in_container =
      Body(browser.Get("/api/v1/setup/status"))["data"]["running_in_docker"] == true;
  ASSERT_EQ(Complete(browser).status, 200);
  Browser admin(port_);
  ASSERT_EQ(admin.Post("/api/v1/auth/login", kWizardAdmin).status, 200);

  // Serves two tables. In the first, key and value are a line of .env; in the refusals further
  // down they are the error code and message of the reply.
  struct Case {
    const char* path;
    const char* body;
    const char* key;
    const char* value;
  };
  // Some inputs are deliberately untidy: " Debug " must be stored as "debug" and "BETA" as "beta".
  // The two server rows send different fields to one route, so the checks after the loop can show
  // that the second did not undo the first.
  const Case cases[] = {
      {"/api/v1/settings/server", R"({"gin_mode":" Debug ","hostname":"edge 1"})", "GIN_MODE",
       "debug"},
      {"/api/v1/settings/server", R"({"debug":true,"ipv4":"10.0.0.7"})", "KELDRA_IPV4", "10.0.0.7"},
      {"/api/v1/settings/prometheus", R"({"enabled":true,"auth":true,"token":"scrape-me"})",
       "PROMETHEUS_TOKEN", "scrape-me"},
      {"/api/v1/settings/auto-update", R"({"enabled":true})", "AUTO_UPDATE", "true"},
      {"/api/v1/settings/release-channel", R"({"channel":"BETA"})", "KELDRA_RELEASE_CHANNEL",
       "beta"},
      {"/api/v1/settings/deploy-webhook", R"({"url":"https://deploy.example/hook?token=t"})",
       "KELDRA_DEPLOY_WEBHOOK_URL", "https://deploy.example/hook?token=t"},
  };
  for (const Case& c : cases) {
    Reply r = admin.Post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(EnvFile()[c.key], c.value) << c.path;
  }
  Reply ports = admin.Post("/api/v1/settings/ports", R"({"http_port":"9090","raft_port":"7001"})");
  ASSERT_EQ(ports.status, 200) << ports.body;
  // The controller takes the ports from desired-state.json, so in a container that file is checked
  // instead of .env.
  if (in_container) {
    EXPECT_EQ(Body(ports)["data"]["apply_mode"], "controller");
    auto desired = nlohmann::json::parse(testing::ReadFile(dir_.Join("desired-state.json")));
    EXPECT_EQ(desired["http_port"], "9090");
    EXPECT_EQ(desired["raft_port"], "7001");
  } else {
    EXPECT_EQ(Body(ports)["data"]["restart_required"], true);
    // A bare port becomes a listen address without a host: "9090" is stored as ":9090".
    EXPECT_EQ(EnvFile()["ADDR"], ":9090");
    EXPECT_EQ(EnvFile()["RAFT_BIND_ADDR"], ":7001");
  }

  auto file = EnvFile();
  EXPECT_EQ(file["KELDRA_HOSTNAME"], "edge 1");
  EXPECT_EQ(file["DEBUG"], "true");
  EXPECT_EQ(file["GIN_MODE"], "debug") << "a later change keeps the earlier ones";
  EXPECT_EQ(file["JWT_SECRET"], "wizard-access-secret-0123456789abcdef");

  Reply r = admin.Get("/api/v1/settings/config");
  ASSERT_EQ(r.status, 200);
  // Outside a container the new address is reported at once, although the server still listens on
  // the old port until it restarts.
  EXPECT_EQ(Body(r)["data"]["addr"], in_container ? file["ADDR"] : ":9090");
  EXPECT_EQ(Body(r)["data"]["prometheus_token_set"], true);
  // The token set in the loop shows up only as the flag above, never as text.
  EXPECT_EQ(r.body.find("scrape-me"), std::string::npos);
  r = admin.Get("/api/v1/settings/deploy-webhook");
  // Only scheme and host are shown; the path and the query with its token are cut off.
  EXPECT_EQ(Body(r)["data"]["url"], "https://deploy.example/…");
  r = admin.Post("/api/v1/settings/redeploy", "");
  EXPECT_EQ(Body(r)["data"]["apply_mode"], in_container ? "controller" : "manual");
  // This route takes "Host" and "Port", where the wizard's test takes "db_host" and "db_port".
  r = admin.Post("/api/v1/settings/db/test",
                 R"({"Host":"127.0.0.1","Port":")" + std::to_string(testing::FreePort()) + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["data"]["ok"], false);

  // Bad input changes nothing.
  const std::string before = testing::ReadFile(dir_.Join(".env"));
  // The ports 0 and 65536 lie just outside the range on either side. In the hostname row the raw
  // string keeps \n as a JSON escape, which the server decodes to a real line break; written out,
  // it would start a second JWT_SECRET line.
  const Case refusals[] = {
      {"/api/v1/settings/ports", R"({"http_port":"0"})", "validation_error",
       "ports must be 1-65535"},
      {"/api/v1/settings/ports", R"({"http_port":"65536"})", "validation_error",
       "ports must be 1-65535"},
      {"/api/v1/settings/ports", R"({"http_port":"abc"})", "validation_error",
       "ports must be 1-65535"},
      {"/api/v1/settings/db/switch", R"({"db_type":"sqlite"})", "ack_required",
       "acknowledge_data_loss must be true — metric history is not migrated"},
      {"/api/v1/settings/server", R"({"hostname":"a\nJWT_SECRET=x"})", "validation_error",
       "KELDRA_HOSTNAME must not contain line breaks or NUL characters"},
      {"/api/v1/settings/deploy-webhook", R"({"url":"file:///etc/passwd"})", "validation_error",
       "invalid webhook URL — expected the full http(s) deploy URL from the orchestrator"},
  };
  for (const Case& c : refusals) {
    r = admin.Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(Body(r)["code"], c.key) << r.body;
    EXPECT_EQ(Body(r)["error"], c.value) << r.body;
  }
  // Comparing the whole text once covers every refusal above, including comments and the order of
  // lines.
  EXPECT_EQ(testing::ReadFile(dir_.Join(".env")), before);

  // Only administrators reach the settings.
  EXPECT_EQ(Browser(port_).Get("/api/v1/settings/config").status, 401);
}

// Set up on the default database, switch, restart, and sign in with the old account against the
// new database. It needs a PostgreSQL server whose user may create databases, and is skipped
// without one.
TEST_F(WizardTest, ADatabaseSwitchToPostgreSQLCarriesTheAccounts) {
  const std::string dsn = testing::TestPostgresDSN();
  if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  std::map<std::string, std::string> parts;
  for (const std::string& item : strings::SplitList(dsn, " ")) {
    auto eq = item.find('=');
    if (eq != std::string::npos) parts[item.substr(0, eq)] = item.substr(eq + 1);
  }
  std::random_device rd;
  // Process id and random number keep test runs that share one PostgreSQL server out of each
  // other's databases.
  const std::string database =
      "e2e_switch_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
  {
    // The inner block closes this connection before the server under test starts.
    auto pg = db::Database::OpenPostgres(dsn, {});
    ASSERT_TRUE(pg) << pg.error().Message();
    ASSERT_TRUE((*pg)->Exec("CREATE DATABASE " + database));
  }

  // No deployment controller runs here, even when the tests do in a container: the switch is
  // written to .env and taken up by the next start.
  env_["KELDRA_MANAGED_EXTERNALLY"] = "true";
  Start();
  Browser browser(port_);
  ASSERT_EQ(Complete(browser).status, 200);
  Browser admin(port_);
  ASSERT_EQ(admin.Post("/api/v1/auth/login", kWizardAdmin).status, 200);
  nlohmann::json body = {
      {"db_type", "postgres"},    {"db_host", parts["host"]},         {"db_port", parts["port"]},
      {"db_user", parts["user"]}, {"db_password", parts["password"]}, {"db_name", database},
      {"db_sslmode", "disable"},  {"acknowledge_data_loss", true}};
  Reply r = admin.Post("/api/v1/settings/db/switch", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["db_mode"], "postgres-external");
  EXPECT_EQ(Body(r)["data"]["restart_required"], true);
  EXPECT_EQ(EnvFile()["DB_TYPE"], "postgres");
  // The accounts wait in this dump until the next start imports them.
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("db-migrate.dump")));

  Stop();
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("stats.db"))) << "the old database is kept";
  Start();
  // Waiting for the import also keeps the login below from running before the accounts are there.
  EXPECT_TRUE(server_->WaitForOutput(
      "db switch: imported users + configuration into the new database (metrics start fresh)", 5s))
      << server_->ErrSoFar();
  Browser again(port_);
  r = again.Post("/api/v1/auth/login", kWizardAdmin);
  EXPECT_EQ(r.status, 200) << r.body << server_->ErrSoFar();
  EXPECT_EQ(Body(r)["data"]["user"]["role"], "ADMIN");
  // PostgreSQL refuses to drop a database that still has connections, so the server must be
  // stopped first.
  Stop();

  auto pg = db::Database::OpenPostgres(dsn, {});
  // The result is ignored because a failed clean-up says nothing about the switch.
  if (pg) (void)(*pg)->Exec("DROP DATABASE IF EXISTS " + database);
}

// Before the first account anyone may have the server dial an address: the database test and
// the cluster join share a client's small budget with the reachability check, and say no more
// of an address than whether the thing asked for answered.
TEST_F(WizardTest, ProbesBeforeSetUpAreLimitedPerClientAndAnswerAlike) {
  Start();
  Browser browser(port_);
  auto db_test = [&](int port) {
    return browser.Post("/api/v1/setup/db/test", R"({"db_host":"127.0.0.1","db_port":")" +
                                                     std::to_string(port) +
                                                     R"(","db_sslmode":"disable"})");
  };
  Reply closed = db_test(testing::FreePort());
  // The server's own port stands in for a service that answers but is not PostgreSQL.
  Reply web = db_test(port_);
  ASSERT_EQ(closed.status, 200) << closed.body;
  ASSERT_EQ(web.status, 200) << web.body;
  EXPECT_EQ(Body(web)["data"], Body(closed)["data"]) << "a web server looks like a closed port";
  Reply join = browser.Post(
      "/api/v1/setup/join-raft-cluster",
      R"({"peer_url":"http://127.0.0.1:)" + std::to_string(port_) + R"(","token":"t"})");
  // The join is pointed at this same server, which cannot take it in; the caller learns that it
  // failed but not why.
  EXPECT_EQ(join.status, 502) << join.body;
  EXPECT_FALSE(Body(join).contains("detail")) << join.body;

  int refused = 0;
  // Three probes have already been spent above, so these make 23. At least five refusals means
  // that no more than 18 got through.
  for (int i = 0; i < 20; ++i) refused += db_test(testing::FreePort()).status == 429;
  EXPECT_GE(refused, 5);
  int reach_refused = 0;
  // Sent right after the loop has drained the budget. A separate budget would let these three
  // pass, while asking for only one refusal leaves room for some refill.
  for (int i = 0; i < 3; ++i) {
    reach_refused +=
        browser.Post("/api/v1/setup/check-reachable", R"({"addr":"127.0.0.1:1"})").status == 429;
  }
  EXPECT_GE(reach_refused, 1) << "one budget for the three";
}

}  // namespace
}  // namespace keldra
