/*
 * Plays requests with different cookies, origins and content types against the cross-site guard
 * and checks which are refused and with which code. ServeGuarded mounts the guard before a shared
 * handler, so a request either reaches that handler and gets 200 or stops with the guard's JSON
 * error. The table lists the refusals for cookie-bearing requests first, then what must pass, then
 * the sign-in route, which is guarded even without cookies. One guard serves the whole table, as
 * it keeps nothing between requests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/middleware/middleware.h"
#include "lib/http/router.h"

namespace keldra::api::middleware {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The code stays empty when the handler ran, which is what the passing rows expect.
struct GuardOutcome {
  int status = 0;
  std::string code;
  bool handler_ran = false;
};

// Without a path, a state-changing request resets a user's password (a DELETE removes the user)
// and a GET lists the users.
GuardOutcome ServeGuarded(const http::Middleware& guard, std::string method, Headers headers,
                          std::string body, const char* path) {
  http::Router router;
  router.Use(guard);
  GuardOutcome out;
  // One handler for all routes: the test asks whether the guard let the request through, not what
  // the route does.
  http::Handler handler = [&](http::Request&, http::Response& resp) {
    out.handler_ran = true;
    resp.SetJSON(200, "{}");
  };
  router.GET("/api/v1/users", handler);
  router.POST("/api/v1/users/7/reset-password", handler);
  router.DELETE("/api/v1/users/7", handler);
  router.POST("/api/v1/auth/login", handler);
  http::Request req;
  req.method = std::move(method);
  // Reads req.method, not the parameter, which was moved from on the line above. A null path picks
  // the route by method, so the method must be set first.
  req.path = req.target = path                     ? path
                          : req.method == "DELETE" ? "/api/v1/users/7"
                          : req.method == "GET"    ? "/api/v1/users"
                                                   : "/api/v1/users/7/reset-password";
  req.body = std::move(body);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  http::Response resp;
  router.Serve(req, resp);
  out.status = resp.status;
  // Parsed just for refusals, because the handler's "{}" has no code. A refusal without a string
  // code makes this conversion throw, which fails the test.
  if (!out.handler_ran) out.code = nlohmann::json::parse(resp.body)["code"];
  return out;
}

// The forged requests a page on another origin can make with the administrator's cookies, and
// the ones this server's own dashboard, its nodes and API clients make.
TEST(CrossSiteGuardTest, RefusesWhatAnotherSiteCanSendAndPassesTheRest) {
  // The guard checks that a session cookie is present and not empty; it doesn't verify the token,
  // so any value will do.
  const std::string cookie = "access_token=abc";
  // The guard looks at whether a body is empty and at its declared type, not at its contents. The
  // same text is therefore refused as text/plain and accepted as application/json from the
  // dashboard.
  const std::string json = R"({"new_password":"attacker1"})";
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    // An empty body skips the content type check, so the body-less rows reach the origin check
    // without declaring a type.
    std::string body;
    // The content type is checked before the origin. The first row breaks both rules, with
    // text/plain and port 9000 against 8080, and so expects 415 rather than 403.
    int status;  // 200 when the handler runs
    const char* code;
    // Null leaves the choice to ServeGuarded, and the default lets most rows omit it. The sign-in
    // rows carry no cookie, so the guard examines them just because this path is in its sign-in
    // list.
    const char* path = nullptr;
  } cases[] = {
      {"text/plain form from another port of the same host",
       "POST",
       {{"Cookie", cookie},
        {"Host", "10.0.0.5:8080"},
        {"Origin", "http://10.0.0.5:9000"},
        {"Content-Type", "text/plain"}},
       json,
       415,
       "unsupported_media_type"},
      {"url-encoded form",
       "POST",
       {{"Cookie", cookie},
        {"Host", "h:8080"},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       "new_password=x",
       415,
       "unsupported_media_type"},
      {"multipart form",
       "POST",
       {{"Cookie", cookie},
        {"Host", "h:8080"},
        {"Content-Type", "multipart/form-data; boundary=x"}},
       "--x--",
       415,
       "unsupported_media_type"},
      {"no content type",
       "POST",
       {{"Cookie", cookie}, {"Host", "h:8080"}},
       json,
       415,
       "unsupported_media_type"},
      {"JSON from another origin",
       "POST",
       {{"Cookie", cookie},
        {"Host", "h:8080"},
        {"Origin", "http://evil.example"},
        {"Content-Type", "application/json"}},
       json,
       403,
       "cross_site_request"},
      {"body-less delete from another origin",
       "DELETE",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Origin", "http://h:9000"}},
       "",
       403,
       "cross_site_request"},
      {"opaque origin",
       "DELETE",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Origin", "null"}},
       "",
       403,
       "cross_site_request"},
      {"cross-site fetch without Origin",
       "DELETE",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       "",
       403,
       "cross_site_request"},
      {"the dashboard itself",
       "POST",
       {{"Cookie", cookie},
        {"Host", "H:8080"},
        {"Origin", "https://h:8080"},
        {"Content-Type", "application/json; charset=utf-8"}},
       json,
       200,
       ""},
      {"default port spelled out",
       "DELETE",
       {{"Cookie", cookie}, {"Host", "h"}, {"Origin", "https://h:443"}},
       "",
       200,
       ""},
      {"the allowed origin",
       "DELETE",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Origin", "https://dash.example/"}},
       "",
       200,
       ""},
      {"a node of the cluster",
       "DELETE",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Origin", "https://node2:8080"}},
       "",
       200,
       ""},
      {"body-less same-site request without Origin",
       "POST",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Sec-Fetch-Site", "same-origin"}},
       "",
       200,
       ""},
      {"bearer token client with a form body",
       "POST",
       {{"Authorization", "Bearer t"},
        {"Host", "h:8080"},
        {"Origin", "http://elsewhere"},
        {"Content-Type", "text/plain"}},
       json,
       200,
       ""},
      {"sign-in form from another site, no cookies",
       "POST",
       {{"Host", "h:8080"}, {"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       R"({"email":"attacker@example.com","password":"attacker1"})",
       415,
       "unsupported_media_type",
       "/api/v1/auth/login"},
      {"sign-in JSON from another origin, no cookies",
       "POST",
       {{"Host", "h:8080"},
        {"Origin", "http://evil.example"},
        {"Content-Type", "application/json"}},
       R"({"email":"attacker@example.com","password":"attacker1"})",
       403,
       "cross_site_request",
       "/api/v1/auth/login"},
      {"sign-in from the dashboard",
       "POST",
       {{"Host", "h:8080"}, {"Origin", "http://h:8080"}, {"Content-Type", "application/json"}},
       R"({"email":"me@example.com","password":"mine12345"})",
       200,
       "",
       "/api/v1/auth/login"},
      {"sign-in from a program (no Origin)",
       "POST",
       {{"Host", "h:8080"}, {"Content-Type", "application/json"}},
       R"({"email":"me@example.com","password":"mine12345"})",
       200,
       "",
       "/api/v1/auth/login"},
      {"reading is never guarded",
       "GET",
       {{"Cookie", cookie}, {"Host", "h:8080"}, {"Origin", "http://evil.example"}},
       "",
       200,
       ""},
  };
  const http::Middleware guard = CrossSiteGuard(
      {"https://dash.example"}, [] { return std::vector<std::string>{"https://node2:8080"}; },
      {"/api/v1/auth/login"});
  for (const Case& c : cases) {
    GuardOutcome out = ServeGuarded(guard, c.method, c.headers, c.body, c.path);
    EXPECT_EQ(out.status, c.status) << c.name;
    // Checked apart from the status because a refusal must come before the handler: a 403 written
    // after it ran would leave the password reset or the user deleted.
    EXPECT_EQ(out.handler_ran, c.status == 200) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace keldra::api::middleware
