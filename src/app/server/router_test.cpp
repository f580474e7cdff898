/*
 * Drives the server's router as a whole: a fixture supplies a container, a configuration and a
 * small dashboard, a test builds a router from them, and requests are judged by status, headers
 * and body. Settings are read while the router or the container is built, so tests change them
 * first. A router refers to its container, so it has to be gone before the container is replaced.
 * Some tests plug small modules into the container to follow routes, tasks, settings and commands
 * from a module entry to the server; the last two call the path helpers without a router.
 */
#include "app/server/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <iostream>
#include <map>

#include "api/httputil/respond.h"
#include "api/middleware/guards.h"
#include "app/clusternode/controller.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/replicator.h"
#include "docs/docs.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "module/entry.h"
#include "platform/settings/row.h"
#include "testing/container_config.h"
#include "testing/http_request.h"
#include "testing/router_fixture.h"
#include "testing/solo_leader.h"

namespace keldra::app::server {
namespace {

// The three bodies differ, so the body alone tells which file was served.
constexpr std::string_view kIndex = "<!doctype html><div id=\"root\"></div>";
constexpr std::string_view kScript = "console.log(1)";
constexpr std::string_view kRobots = "User-agent: *\n";

// The three files cover the three ways the dashboard is served: the shell, a hashed file under
// assets/ with its own route, and a root file found by the no-route handler.
class RouterTest : public testing::RouterFixture {
 protected:
  RouterTest() {
    files_.Add("index.html", kIndex);
    files_.Add("assets/index-1a2b3c4d.js", kScript);
    files_.Add("robots.txt", kRobots);
  }

