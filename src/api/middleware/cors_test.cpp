/*
 * Sends single requests through a router carrying one CORS middleware and checks both the headers
 * and whether the request got past it. Serve builds a new router for each request and returns the
 * response with a flag set by whichever handler ran. The static tests cover a configured origin
 * that is sent whatever the caller's origin is; the peer tests cover a list of origins from which
 * just a matching one is echoed. Preflights are told from ordinary requests by their 204 and the
 * unset flag.
 */
#include <gtest/gtest.h>

#include "api/middleware/middleware.h"
#include "lib/http/router.h"

namespace keldra::api::middleware {
namespace {

struct Outcome {
  http::Response resp;
  bool handler_ran = false;
};

// Registers just a GET route, so an OPTIONS request that the middleware lets through ends in the
// NoRoute handler with a 404.
Outcome Serve(http::Middleware cors, std::string method,
              std::vector<std::pair<std::string, std::string>> headers) {
  http::Router router;
  router.Use(std::move(cors));
  Outcome out;
  router.GET("/api/v1/hosts", [&](http::Request&, http::Response& resp) {
    // Both handlers capture the local result by reference, which holds because they run inside
    // router.Serve, before this function returns.
    out.handler_ran = true;
    resp.SetJSON(200, "[]");
  });
  router.NoRoute([&](http::Request&, http::Response& resp) {
    // Set here as well, so the flag means "the middleware called next", not "a route matched".
    out.handler_ran = true;
    resp.SetJSON(404, R"({"error":"API endpoint not found"})");
  });
  http::Request req;
  req.method = std::move(method);
  req.path = req.target = "/api/v1/hosts";
  req.remote_ip = "192.0.2.9";
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  router.Serve(req, out.resp);
  return out;
}

// Tests the prefix rather than a list of names, so a refused origin fails the test on whichever
// CORS header slips out. The comparison is case-sensitive and relies on the capitalization the
// middleware uses.
bool AnyAccessControlHeader(const http::Response& resp) {
  for (const auto& [name, value] : resp.headers.Entries()) {
    if (name.starts_with("Access-Control-")) return true;
  }
  return false;
}

TEST(CORSTest, StaticOriginModes) {
  struct Case {
    std::string origin;
    bool credentials_flag;
    std::string want_origin;
    bool want_credentials;
  };
  const Case cases[] = {
      {"*", false, "*", false},
      {"https://dash.example", true, "https://dash.example", true},
      // An unset-but-present variable means any origin.
      {"", false, "*", false},
      // Browsers refuse credentials with a wildcard; it is never sent.
      {"*", true, "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    // The request's origin differs from the configured ones on purpose: the static middleware
    // doesn't read it, and the answer must still name the configured value.
    Outcome o = Serve(CORSMiddleware(c.origin, c.credentials_flag), "GET",
                      {{"Origin", "https://elsewhere.example"}});
    EXPECT_TRUE(o.handler_ran);
    EXPECT_EQ(o.resp.status, 200);
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Origin"), c.want_origin);
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Accept, Authorization");
    EXPECT_EQ(o.resp.headers.Has("Access-Control-Allow-Credentials"), c.want_credentials);
    if (c.want_credentials) {
      EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Credentials"), "true");
    }
    // The answer is the same for every Origin, so caches need not keep one copy per origin.
    EXPECT_FALSE(o.resp.headers.Has("Vary"));
  }
}

// No Origin is sent here: the static middleware stops every OPTIONS request, whereas the peer one
// needs an Origin to do so. "TRUE" is matched without regard to case and answered as "true".
TEST(CORSTest, StaticPreflightStopsWith204AndAnswersNetworkQuestions) {
  Outcome o = Serve(CORSMiddleware("https://dash.example", true), "OPTIONS",
                    {{"Access-Control-Request-Private-Network", "TRUE"},
                     {"Access-Control-Request-Local-Network", "true"}});
  EXPECT_FALSE(o.handler_ran);
  EXPECT_EQ(o.resp.status, 204);
  EXPECT_TRUE(o.resp.body.empty());
  EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Local-Network"), "true");
}

TEST(PeerCORSTest, OnlyKnownOriginsAreEchoedAsSent) {
  OriginSource known = [] {
    return std::vector<std::string>{"https://node2.lan:8080/", "HTTPS://Node3.lan"};
  };
  struct Case {
    std::string method;
    std::string origin;
    bool allowed;
    int status;
    bool handler_ran;
  };
  const Case cases[] = {
      {"GET", "https://node2.lan:8080", true, 200, true},
      {"OPTIONS", "https://NODE2.lan:8080//", true, 204, false},
      {"OPTIONS", "https://node3.lan", true, 204, false},
      {"OPTIONS", "https://stranger.example", false, 204, false},
      {"GET", "https://stranger.example", false, 200, true},
      // Without an Origin a preflight is routed like any request (here: no OPTIONS route).
      {"OPTIONS", "", false, 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // Sent in every case, so a stranger's answer also proves that the private network question is
    // left unanswered for unknown origins.
    headers.emplace_back("Access-Control-Request-Private-Network", "true");
    Outcome o = Serve(PeerCORSMiddleware(known), c.method, headers);
    EXPECT_EQ(o.resp.status, c.status);
    EXPECT_EQ(o.handler_ran, c.handler_ran);
    if (!c.allowed) {
      // A refused GET still runs its handler and returns 200. Withholding the answer from the page
      // is the browser's part, done because these headers are absent.
      EXPECT_FALSE(AnyAccessControlHeader(o.resp));
      continue;
    }
    // The match uses the normalized form but the header repeats the request's own spelling, which
    // a browser compares with its origin.
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(o.resp.headers.Get("Vary"), "Origin");
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Expose-Headers"), "X-Node-Id");
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(o.resp.headers.Get("Access-Control-Allow-Private-Network"), "true");
    EXPECT_FALSE(o.resp.headers.Has("Access-Control-Allow-Credentials"));
  }
}

// The source is tested before it is called, so a null one leaves the origin unknown instead of
// failing the request.
TEST(PeerCORSTest, NoSourceAllowsNoOrigin) {
  Outcome o = Serve(PeerCORSMiddleware(nullptr), "OPTIONS", {{"Origin", "https://node2.lan"}});
  EXPECT_EQ(o.resp.status, 204);
  EXPECT_FALSE(AnyAccessControlHeader(o.resp));
}

}  // namespace
}  // namespace keldra::api::middleware
