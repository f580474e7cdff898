/*
 * Calls the version handler directly, without a router, on an update service built over a fake
 * clock, a temporary directory and a fake release source. The tests thereby decide when a release
 * check is due and how it ends. One counts the checks as the clock advances; the other makes the
 * check fail and compares what requests with different roles are told about it.
 */
#include "app/server/version_route.h"

#include <gtest/gtest.h>

#include "auth/middleware/auth.h"
#include "testing/fake_clock.h"
#include "testing/fake_forge.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace keldra::app::server {
namespace {

namespace update = platform::update;

// The query is given without its question mark. No header is set, so a request made this way
// carries no role.
http::Response Get(const http::Handler& handler, std::string query) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/v1/version";
  req.raw_query = std::move(query);
  http::Response resp;
  handler(req, resp);
  return resp;
}

TEST(VersionRouteTest, RefreshChecksAtMostOnceAMinute) {
  testing::TempDir root;
  testing::FakeClock clock;
  testing::FakeForge forge;
  forge.SetReleases({{{"tag_name", "v999.0.0"}, {"draft", false}, {"prerelease", false}}});
  // The service is given a pointer to the clock, the directory's path and the forge's address, so
  // those three are declared before it and outlive it.
  auto updates = update::NewService(
      "acme/keldra", "", false, nullptr, nullptr,
      {.clock = &clock, .root = root.Path(), .sources = {.api_url = forge.URL(), .mirror = "off"}});
  // With no sign-in check the handler treats each request as anyone's.
  http::Handler handler = VersionHandler(*updates, nullptr);
  auto checks = [&] { return forge.Requests("/repos/acme/keldra/releases"); };

  // The steps share one clock, so their advances add up. The check at 0 seconds is the first;
  // requests at 30 and 59 seconds find it younger than a minute and add none; the one at exactly
  // 60 checks again. "refresh=" has an empty value and asks for nothing.
  struct Step {
    std::chrono::seconds advance;
    const char* query;
    int calls;  // checks made so far
  } steps[] = {
      {std::chrono::seconds(0), "", 0},           {std::chrono::seconds(0), "refresh=", 0},
      {std::chrono::seconds(0), "refresh=1", 1},  {std::chrono::seconds(30), "refresh=yes", 1},
      {std::chrono::seconds(29), "refresh=1", 1}, {std::chrono::seconds(1), "refresh=1", 2},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    http::Response resp = Get(handler, s.query);
    SCOPED_TRACE(s.query);
    ASSERT_EQ(resp.status, 200);
    EXPECT_EQ(checks(), s.calls);
    auto body = nlohmann::ordered_json::parse(resp.body);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body["data"]["current"], version::BuiltIn());
    EXPECT_EQ(body["data"].contains("checked_at"), s.calls > 0);
    EXPECT_EQ(body["data"].value("latest", ""), s.calls > 0 ? "v999.0.0" : "");
  }
}

// The release sources' addresses and the reason they failed are an administrator's to see: an
// anonymous or other signed-in request gets the rest of the status.
TEST(VersionRouteTest, OnlyAdministratorsSeeTheReleaseSourcesAndTheirErrors) {
  testing::TempDir root;
  testing::FakeClock clock;
  testing::FakeForge forge;
  forge.SetFault("/repos/", testing::ForgeFault::kServerError);
  auto updates = update::NewService(
      "acme/keldra", "", false, nullptr, nullptr,
      {.clock = &clock, .root = root.Path(), .sources = {.api_url = forge.URL(), .mirror = "off"}});
  // A stand-in for the sign-in check: the role the request names, or no sign-in at all.
  http::Middleware sign_in = [](http::Request& req, http::Response& resp, const http::Next& next) {
    std::string role(req.headers.Get("X-Test-Role"));
    if (role.empty()) {
      resp.status = 401;
      // Returning without next() means no sign-in. The 401 lands in the response the handler
      // throws away, so the route itself still answers 200.
      return;
    }
    req.Set(auth::middleware::kUserRoleKey, role);
    next();
  };
  http::Handler handler = VersionHandler(*updates, sign_in);
  // This one refresh records the failed check. The cases below do not ask for another and read the
  // status it left.
  ASSERT_EQ(Get(handler, "refresh=1").status, 200);

  struct Case {
    const char* role;
    bool shown;
  } cases[] = {{"", false}, {"USER", false}, {"ADMIN", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/version";
    if (*c.role != 0) req.headers.Set("X-Test-Role", c.role);
    http::Response resp;
    handler(req, resp);
    ASSERT_EQ(resp.status, 200);
    auto data = nlohmann::json::parse(resp.body)["data"];
    EXPECT_EQ(data["current"], version::BuiltIn());
    // That the check failed is shown to everyone; the reason is not.
    EXPECT_TRUE(data.contains("check_failed_at")) << data.dump();
    EXPECT_EQ(data.contains("sources"), c.shown) << data.dump();
    EXPECT_EQ(data.contains("check_error"), c.shown) << data.dump();
    // The raw body is searched as well, so that an address or reason appearing under some other
    // key would also be noticed.
    EXPECT_EQ(resp.body.find("github.com") != std::string::npos, c.shown) << resp.body;
    EXPECT_EQ(resp.body.find("500 Internal Server Error") != std::string::npos, c.shown)
        << resp.body;
  }
}

}  // namespace
}  // namespace keldra::app::server