  // Sends one request. remote_ip is the direct peer's address; the client address that handlers
  // see may differ when that peer is a trusted proxy.
  static http::Response Serve(const http::Router& router, std::string method,
                              std::string_view target, std::string remote_ip = "192.0.2.1",
                              http::Headers headers = {}) {
    http::Request req = testing::RouterRequest(std::move(method), target);
    req.remote_ip = std::move(remote_ip);
    // Replaces the headers as a whole, so any that RouterRequest had set are dropped.
    req.headers = std::move(headers);
    return ServeRequest(router, std::move(req));
  }
};

// Past the route table, /api/ paths get the JSON 404, GET and HEAD try a root file, and the rest
// get the shell unless they lie under /assets/ or end in an asset extension. "/app/v1.2" ends in
// ".2", which is not listed, so it gets the shell; "/logo.PNG" is lower-cased to ".png" and gives
// 404. POST /robots.txt skips the file lookup, and its ".txt" then makes it a 404.
TEST_F(RouterTest, EveryPathFindsItsAnswer) {
  const std::string json_404 = R"({"error":"API endpoint not found"})";
  const std::string index(kIndex);
  // Written out again because the router's constant is private to router.cpp; a change there has
  // to be repeated here.
  const std::string immutable = "public, max-age=31536000, immutable";
  // An empty content_type skips that check. An empty body, cache_control or location is compared,
  // and so demands that there is none.
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;  // "-" when the body is not checked
    std::string content_type;
    std::string cache_control;
    std::string location = "";
  } cases[] = {
      // API paths never fall through to the dashboard, whatever the method.
      {"GET", "/api/v1/nothing", 404, json_404, "application/json; charset=utf-8", "no-store"},
      {"DELETE", "/api/v1/health", 404, json_404, "application/json; charset=utf-8", "no-store"},
      {"GET", "/api", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"GET", "/api/v1/health", 200, "-", "application/json; charset=utf-8", "no-store"},
      {"GET", "/api/v1/health/", 301, "", "", "no-store", "/api/v1/health"},
      // Dashboard pages get the shell, to be resolved by the browser-side router.
      {"GET", "/", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"GET", "/machines/7/stats", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"POST", "/machines/7/stats", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"HEAD", "/auth", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"GET", "/app/v1.2", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"GET", "/../../etc/passwd", 200, index, "text/html; charset=utf-8", "no-cache"},
      // The shell has one address.
      {"GET", "/index.html", 301, "", "", "no-cache", "./"},
      {"GET", "/index.html?next=%2Fadmin", 301, "", "", "no-cache", "./?next=%2Fadmin"},
      // Files of the dashboard's root and of its assets.
      {"GET", "/robots.txt", 200, std::string(kRobots), "text/plain; charset=utf-8", "no-cache"},
      {"GET", "/assets/index-1a2b3c4d.js", 200, std::string(kScript),
       "text/javascript; charset=utf-8", immutable},
      {"HEAD", "/assets/index-1a2b3c4d.js", 200, "-", "text/javascript; charset=utf-8", immutable},
      // Missing files are 404 with nothing in them, and that 404 is not kept by browsers.
      {"GET", "/assets/missing.js", 404, "", "", "no-cache"},
      {"GET", "/assets/", 404, "", "", "no-cache"},
      {"GET", "/assets/../index.html", 404, "", "", "no-cache"},
      {"GET", "/assets/%2e%2e/index.html", 404, "", "", "no-cache"},
      {"POST", "/assets/index-1a2b3c4d.js", 404, "", "", "no-cache"},
      {"GET", "/assets/no-extension", 404, "", "", "no-cache"},
      {"GET", "/favicon.ico", 404, "", "", "no-cache"},
      {"GET", "/vite.svg", 404, "", "", "no-cache"},
      {"GET", "/logo.PNG?v=2", 404, "", "", "no-cache"},
      {"POST", "/robots.txt", 404, "", "", "no-cache"},
  };
  auto router = Build();
  // The loop dereferences the router, so a failed build has to end the test here.
  ASSERT_NE(router, nullptr);
  // The last check in the loop compares two booleans: targets under /api/ must carry a standalone
  // node header and others must not. "/api" without the slash belongs to the others.
  for (const Case& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells them apart.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Response resp = Serve(*router, c.method, c.target);
    EXPECT_EQ(resp.status, c.status);
    // Only the health answer and the HEAD of the asset skip the body. HEAD /auth is compared in
    // full, since ServeIndex fills the body whatever the method.
    if (c.body != "-") {
      EXPECT_EQ(resp.body, c.body);
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(resp.headers.Get("Content-Type"), c.content_type);
    }
    EXPECT_EQ(resp.headers.Get("Cache-Control"), c.cache_control);
    EXPECT_EQ(resp.headers.Get("Location"), c.location);
    // The global chain runs for every answer, routed or not.
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
    // Outside a cluster this node is "standalone-<host>/<host>".
    EXPECT_EQ(resp.headers.Get("X-Node-Id").starts_with("standalone-"),
              std::string_view(c.target).starts_with("/api/"));
  }
}

TEST_F(RouterTest, HealthAnswersAboutThisServer) {
  auto router = Build();
  ASSERT_NE(router, nullptr);
  http::Response resp = Serve(*router, "GET", "/api/v1/health");
  ASSERT_EQ(resp.status, 200);
  // A body that is not JSON makes parse throw, which GoogleTest reports as a failure of this test.
  EXPECT_EQ(nlohmann::json::parse(resp.body)["status"], "ok");
}

TEST_F(RouterTest, VersionIsOpenAndReportsTheConfiguredUpdateSettings) {
  // The self-update is built with the server from its own rows, as they were set at start.
  auto start = [this](platform::settings::Texts update) {
    app::config::Config cfg = testing::ContainerConfig(dir_);
    cfg.BuildVersion = "1.4.0";
    cfg.ModuleSettings.merge(update);
    // The old container goes before the new one is built, so that two never work in the same
    // directory at once.
    container_.reset();
    auto built = di::NewContainer(Quiet(), cfg);
    ASSERT_TRUE(built) << built.error().Message();
    container_ = std::move(*built);
  };
  // The values are picked to show what happens to them: "Beta" has to come back in lower case, and
  // the token in the webhook address must not come back at all.
  start({{"KELDRA_REPO", "acme/keldra"},
         {"AUTO_UPDATE", "true"},
         {"KELDRA_DEPLOY_WEBHOOK_URL", "https://deploy.example/hook?token=s3cret"},
         {"KELDRA_RELEASE_CHANNEL", "Beta"},
         // A refresh asks nothing beyond this machine.
         {"KELDRA_UPDATE_API_URL", "http://127.0.0.1:1"},
         {"KELDRA_UPDATE_MIRROR", "off"}});
  auto router = Build();
  ASSERT_NE(router, nullptr);
  const http::Headers signed_in = Account("admin@example.com");
  // Without a release check yet, a refresh changes nothing and still answers; the release
  // sources are named to an administrator only.
  for (const char* target : {"/api/v1/version", "/api/v1/version?refresh=1"}) {
    SCOPED_TRACE(target);
    http::Response anonymous = Serve(*router, "GET", target);
    ASSERT_EQ(anonymous.status, 200);
    auto open = nlohmann::ordered_json::parse(anonymous.body)["data"];
    EXPECT_EQ(open["current"], "1.4.0");
    // Tests for the key itself, since an empty list or a null would still tell an anonymous caller
    // that the field exists.
    EXPECT_FALSE(open.contains("sources")) << anonymous.body;
    EXPECT_FALSE(open.contains("check_error")) << anonymous.body;
    http::Response resp = Serve(*router, "GET", target, "192.0.2.1", signed_in);
    ASSERT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    auto body = nlohmann::ordered_json::parse(resp.body);
    // "data" is the sole top-level key, so a field added beside it is noticed here.
    ASSERT_EQ(body.size(), 1u);
    const auto& data = body["data"];
    EXPECT_EQ(data["current"], "1.4.0");
    EXPECT_EQ(data["channel"], "beta");
    EXPECT_EQ(data["auto_update"], true);
    EXPECT_EQ(data["deploy_webhook_configured"], true);
    EXPECT_FALSE(data.contains("checked_at"));
    EXPECT_EQ(data["sources"][0]["repo_url"], "https://github.com/acme/keldra");
    // Searches the raw text rather than one field, so the webhook's token is found wherever in the
    // answer it turns up.
    EXPECT_EQ(resp.body.find("s3cret"), std::string::npos);
  }
  // The router's handlers refer to the container that start is about to replace, so the router
  // goes first.
  router.reset();
  // "nightly" is not accepted as a channel and is reported as "stable". With no webhook
  // configured, its flag is left out of the answer instead of being false.
  start({{"AUTO_UPDATE", "false"}, {"KELDRA_RELEASE_CHANNEL", "nightly"}});
  router = Build();
  ASSERT_NE(router, nullptr);
  auto data = nlohmann::ordered_json::parse(Serve(*router, "GET", "/api/v1/version").body)["data"];
  EXPECT_EQ(data["channel"], "stable");
  EXPECT_EQ(data["auto_update"], false);
  EXPECT_FALSE(data.contains("deploy_webhook_configured"));
}

TEST_F(RouterTest, SwaggerServesTheRegisteredDocumentAndItsPage) {
  // The document has to be registered before it is asked for below.
  docs::RegisterDocs();
  auto router = Build();
  http::Response doc = Serve(*router, "GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  // The last argument turns exceptions off: a malformed document gives a discarded value, which
  // the next line reports.
  auto parsed = nlohmann::json::parse(doc.body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["swagger"], "2.0");
  // Has to match the group prefix in setupRouter, or the documented paths would lead nowhere.
  EXPECT_EQ(parsed["basePath"], "/api/v1");

  http::Response page = Serve(*router, "GET", "/swagger/");
  EXPECT_EQ(page.status, 200);
  // The relative name resolves beside the page, from /swagger/ to /swagger/ui.js, which is
  // requested below to show that it exists.
  EXPECT_NE(page.body.find("<script src=\"ui.js\">"), std::string::npos);
  // The page's own script, not one from another origin; the pages have no policy of their own.
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_FALSE(page.headers.Has("Content-Security-Policy"));
  EXPECT_EQ(Serve(*router, "GET", "/swagger/ui.js").status, 200);
  EXPECT_EQ(Serve(*router, "GET", "/swagger/missing.css").status, 404);
}

TEST_F(RouterTest, ClientAddressComesFromTrustedProxiesOnly) {
  struct Case {
    std::vector<std::string> proxies;
    std::string remote;
    std::string want;
  } cases[] = {
      {{}, "10.0.0.1", "10.0.0.1"},
      {{"10.0.0.0/8"}, "10.0.0.1", "203.0.113.9"},
      {{"10.0.0.0/8"}, "192.0.2.1", "192.0.2.1"},
      {{"10.0.0.1"}, "10.0.0.1", "203.0.113.9"},
      // The list ends at the first entry that does not parse.
      {{"not-an-address", "10.0.0.0/8"}, "10.0.0.1", "10.0.0.1"},
      {{"10.0.0.1", "10.0.0.0/33", "192.168.0.0/16"}, "192.168.1.1", "192.168.1.1"},
      {{"10.0.0.1", "10.0.0.0/33", "192.168.0.0/16"}, "10.0.0.1", "203.0.113.9"},
  };
  for (const Case& c : cases) {
    // setupRouter turns this list into the router's proxies, so it is set before each Build.
    cfg_.TrustedProxies = c.proxies;
    auto router = Build();
    ASSERT_NE(router, nullptr);
    std::string seen;
    // Added to the global chain after the router is complete, it records the address the router
    // settled on. It must call next, or the request would stop here.
    router->Use([&](http::Request& req, http::Response&, const http::Next& next) {
      seen = req.client_ip;
      next();
    });
    http::Headers headers;
    headers.Set("X-Forwarded-For", "203.0.113.9");
    Serve(*router, "GET", "/api/v1/health", c.remote, headers);
    EXPECT_EQ(seen, c.want) << c.remote << " via " << c.proxies.size() << " entries";
  }
}

TEST_F(RouterTest, AllowOriginChoosesOneFixedOriginElseOnlyClusterNodes) {
  // An unset variable still leaves "*" in the configuration, so only the flag separates the first
  // row, where no foreign origin is allowed, from the second, where any is.
  struct Case {
    bool set;                // ALLOW_ORIGIN is in the environment at all
    std::string configured;  // what the configuration made of it
    std::string want_origin;
    std::string want_credentials;
  } cases[] = {
      {false, "*", "", ""},
      {true, "*", "*", ""},
      {true, "https://dash.example", "https://dash.example", "true"},
  };
  // Credentials go with a named origin only: setupRouter passes AllowOrigin != "*" as that switch,
  // and browsers reject credentials combined with a wildcard.
  for (const Case& c : cases) {
    cfg_.AllowOriginSet = c.set;
    cfg_.AllowOrigin = c.configured;
    auto router = Build();
    ASSERT_NE(router, nullptr);
    http::Headers headers;
    // Differs from the configured origin, so a router that merely echoed the caller's origin would
    // fail the third row.
    headers.Set("Origin", "https://elsewhere.example");
    http::Response resp = Serve(*router, "GET", "/api/v1/health", "192.0.2.1", headers);
    SCOPED_TRACE(c.set ? c.configured : "<unset>");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), c.want_origin);
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Credentials"), c.want_credentials);
  }
}

