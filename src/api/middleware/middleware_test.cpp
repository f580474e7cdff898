/*
 * Drives requests through the global middleware chain on a real router and checks what the client,
 * the log and the write deadline end up with. Each test builds a Chain, registers handlers on its
 * router where it needs them, calls Serve, and then inspects the returned response, the lines kept
 * by the in-memory log sink or the text reported for exceptions. Tables whose rows bring their own
 * handler build a fresh Chain per row, so that routes and log lines of one row cannot reach the
 * next.
 */
#include "api/middleware/middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "lib/base/overload.h"
#include "lib/http/gzip.h"
#include "lib/http/router.h"

namespace keldra::api::middleware {
namespace {

// Keeps written lines in arrival order so that tests can check level and text after the request.
// The mutex covers writing and reading, and Matching returns copies, so a result stays valid while
// more lines arrive.
class MemorySink : public log::Sink {
 public:
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    // The view is copied into a string because the sink keeps the line beyond this call, when the
    // viewed buffer may be gone.
    lines_.emplace_back(level, std::string(line));
  }
  // Lines containing text, with their levels.
  std::vector<std::pair<log::Level, std::string>> Matching(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<log::Level, std::string>> out;
    for (const auto& l : lines_) {
      if (l.second.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// The defaults stand for a node with an identity, no secure cookies, no debug answers and no known
// peer origins. Tests override single fields with designated initializers, which must follow the
// order of declaration.
struct ChainOptions {
  bool cookie_secure = false;
  bool debug = false;
  std::string node_id = "c1/n1";
  std::vector<std::string> origins;
};

// The global chain as the server installs it, over a real router.
class Chain {
 public:
  explicit Chain(ChainOptions o = {}) : options_(std::move(o)) {
    log::Options lo;
    // At a higher threshold the lines of successful GETs and the hidden error details would be
    // dropped, and the tests that look for them would find nothing.
    lo.level = log::Level::kDebug;
    lo.to_stderr = false;
    logger_ = log::Logger(lo);
    // The layers take the logger by value, so the sink is attached before they get their copies.
    logger_.AddSink(sink);
    // This lambda and the identity one below capture this and read options_ when called, so a
    // Chain must stay where it was built and outlive its requests.
    OriginSource origins = [this] { return options_.origins; };
    router.Use(Recovery(panic_report));
    router.Use(LongWrites(DefaultLongWrites()));
    router.Use(SecurityHeaders(options_.cookie_secure, {origins}));
    router.Use(NodeIDHeader([this] { return options_.node_id; }));
    router.Use(CacheControl());
    router.Use(Gzip());
    router.Use(LoggingMiddleware(logger_));
    router.Use(PeerCORSMiddleware(origins));
    router.Use(ErrorHandler(options_.debug, logger_));
    // Paths that no test registered still pass through the layers: API paths get a JSON 404,
    // anything else the HTML shell with 200. Header tests can therefore ask for paths without a
    // handler.
    router.NoRoute([](http::Request& req, http::Response& resp) {
      if (req.path.starts_with("/api/")) {
        resp.SetJSON(404, R"({"error":"API endpoint not found"})");
      } else {
        resp.SetText(200, "<html></html>", "text/html; charset=utf-8");
      }
    });
  }

  // Builds the request by hand instead of parsing it from a connection. The write deadline is
  // saved in last_deadline because the request itself is gone when the call returns.
  http::Response Serve(std::string method, std::string target, http::Headers headers = {},
                       bool tls = false) {
    http::Request req;
    req.tls = tls;
    req.method = std::move(method);
    req.target = target;
    // For "/a?x=1" q is 2, the path is "/a" and the raw query "x=1". Without a question mark q is
    // npos, substr takes the whole target as the path and raw_query is left alone.
    std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.headers = std::move(headers);
    req.remote_ip = "192.0.2.7";
    req.write_deadline = kDeadline;
    http::Response resp;
    router.Serve(req, resp);
    last_deadline = req.write_deadline;
    return resp;
  }

  // One hour past the clock's zero point. The value is fixed and not taken from now(), so a
  // deadline still equal to it after a request was not moved by any layer.
  static inline const http::Request::Clock::time_point kDeadline =
      http::Request::Clock::time_point{} + std::chrono::hours(1);

  ChainOptions options_;
  log::Logger logger_;
  // Created by its initializer before the constructor body runs, which is where AddSink needs it.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Recovery writes here instead of to std::cerr. It is declared before router so that it is
  // destroyed after the layers that hold a reference to it.
  std::ostringstream panic_report;
  http::Router router;
  http::Request::Clock::time_point last_deadline{};
};

http::Headers With(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  http::Headers h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// The targets take different branches of the path rules: an unknown API path, a hashed asset, a
// dashboard page and the Swagger UI. None has a handler, so the headers checked here come from the
// layers alone.
TEST(SecurityHeadersTest, HeadersByPath) {
  struct Case {
    std::string target;
    std::string cache_control;
    bool node_id;
    bool csp;
  };
  const Case cases[] = {
      {"/api/v1/nothing", "no-store", true, true},
      {"/assets/index-3fa2.js", "public, max-age=31536000, immutable", false, true},
      {"/machines/7/stats", "no-cache", false, true},
      {"/swagger/index.html", "no-cache", false, false},
  };
  Chain chain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response resp = chain.Serve("GET", c.target);
    EXPECT_EQ(resp.headers.Get("Cache-Control"), c.cache_control);
    EXPECT_EQ(resp.headers.Has("X-Node-Id"), c.node_id);
    if (c.node_id) {
      EXPECT_EQ(resp.headers.Get("X-Node-Id"), "c1/n1");
    }
    EXPECT_EQ(resp.headers.Has("Content-Security-Policy"), c.csp);
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(resp.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(resp.headers.Get("X-Permitted-Cross-Domain-Policies"), "none");
    // This Chain has no secure cookies and Serve was not told the request came over TLS, so
    // neither condition for the header holds.
    EXPECT_FALSE(resp.headers.Has("Strict-Transport-Security"));
  }
  // The unknown API path still got its 404 through the whole chain.
  EXPECT_EQ(chain.Serve("GET", "/api/v1/nothing").status, 404);
}

// Sent when cookies are marked secure or the request itself came over TLS; never over plain
// HTTP otherwise.
TEST(SecurityHeadersTest, StrictTransportWithSecureCookiesOrOverTLS) {
  struct Case {
    bool cookie_secure, tls, sent;
  } cases[] = {
      {true, false, true},
      {false, true, true},
      {true, true, true},
      {false, false, false},
  };
  for (const Case& c : cases) {
    // The cookie setting is passed to the layer when the chain is built, so each row needs its own
    // Chain; TLS is a property of the single request.
    Chain chain({.cookie_secure = c.cookie_secure});
    http::Response resp = chain.Serve("GET", "/api/v1/health", {}, c.tls);
    EXPECT_EQ(resp.headers.Has("Strict-Transport-Security"), c.sent) << c.cookie_secure << c.tls;
    if (c.sent) {
      EXPECT_EQ(resp.headers.Get("Strict-Transport-Security"),
                "max-age=31536000; includeSubDomains");
    }
  }
}

// Of the eight origins only the first and the last may reach connect-src. The others are empty or
// hold a semicolon, space, quote or line break, which could end the directive, add another source
// or split the header.
TEST(SecurityHeadersTest, PolicyListsOnlyWellFormedNodeOrigins) {
  Chain chain(
      {.origins = {"https://n2.example:8443", "", "https://evil;script-src *", "https://q'x",
                   "https://a b", "https://q\"x", "https://cr\r\nX: y", "http://10.0.0.3:8080"}});
  http::Response resp = chain.Serve("GET", "/");
  // The whole value is compared, so the order of the directives and the single space before each
  // added origin are fixed by this test too.
  EXPECT_EQ(resp.headers.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' "
            "https://fonts.googleapis.com; font-src 'self' https://fonts.gstatic.com; "
            "img-src 'self' data: blob: https:; connect-src 'self' https://n2.example:8443 "
            "http://10.0.0.3:8080; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
            "form-action 'self'");
}

// An identity with CR and LF would begin a second header line in the raw response, and an empty
// one tells the dashboard nothing; in both cases the header is left out.
TEST(NodeIDHeaderTest, SkipsEmptyOrUnsafeIdentity) {
  for (std::string id : {"", "c1/n1\r\nSet-Cookie: x=1"}) {
    Chain chain({.node_id = id});
    EXPECT_FALSE(chain.Serve("GET", "/api/v1/health").headers.Has("X-Node-Id"));
  }
}

// The layer's default for an API path is no-store, and the handler's value must survive it. A
// layer that set its value unconditionally after next() would break this.
TEST(CacheControlTest, HandlerMayReplaceIt) {
  Chain chain;
  chain.router.GET("/api/v1/app-icons/:slug", [](http::Request&, http::Response& resp) {
    resp.headers.Set("Cache-Control", "public, max-age=86400");
    resp.SetText(200, "icon");
  });
  EXPECT_EQ(chain.Serve("GET", "/api/v1/app-icons/x").headers.Get("Cache-Control"),
            "public, max-age=86400");
}

// The rows vary the Accept-Encoding and Connection headers, the path and the status. The extension
// check is case-sensitive: /img/logo.PNG is compressed while /img/logo.png is not. SVG is text and
// gains from compression, unlike the other image formats.
TEST(GzipTest, CompressesOnlyWhereAllowed) {
  const std::string big(2000, 'a');
  struct Case {
    std::string target;
    http::Headers headers;
    int status;
    bool compressed;
  };
  // Accept-Encoding is a list, so the layer has to find gzip among several entries and not compare
  // the whole value.
  const auto gzip = With({{"Accept-Encoding", "gzip, deflate"}});
  // Connection is a list as well: in the ws row Upgrade comes second, after keep-alive, and must
  // still be recognized.
  const Case cases[] = {
      {"/api/v1/hosts", gzip, 200, true},
      {"/api/v1/hosts", {}, 200, false},
      {"/api/v1/stream", gzip, 200, false},
      {"/api/v1/metrics", gzip, 200, false},
      {"/img/logo.png", gzip, 200, false},
      {"/img/photo.jpeg", gzip, 200, false},
      {"/img/logo.PNG", gzip, 200, true},
      {"/img/icon.svg", gzip, 200, true},
      {"/api/v1/ws", With({{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive, Upgrade"}}),
       200, false},
      {"/api/v1/hosts", gzip, 404, false},
      {"/api/v1/hosts", gzip, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    Chain chain;
    // The handler holds the row and big by reference, which works because it is only called within
    // this iteration.
    chain.router.GET(c.target,
                     [&](http::Request&, http::Response& resp) { resp.SetText(c.status, big); });
    http::Response resp = chain.Serve("GET", c.target, c.headers);
    EXPECT_EQ(resp.status, c.status);
    if (c.compressed) {
      EXPECT_EQ(resp.headers.Get("Content-Encoding"), "gzip");
      // Vary keeps a shared cache from handing the compressed body to a client that did not ask
      // for it.
      EXPECT_EQ(resp.headers.Get("Vary"), "Accept-Encoding");
      auto plain = http::GzipDecompress(resp.body);
      // ASSERT and not EXPECT, because the next check dereferences the optional, which is
      // undefined when it is empty.
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*plain, big);
    } else {
      EXPECT_FALSE(resp.headers.Has("Content-Encoding"));
      EXPECT_FALSE(resp.headers.Has("Vary"));
      EXPECT_EQ(resp.body, big);
    }
  }
}

// Even an empty input gzips to about 20 bytes of header and trailer, so compressing here would put
// a body on a 204, which may not have one.
TEST(GzipTest, EmptyBodyStaysEmpty) {
  Chain chain;
  chain.router.POST("/api/v1/auth/logout",
                    [](http::Request&, http::Response& resp) { resp.status = 204; });
  http::Response resp =
      chain.Serve("POST", "/api/v1/auth/logout", With({{"Accept-Encoding", "gzip"}}));
  EXPECT_TRUE(resp.body.empty());
  EXPECT_FALSE(resp.headers.Has("Content-Encoding"));
}

// The rows sit on both sides of the status borders: GET 302 stays at debug, GET 404 rises to info,
// and GET 503 is an error although reads are otherwise kept quiet.
TEST(LoggingTest, LevelByMethodAndStatus) {
  struct Case {
    std::string method;
    int status;
    log::Level level;
  };
  const Case cases[] = {
      {"GET", 200, log::Level::kDebug},   {"GET", 302, log::Level::kDebug},
      {"POST", 201, log::Level::kInfo},   {"GET", 404, log::Level::kInfo},
      {"DELETE", 404, log::Level::kInfo}, {"POST", 500, log::Level::kError},
      {"GET", 503, log::Level::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    Chain chain;
    chain.router.Handle(c.method, "/api/v1/thing",
                        [&](http::Request&, http::Response& resp) { resp.SetText(c.status, "x"); });
    chain.Serve(c.method, "/api/v1/thing");
    auto lines = chain.sink->Matching("HTTP Request");
    // Stops the test before lines[0] could read an empty vector. One line is the exact count
    // because the Chain has served one request.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.level);
    EXPECT_NE(lines[0].second.find("status=" + std::to_string(c.status)), std::string::npos);
  }
}

// The token is still present in req.target and req.raw_query; logging either of them in place of
// req.path would fail this test.
TEST(LoggingTest, LineCarriesFieldsInOrderWithoutQuery) {
  Chain chain;
  chain.router.GET("/api/v1/invitations/validate",
                   [](http::Request&, http::Response& resp) { resp.SetText(200, "ok"); });
  chain.Serve("GET", "/api/v1/invitations/validate?token=secret-token",
              With({{"User-Agent", "Mozilla/5.0 (X11)"}}));
  auto lines = chain.sink->Matching("HTTP Request");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].second;
  EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  // Each search starts behind the previous hit, which checks the order as well as the presence: a
  // status field before the path would not be found. The user agent holds a space, so its value is
  // expected in quotes.
  std::size_t pos = 0;
  for (std::string_view part :
       {"method=GET", "path=/api/v1/invitations/validate", "status=200",
        "duration=", "client_ip=192.0.2.7", "user_agent=\"Mozilla/5.0 (X11)\""}) {
    std::size_t at = line.find(part, pos);
    ASSERT_NE(at, std::string::npos) << part << " in " << line;
    pos = at + part.size();
  }
}

// The exception leaves LoggingMiddleware before its log call, which is why no request line is
// expected. Recovery must also throw away the status, body and content type that the first handler
// had already written.
TEST(RecoveryTest, ExceptionAnswers500WithoutBodyAndNoRequestLine) {
  Chain chain;
  chain.router.GET("/api/v1/boom", [](http::Request&, http::Response& resp) {
    resp.SetText(200, "partial");
    throw std::runtime_error("index out of range");
  });
  // An int is not a std::exception, so only a catch-all clause stops it. It has no what() text, so
  // for this target just the path is looked for in the report.
  chain.router.GET("/api/v1/odd", [](http::Request&, http::Response&) { throw 7; });
  for (std::string target : {"/api/v1/boom", "/api/v1/odd"}) {
    SCOPED_TRACE(target);
    http::Response resp = chain.Serve("GET", target, With({{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(resp.status, 500);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_FALSE(resp.headers.Has("Content-Type"));
    // Outer layers' rules still hold for the failure.
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(chain.panic_report.str().find(target), std::string::npos);
  }
  EXPECT_NE(chain.panic_report.str().find("index out of range"), std::string::npos);
  EXPECT_TRUE(chain.sink->Matching("HTTP Request").empty());
}

// The handler throws after the stream is open, so Recovery has to end it: the OnClose callback
// must run and the response must turn back into an ordinary 500. Otherwise whatever the callback
// releases would stay held.
TEST(RecoveryTest, StartedStreamIsEndedSoSubscribersAreReleased) {
  Chain chain;
  bool closed = false;
  chain.router.GET("/api/v1/stream", [&](http::Request&, http::Response& resp) {
    resp.StartStream()->OnClose([&] { closed = true; });
    throw std::runtime_error("subscribe failed");
  });
  http::Response resp = chain.Serve("GET", "/api/v1/stream");
  EXPECT_EQ(resp.status, 500);
  EXPECT_FALSE(resp.Streaming());
  EXPECT_TRUE(closed);
}

// The GET targets show both ways to miss: the stream route is not in the table, and
// /connectors/netbird is listed for POST only, so a lookup without the method would wrongly extend
// it.
TEST(LongWritesTest, OnlyListedRoutesGetTheLongDeadline) {
  Chain chain;
  auto ok = [](http::Request&, http::Response& resp) { resp.SetText(200, "ok"); };
  chain.router.POST("/api/v1/gateway/netbird-services/:id/adopt", ok);
  chain.router.GET("/api/v1/stream", ok);
  chain.router.GET("/api/v1/connectors/netbird", ok);
  chain.router.POST("/api/v1/gateway/import", ok);

  for (std::string target :
       {"/api/v1/gateway/netbird-services/svc-1/adopt", "/api/v1/gateway/import"}) {
    // Taken before the call, so it is no later than the clock reading inside the layer, and before
    // plus 180 seconds is a true lower bound for the new deadline.
    auto before = http::Request::Clock::now();
    chain.Serve("POST", target);
    EXPECT_GE(chain.last_deadline, before + kLongWriteTimeout) << target;
    EXPECT_NE(chain.last_deadline, Chain::kDeadline) << target;
  }

  for (std::string target : {"/api/v1/stream", "/api/v1/connectors/netbird"}) {
    chain.Serve("GET", target);
    EXPECT_EQ(chain.last_deadline, Chain::kDeadline) << target;
  }
}

// Looks at one request from three sides. The client gets the 401 without the detail and
// uncompressed, since error answers skip gzip; the request line shows the status that ErrorHandler
// set further in; and the detail goes to a debug line of its own.
TEST(ErrorHandlerTest, AppErrorReachesGzipClientPlainWithItsStatus) {
  Chain chain;
  chain.router.POST("/api/v1/auth/login", [](http::Request& req, http::Response&) {
    apperror::Attach(req, apperror::AppError{.Code = "invalid_credentials",
                                             .Message = "Invalid email or password",
                                             .HTTPStatus = 401,
                                             .Detail = "no such user"});
  });
  http::Response resp =
      chain.Serve("POST", "/api/v1/auth/login", With({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(resp.status, 401);
  EXPECT_FALSE(resp.headers.Has("Content-Encoding"));
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.body, R"({"code":"invalid_credentials","error":"Invalid email or password"})");

  auto request_lines = chain.sink->Matching("HTTP Request");
  ASSERT_EQ(request_lines.size(), 1u);
  EXPECT_NE(request_lines[0].second.find("status=401"), std::string::npos);
  auto hidden = chain.sink->Matching("error detail (hidden from client)");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, log::Level::kDebug);
  EXPECT_NE(hidden[0].second.find("no such user"), std::string::npos);
}

// A request that failed because a peer it needed turned it away for load (the cluster leader's
// limit on forwarded writes) is answered "too many requests" with the peer's wait, and one that
// got no answer in time "service unavailable", whichever way the handler reported the failure; a
// write the cluster committed but this node could not apply yet is answered as made, unless
// another write of the request may not have been made; a server error after this node's own
// database could not be reached is an outage to wait out as well; a note left by an earlier
// request on the same worker changes nothing.
TEST(ErrorHandlerTest, AFailureABusyPeerCausedAsksTheClientToComeBack) {
  // An empty retry_after stands for an answer that offers the client no wait.
  struct Case {
    std::string name;
    std::function<void(http::Request&, http::Response&)> handler;
    int status;
    std::string retry_after;
  };
  const Case cases[] = {
      {"written 500",
       [](http::Request&, http::Response& resp) {
         // The note turns this 500 into a 429, and the code and text the handler wrote are
         // replaced as well.
         overload::Note(std::chrono::seconds(3));
         httputil::WriteError(resp, 500, "internal_error", "Failed to delete user");
       },
       429, "3"},
      {"attached error",
       [](http::Request& req, http::Response&) {
         // A wait of zero still counts as a note: the answer becomes 429, only without a
         // Retry-After value.
         overload::Note(std::chrono::seconds(0));
         apperror::Attach(req, Error("raft: the leader is busy; try again later"));
       },
       429, ""},
      {"answered anyway",
       [](http::Request&, http::Response& resp) {
         // A handler that succeeded in spite of the note, say after a retry, keeps its 200.
         overload::Note(std::chrono::seconds(3));
         resp.SetJSON(200, "{}");
       },
       200, ""},
      {"noted by an earlier request",
       [](http::Request&, http::Response& resp) {
         // This handler makes no note itself. The loop below leaves notes behind before the
         // request, and the answer must remain a 500 instead of becoming 429, 503 or 202.
         httputil::WriteError(resp, 500, "no such table: connectors");
       },
       500, ""},
      {"leader did not answer",
       [](http::Request&, http::Response& resp) {
         overload::NoteUnavailable(std::chrono::seconds(2));
         httputil::WriteError(resp, 500, "internal_error", "Failed to issue token");
       },
       503, "2"},
      {"committed, not applied here",
       [](http::Request&, http::Response& resp) {
         // The write was made, so the client is not told to come back: repeating the request could
         // make the change twice.
         overload::NoteAppliedLater();
         httputil::WriteError(resp, 500, "internal_error", "Failed to create block");
       },
       202, ""},
      {"committed, not applied here, then a write that may not have been made",
       [](http::Request&, http::Response& resp) {
         // The unavailable note outranks the applied-later one. With one write in doubt the answer
         // may not claim success, so 202 gives way to 503 with the 2 second wait.
         overload::NoteAppliedLater();
         overload::NoteUnavailable(std::chrono::seconds(2));
         httputil::WriteError(resp, 500, "internal_error", "Failed to create block");
       },
       503, "2"},
      {"refused by a member whose layer restarts",
       [](http::Request&, http::Response& resp) {
         // The first note decides both the wait and the cause: 5 seconds, not 2. The quotes inside
         // the cause check that it is escaped when it is put into JSON.
         overload::NoteUnavailable(std::chrono::seconds(5), "the layer restarts \"now\"");
         overload::NoteUnavailable(std::chrono::seconds(2), "a later cause");
         httputil::WriteError(resp, 500, "internal_error", "Failed to create route");
       },
       503, "5"},
      {"the database cannot be reached",
       [](http::Request&, http::Response& resp) {
         // A store note gives the code service_unavailable and passes its text to the client,
         // whereas NoteUnavailable leads to leader_unavailable.
         overload::NoteStoreUnavailable(std::chrono::seconds(5), "The database is away");
         httputil::WriteError(resp, 500, "internal_error", "Failed to create block");
       },
       503, "5"},
      {"committed, then the database could not be read back",
       [](http::Request&, http::Response& resp) {
         // Unlike NoteUnavailable, a store note does not outrank applied-later: only the reading
         // back failed, the write itself stands, so the answer is 202.
         overload::NoteAppliedLater();
         overload::NoteStoreUnavailable(std::chrono::seconds(5), "The database is away");
         httputil::WriteError(resp, 500, "internal_error", "Failed to create block");
       },
       202, ""},
      {"the database is away and the handler answers for itself",
       [](http::Request&, http::Response& resp) {
         // The handler chose 503 itself instead of failing with a 500, so the note neither
         // replaces its body nor adds a Retry-After.
         overload::NoteStoreUnavailable(std::chrono::seconds(5), "The database is away");
         httputil::WriteError(resp, 503, "degraded", "not now");
       },
       503, ""},
      {"committed, and answered by the handler",
       [](http::Request&, http::Response& resp) {
         // The applied-later note does not turn a 404 into 202 either; the handler's own verdict
         // stands.
         overload::NoteAppliedLater();
         httputil::WriteError(resp, 404, "not_found", "Block not found");
       },
       404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    // The notes are left on the thread that Serve also runs on, before the request begins. All
    // four kinds are made, so that one carried over into the request would show in the status.
    if (c.name == "noted by an earlier request") {
      overload::Note(std::chrono::seconds(3));
      overload::NoteUnavailable(std::chrono::seconds(3));
      overload::NoteAppliedLater();
      overload::NoteStoreUnavailable(std::chrono::seconds(3), "left over");
    }
    chain.router.POST("/api/v1/users/7", c.handler);
    http::Response resp = chain.Serve("POST", "/api/v1/users/7", {});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.headers.Get("Retry-After"), c.retry_after);
    if (c.status == 429) {
      EXPECT_EQ(
          resp.body,
          R"({"code":"rate_limit_exceeded","error":"Too many requests, please try again later"})");
    }
    // Rows are told apart by their names, so renaming one can change which checks run on it. The
    // row "committed, then the database could not be read back" does not start with this prefix
    // and is checked as a 202 further down.
    if (c.name.starts_with("the database")) {
      const bool handlers_own = c.name.ends_with("answers for itself");
      // Parsed values are compared here, so the order of the keys in the body does not matter.
      EXPECT_EQ(nlohmann::json::parse(resp.body),
                handlers_own ? nlohmann::json({{"code", "degraded"}, {"error", "not now"}})
                             : nlohmann::json({{"code", "service_unavailable"},
                                               {"error", "The database is away"}}));
    } else if (c.status == 503) {
      // With a default given, value() returns the empty string when the key is absent, so a body
      // without a code fails the check instead of throwing.
      EXPECT_EQ(nlohmann::json::parse(resp.body).value("code", ""), "leader_unavailable");
      // The cause, where one was noted, in place of the general text: the first one stands.
      const bool named = c.name == "refused by a member whose layer restarts";
      // Both sides are booleans: the text must equal the noted cause in the row that gave one and
      // must differ from it in the other rows that reach this branch.
      EXPECT_EQ(nlohmann::json::parse(resp.body).value("error", "") == "the layer restarts \"now\"",
                named)
          << resp.body;
    }
    if (c.status == 202) {
      auto body = nlohmann::json::parse(resp.body);
      EXPECT_EQ(body.value("code", ""), "applied_later");
      // Only the word "made" is required, so the rest of the message can be reworded freely.
      EXPECT_NE(body.value("message", "").find("made"), std::string::npos) << resp.body;
    }
  }
}

// Covers answers without overload notes: errors attached to the request and failures the handler
// wrote itself, with debug on and off. Bodies are compared as exact strings, so the order of the
// keys counts too.
TEST(ErrorHandlerTest, RendersLastErrorOfTheList) {
  struct Case {
    std::string name;
    bool debug;
    std::function<void(http::Request&, http::Response&)> handler;
    int status;
    std::string body;
  };
  // Used both with and without debug, so the same error shows that Detail reaches the client only
  // in the first case.
  const apperror::AppError conflict{.Code = "email_taken",
                                    .Message = "Email already registered",
                                    .HTTPStatus = 409,
                                    .Detail = "unique constraint"};
  const Case cases[] = {
      {"detail shown in debug", true,
       [&](http::Request& req, http::Response&) { apperror::Attach(req, conflict); }, 409,
       R"({"code":"email_taken","error":"Email already registered","detail":"unique constraint"})"},
      {"plain error is internal", false,
       [](http::Request& req, http::Response&) {
         // An error that is no AppError carries no text meant for the client, so its words are
         // replaced by a fixed code and message.
         apperror::Attach(req, Error("database is locked"));
       },
       500, R"({"code":"internal_error","error":"Internal server error"})"},
      {"last one wins", false,
       [&](http::Request& req, http::Response&) {
         // Rendering the first error would give 500 internal_error, so the expected 409 shows
         // which one was taken.
         apperror::Attach(req, Error("first"));
         apperror::Attach(req, conflict);
       },
       409, R"({"code":"email_taken","error":"Email already registered"})"},
      {"written answer stands", false,
       [](http::Request& req, http::Response& resp) {
         // The handler answered before it attached the error, so the answer keeps its status and
         // body and the error text does not reach the client.
         resp.SetJSON(202, R"({"queued":true})");
         apperror::Attach(req, Error("late failure"));
       },
       202, R"({"queued":true})"},
      {"invalid status becomes 500", false,
       [](http::Request& req, http::Response&) {
         // Zero is no HTTP status, so 500 is sent in its place. The code and message are still
         // those of the AppError, unlike for a plain error or a 500 the handler wrote itself.
         apperror::Attach(req, apperror::AppError{.Code = "x", .Message = "y", .HTTPStatus = 0});
       },
       500, R"({"code":"x","error":"y"})"},
      {"no errors, nothing rendered", false,
       [](http::Request&, http::Response& resp) { resp.status = 204; }, 204, ""},
      {"a written 500 keeps only its code", false,
       [](http::Request&, http::Response& resp) {
         // Both the path in the message and the query in the extra field must disappear, so
         // masking the error text alone would not be enough.
         httputil::WriteErrorWith(resp, 500, "raft_wipe_failed", "remove /var/lib/x: busy",
                                  {{"detail", "SELECT secret FROM t"}});
       },
       500, R"({"code":"raft_wipe_failed","error":"Internal server error"})"},
      {"a written 500 without a code", false,
       [](http::Request&, http::Response& resp) {
         // With no code to keep, the answer is the generic text alone; none is made up for it.
         httputil::WriteError(resp, 500, "no such table: connectors");
       },
       500, R"({"error":"Internal server error"})"},
      {"a 500 written as the reason stands", false,
       [](http::Request& req, http::Response& resp) {
         apperror::WriteReason(req, resp, 500, "update_failed",
                               "SHA256SUMS is not signed by the release key");
       },
       500, R"({"code":"update_failed","error":"SHA256SUMS is not signed by the release key"})"},
      {"a reason without a code", false,
       [](http::Request& req, http::Response& resp) {
         // An empty code leaves the key out altogether instead of sending it blank, and the extra
         // field follows the error text.
         apperror::WriteReason(req, resp, 502, "", "peer b at 10.0.0.2:7000 cannot be reached",
                               {{"addr", "10.0.0.2:7000"}});
       },
       502, R"({"error":"peer b at 10.0.0.2:7000 cannot be reached","addr":"10.0.0.2:7000"})"},
      {"a written 500 in debug mode tells all", true,
       [](http::Request&, http::Response& resp) {
         httputil::WriteError(resp, 500, "no such table: connectors");
       },
       500, R"({"error":"no such table: connectors"})"},
      {"other written failures stand", false,
       [](http::Request&, http::Response& resp) {
         // Masking applies to a written 500: this 502 goes out with its own text although debug is
         // off.
         httputil::WriteError(resp, 502, "unreachable", "connection refused");
       },
       502, R"({"code":"unreachable","error":"connection refused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The debug flag is handed to ErrorHandler when the chain is built, so it cannot be switched
    // between requests on one Chain.
    Chain chain({.debug = c.debug});
    chain.router.POST("/api/v1/auth/register", c.handler);
    http::Response resp = chain.Serve("POST", "/api/v1/auth/register");
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

}  // namespace
}  // namespace keldra::api::middleware