TEST_F(RouterTest, CertificateRoutesDownloadsOpenStatusForAdministrators) {
  platform::tlsca::Manager certificates{platform::tlsca::Deps{}};  // no authority yet
  // Calls setupRouter directly to hand over the certificate manager. The router is given only a
  // pointer to it, so the manager is declared first and destroyed last.
  auto router = setupRouter({.logger = Quiet(),
                             .cfg = cfg_,
                             .container = Container(),
                             .dashboard = files_,
                             .certificates = &certificates})
                    .value();
  const std::string no_ca = R"({"error":"the certificate authority has not been created yet"})";
  // The handler's own error proves that the route is mounted and open; an unknown API path would
  // give the JSON 404 instead.
  EXPECT_EQ(Serve(*router, "GET", "/api/v1/tls/ca").body, no_ca);
  EXPECT_EQ(Serve(*router, "GET", "/api/v1/tls/ca.mobileconfig").status, 503);
  http::Response denied = Serve(*router, "GET", "/api/v1/tls/status");
  // The sign-in check runs ahead of the handler, so an anonymous caller gets 401 and learns
  // nothing about the missing authority.
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(nlohmann::json::parse(denied.body)["code"], "unauthorized");
}

TEST_F(RouterTest, BackupRoutesAreMountedForSignedInCallersOnly) {
  auto router = Build();
  ASSERT_NE(router, nullptr);
  for (auto [method, target] : {std::pair{"GET", "/api/v1/app-backup/status"},
                                {"PUT", "/api/v1/app-backup/repo"},
                                {"DELETE", "/api/v1/app-backup/snapshots/abcdef12"},
                                {"POST", "/api/v1/app-backup/photos/backup"},
                                {"GET", "/api/v1/app-backup/photos/runs"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    // 401 rather than 404 shows two things at once: the route exists, and its guard stops the
    // caller before the handler runs.
    EXPECT_EQ(Serve(*router, method, target).status, 401);
  }
}

TEST_F(RouterTest, ForwardedWritesAreRefusedWhileTheClusterLayerIsOff) {
  auto router = Build();
  http::Response resp = Serve(*router, "POST", "/api/v1/raft/forward");
  // The route stays mounted while raft is off, so a forwarding peer can tell "disabled" from "no
  // such path".
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, R"({"error":"raft disabled"})");
}

// Automatic blocking spares the addresses administrators work from: an administrator's request
// tells whoever keeps them (the gateway) its client's address; a request turned away tells nothing.
TEST_F(RouterTest, AnAdministratorsRequestTellsItsAddress) {
  // Stores a copy of each address, since a string_view need not stay valid after the call.
  struct Noted final : api::middleware::AdminAddresses {
    void NoteAdminAddress(std::string_view ip) override { ips.emplace_back(ip); }
    std::vector<std::string> ips;
  } noted;
  // In place of the gateway's, which the container provides.
  Container().Services().Withdraw<api::middleware::AdminAddresses>();
  // Has to come before Build: NewGuards looks this service up once and keeps the pointer in its
  // admin layer.
  Container().Services().Provide<api::middleware::AdminAddresses>(noted);
  auto router = Build();
  ASSERT_NE(router, nullptr);
  const Context ctx = Context::Background();
  // The first account registered is an administrator, which the 200 for the guarded route below
  // depends on.
  auto admin = Container().Find<auth::users::UserService>()->RegisterFirst(
      ctx, "admin@example.com", "Plenty-long-passw0rd!", {});
  ASSERT_TRUE(admin) << admin.error().Message();
  auto tokens = Container().Find<auth::users::TokenService>()->GenerateTokens(ctx, *admin);
  ASSERT_TRUE(tokens) << tokens.error().Message();

  // Sent from .8 without a token. The admin layer notes an address only after the check has
  // passed, so .8 must be missing from the list at the end.
  EXPECT_EQ(Serve(*router, "GET", "/api/v1/gateway/autoblock", "198.51.100.8").status, 401);
  http::Headers signed_in;
  signed_in.Set("Authorization", "Bearer " + tokens->AccessToken);
  http::Response resp =
      Serve(*router, "GET", "/api/v1/gateway/autoblock", "198.51.100.7", signed_in);
  EXPECT_EQ(resp.status, 200) << resp.body;
  // Comparing the whole list also rules out a second note for the one accepted request.
  EXPECT_EQ(noted.ips, std::vector<std::string>{"198.51.100.7"});
}

// A subsystem of the module list as its own folder would declare it: a table, a settings row, a
// background task, a route and a replicated command, reaching the server through its entry alone.
namespace listed_notes {

// Filled through NotesRows, where Into ties the row to this field; a new field needs a row of its
// own to get a value.
struct NotesSettings {
  std::string greeting;
};
// Registration and submission share this constant, which is how a log entry finds its handler.
constexpr cluster::raft::CommandCode kNoteAdd{240, "NoteAdd"};

// The id grows with each insert and Notes sorts by it, so notes come back in the order they were
// written.
std::vector<db::Table> NotesTables() {
  return {{.name = "listed_notes",
           .columns = {{.name = "id", .type = db::ColumnType::kInteger, .auto_increment = true},
                       {.name = "text", .type = db::ColumnType::kText}},
           .primary_key = {"id"}}};
}

// The array is static because a span owns nothing; a local array would be gone by the time the
// caller reads it.
std::span<const platform::settings::Setting> NotesRows() {
  static constexpr auto kRows = std::to_array<platform::settings::Setting>({
      {"LISTED_NOTES_GREETING", platform::settings::Type::kTrimmed, "hello",
       platform::settings::Into<&NotesSettings::greeting>(), "what the notes answer begins with"},
  });
  return kRows;
}

Status AddNote(db::Database& db, const std::string& text) {
  return db.With([&](db::Session& s) -> Status {
    // The text is bound to :t and not pasted into the statement, so quotes in a note cannot change
    // the SQL.
    s.Sql() << "INSERT INTO listed_notes (text) VALUES (:t)", soci::use(text);
    return Ok();
  });
}

Result<std::vector<std::string>> Notes(db::Database& db) {
  return db.With([&](db::Session& s) -> Result<std::vector<std::string>> {
    // A rowset fetches while it is iterated, so the rows are copied into a vector while the
    // session is still at hand.
    soci::rowset<std::string> rows =
        (s.Sql().prepare << "SELECT text FROM listed_notes ORDER BY id");
    return std::vector<std::string>(rows.begin(), rows.end());
  });
}

// The constructor hands over the task and the command set, and Routes hands over the endpoint. The
// lambdas capture this, so the module has to outlive whatever runs them.
class NotesModule : public module::Module {
 public:
  explicit NotesModule(const module::Basics& b)
      : db_(b.db), settings_(b.Settings<NotesSettings>(NotesRows())) {
    // The task leaves its trace in the test's own database, so each run counts its own starts
    // and stops.
    b.tasks.Add(module::Task{.name = "notes",
                             .start = [this](const Context&) { (void)AddNote(db_, "started"); },
                             .stop = [this] { (void)AddNote(db_, "stopped"); }});
    // The set is a callback that receives the registry, so the module needs none while it is being
    // constructed.
    b.Contribute(cluster::raft::CommandSet{
        [this](cluster::raft::CommandRegistry& registry, const cluster::raft::ApplierEnv&) {
          return registry.Register(
              kNoteAdd,
              [this](std::uint64_t, const cluster::raft::Command& cmd) -> Status {
                // Runs when the log entry is applied, so the note is written by way of the log and
                // not by the submitter. A payload without "text" adds an empty note; one that is
                // not JSON makes parse throw.
                return AddNote(db_, nlohmann::json::parse(cmd.Payload).value("text", ""));
              },
              cluster::raft::kPlain);
        }});
  }

  // Nothing is mounted yet: the returned function is called with the API group and the guards once
  // those exist.
  module::Routes Routes() override {
    return [this](const module::Web& web) {
      web.api.GET(
          "/listed-notes",
          [this](http::Request&, http::Response& res) {
            // Reads the table anew for each request, which lets the test watch starts, commands
            // and stops as they happen.
            auto notes = Notes(db_);
            if (!notes) {
              api::httputil::WriteJSON(res, 500,
                                       nlohmann::ordered_json{{"error", notes.error().Message()}});
              return;
            }
            api::httputil::WriteJSON(
                res, 200,
                nlohmann::ordered_json{{"greeting", settings_.greeting}, {"notes", *notes}});
          },
          {web.guards.anyone});
    };
  }

 private:
  // Borrowed, so the database has to outlive the module.
  db::Database& db_;
  NotesSettings settings_;
};

std::unique_ptr<module::Module> BuildNotes(const module::Basics& b) {
  return std::make_unique<NotesModule>(b);
}

// Holds functions and not their results, which lets the entry be constexpr while tables and rows
// are made on demand.
constexpr module::Entry kNotesEntry{.migrate_failure = "failed to migrate notes",
                                    .tables = NotesTables,
                                    .settings = NotesRows,
                                    .build = BuildNotes};

}  // namespace listed_notes

// Its table is made with the others', its setting read from the configuration, its route mounted,
// its task started and stopped with the others', and its command applied from the log.
TEST_F(RouterTest, ASubsystemOfTheModuleListPlugsInThroughItsEntry) {
  using namespace std::chrono_literals;
  app::config::Config cfg = testing::ContainerConfig(dir_);
  // The row is of type kTrimmed, so " good day " is answered as "good day".
  cfg.ModuleSettings = {{"LISTED_NOTES_GREETING", " good day "}};
  auto built = di::NewContainer(Quiet(), cfg, {}, std::span(&listed_notes::kNotesEntry, 1));
  ASSERT_TRUE(built) << built.error().Message();
  container_ = std::move(*built);
  auto router = Build();
  ASSERT_NE(router, nullptr);
  auto notes = [&] {
    http::Response resp = Serve(*router, "GET", "/api/v1/listed-notes");
    EXPECT_EQ(resp.status, 200) << resp.body;
    return nlohmann::json::parse(resp.body);
  };
  // No notes yet: building the module and mounting its route must not start its task.
  EXPECT_EQ(notes(), nlohmann::json::parse(R"({"greeting":"good day","notes":[]})"));

  // Bounds the raft steps below, so a node that never becomes leader fails the test instead of
  // hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  Container().Tasks().Start(ctx);
  EXPECT_EQ(notes()["notes"], nlohmann::json::array({"started"}));

  // A command needs a leader to take it. A single node is its own majority, so it can lead and
  // commit without peers.
  ASSERT_TRUE(Container().Find<clusternode::Controller>()->ActivateRaft(
      ctx, testing::SoloLeader(dir_, "notes", "n1")));
  // The list is read right after this, so the call must not return before the command has been
  // applied.
  ASSERT_TRUE(Container().GetRaftReplicator().SubmitJSONApplied(ctx, listed_notes::kNoteAdd,
                                                                {{"text", "through the log"}}));
  EXPECT_EQ(notes()["notes"], nlohmann::json::array({"started", "through the log"}));

  // Stopped by hand, while the database is still open, so that the "stopped" note can be read
  // back.
  Container().Tasks().Stop();
  EXPECT_EQ(notes()["notes"], nlohmann::json::array({"started", "through the log", "stopped"}));
}

// Every route the server mounts names who may call it. The table is printed whole, so that a
// reviewer reads each route's class; the rows below pin the classes that guard what matters.
TEST_F(RouterTest, EveryMountedRouteNamesItsAccessClass) {
  // Set before the router is built, so that the metrics route is mounted and carries the token
  // class pinned below.
  cfg_.PrometheusEnabled = true;
  cfg_.PrometheusAuth = true;
  // Without a manager the /tls routes are left out, and their pinned rows would find nothing.
  platform::tlsca::Manager certificates{platform::tlsca::Deps{}};
  auto router = setupRouter({.logger = Quiet(),
                             .cfg = cfg_,
                             .container = Container(),
                             .dashboard = files_,
                             .certificates = &certificates});
  ASSERT_TRUE(router) << router.error().Message();

  std::map<std::string, std::string> classes;
  std::string table;
  for (const http::RouteInfo& route : (*router)->Routes()) {
    const std::string key = route.method + " " + route.path;
    // A route lists its classes in layer order, so "user or node" followed by "admin" becomes
    // "user or node + admin", the form the pinned rows use.
    classes[key] = strings::Join(route.access, " + ");
    table += key + ": " + (classes[key].empty() ? "NONE" : classes[key]) + "\n";
    // EXPECT goes on to the next route, so one run names every route at fault.
    EXPECT_FALSE(route.access.empty()) << key << " names no access class";
  }
  std::cout << table;

  // The joined string is compared whole, so a class added to or dropped from a pinned route fails
  // as well.
  struct Pinned {
    const char* route;
    const char* access;
  } pinned[] = {
      {"GET /api/v1/health", "anyone"},
      {"POST /api/v1/auth/login", "anyone"},
      {"GET /assets/*filepath", "anyone"},
      {"POST /api/v1/setup/complete", "anyone"},
      {"POST /api/v1/setup/check-reachable", "anyone until set-up, then admin"},
      {"GET /api/v1/metrics", "metrics token"},
      {"GET /api/v1/tls/ca", "anyone"},
      {"GET /api/v1/tls/status", "user or node + admin"},
      {"POST /api/v1/cluster/metrics", "peer"},
      {"POST /api/v1/raft/forward", "peer"},
      {"POST /api/v1/raft/bridge/replicate", "peer"},
      {"POST /api/v1/auth/logout", "user"},
      {"GET /api/v1/hosts", "user or node"},
      {"DELETE /api/v1/hosts/:id", "user or node + admin"},
      {"GET /api/v1/users", "user + admin"},
      {"POST /api/v1/settings/db/switch", "user or node + admin"},
      {"POST /api/v1/raft/factory-reset", "user or node + admin"},
      {"PUT /api/v1/app-backup/repo", "user or node + admin"},
  };
  for (const Pinned& p : pinned) {
    // Checked first because operator[] would insert an empty string for a missing route and blur
    // "not mounted" with "no class".
    ASSERT_TRUE(classes.contains(p.route)) << p.route << " is not mounted";
    EXPECT_EQ(classes[p.route], p.access) << p.route;
  }
}

// A route that names no access class stops the start (it would be open to anyone unnoticed),
// naming the route; one meant for anyone says so and is served.
TEST_F(RouterTest, ARouteWithoutAnAccessClassStopsTheRouter) {
  struct Open final : module::Module {
    explicit Open(bool classed) : classed_(classed) {}
    module::Routes Routes() override {
      // Copies the flag, so the mounting function does not refer back to the module.
      return [classed = classed_](const module::Web& web) {
        // Left empty, the list gives the route no class at all, which is what RequireAccessClass
        // makes the router refuse.
        std::vector<http::Middleware> layers;
        if (classed) layers.push_back(web.guards.anyone);
        web.api.GET(
            "/listed-open", [](http::Request&, http::Response& res) { res.SetText(200, "open"); },
            layers);
      };
    }
    bool classed_;
  };
  // Static because the entry's build lambda captures nothing and can reach only variables of
  // static storage.
  static bool classed;
  constexpr module::Entry kOpen{
      .build = [](const module::Basics&) -> std::unique_ptr<module::Module> {
        return std::make_unique<Open>(classed);
      }};
  for (bool with_class : {false, true}) {
    SCOPED_TRACE(with_class ? "with its class" : "without");
    // Set before NewContainer, whose call to build copies the flag into the module.
    classed = with_class;
    // The previous round's router ended with the loop body, so nothing refers to the old container
    // any more.
    container_.reset();
    auto built =
        di::NewContainer(Quiet(), testing::ContainerConfig(dir_), {}, std::span(&kOpen, 1));
    ASSERT_TRUE(built) << built.error().Message();
    container_ = std::move(*built);
    // Called directly to get at the error: a fault in the route table is collected by the router
    // and returned at the end of setupRouter.
    auto router = setupRouter(
        {.logger = Quiet(), .cfg = cfg_, .container = Container(), .dashboard = files_});
    if (!with_class) {
      ASSERT_FALSE(router);
      EXPECT_EQ(router.error().Message(), "route GET /api/v1/listed-open: names no access class");
      continue;
    }
    ASSERT_TRUE(router) << router.error().Message();
    EXPECT_EQ(Serve(**router, "GET", "/api/v1/listed-open").body, "open");
  }
}

// Two modules that provide a service of the same type stop the start, naming both; the first
// would otherwise be replaced unseen under those built in between.
TEST_F(RouterTest, TwoModulesProvidingOneServiceStopTheStart) {
  struct Shared {};
  struct Twice final : module::Module {};
  static Shared shared;
  constexpr module::Entry kTwice{
      .build = [](const module::Basics& b) -> std::unique_ptr<module::Module> {
        // Both instances provide the very same object, so the clash is decided by type and not by
        // identity.
        b.Provide<Shared>(shared);
        return std::make_unique<Twice>();
      }};
  // Listing one entry twice builds two modules of the same type, so the message names Twice both
  // as the first and as the second.
  const module::Entry entries[] = {kTwice, kTwice};
  auto built = di::NewContainer(Quiet(), testing::ContainerConfig(dir_), {}, entries);
  ASSERT_FALSE(built);
  // MatchesRegex has to match the whole message; the ".*" parts let through whatever the compiler
  // puts in front of the names of local types.
  EXPECT_THAT(built.error().Message(),
              ::testing::MatchesRegex("module list: .*Shared is provided twice, first by "
                                      ".*Twice, then by .*Twice"));
}

TEST(ResolveFSStaticFile, OnlyCleanPathsOfFilesInTheSet) {
  http::FileSet files;
  files.Add("index.html", "x");
  files.Add("favicon.ico", "x");
  files.Add("assets/app.js", "x");
  // One leading slash is removed and the rest cleaned. "/assets//./app.js" becomes
  // "assets/app.js", while "//assets/app.js" keeps a slash and is refused as absolute.
  // "/assets/../../index.html" cleans to "../index.html" and is refused for its "..".
  // "/index.html" does resolve here; redirecting it is left to NoRouteHandler.
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/favicon.ico", "favicon.ico"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets//./app.js", "assets/app.js"},
      {"//assets/app.js", std::nullopt},
      {"/assets/x/../app.js", "assets/app.js"},
      {"/index.html", "index.html"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/assets", std::nullopt},  // a directory
      {"/assets/", std::nullopt},
      {"/missing.png", std::nullopt},
      {"/../index.html", std::nullopt},
      {"/assets/../../index.html", std::nullopt},
      {"/.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveFSStaticFile(files, c.path), c.want) << c.path;
}

TEST(PathLooksLikeMissingStaticAsset, ExtensionsOfStaticFilesOnly) {
  // The query is cut off, then the last path element is taken from its last dot and lower-cased:
  // "/deep/path/x.min.JS" gives ".js" and "/logo.png?v=2" gives ".png".
  for (const char* yes : {"/a.js",
                          "/a.css",
                          "/a.gif",
                          "/a.ico",
                          "/a.jpg",
                          "/a.map",
                          "/a.png",
                          "/a.svg",
                          "/a.ttf",
                          "/a.txt",
                          "/a.jpeg",
                          "/a.json",
                          "/a.webp",
                          "/a.woff",
                          "/a.woff2",
                          "/site.webmanifest",
                          "/logo.PNG",
                          "/logo.png?v=2",
                          "/deep/path/x.min.JS",
                          "favicon.ico"}) {
    EXPECT_TRUE(pathLooksLikeMissingStaticAsset(yes)) << yes;
  }
  // "/a.js/" has an empty last element, "/a." leaves just a dot, and "/x?file=a.js" loses its dot
  // with the query. ".html" and ".mp4" are real extensions but not in the list, so such paths get
  // the dashboard page.
  for (const char* no : {"/", "", "/.", "/machines/7", "/app/v1.2", "/a.html", "/a.js/", "/a.",
                         "/a.mp4", "/x?file=a.js", "/assets"}) {
    EXPECT_FALSE(pathLooksLikeMissingStaticAsset(no)) << no;
  }
}

}  // namespace
}  // namespace keldra::app::server
