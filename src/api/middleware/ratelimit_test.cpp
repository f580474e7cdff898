#include "api/middleware/ratelimit.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "api/middleware/address_block.h"
#include "api/middleware/middleware.h"
#include "lib/http/router.h"
#include "testing/fake_clock.h"

namespace keldra::api::middleware {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kRefusal =
    R"({"code":"rate_limit_exceeded","error":"Too many requests, please try again later"})";

// The open routes of the sign-in area with their limiters, as the router mounts them.
class LimitedRouter {
 public:
  explicit LimitedRouter(RateLimitTable& table, std::vector<std::string> trusted = {}) {
    http::TrustedProxies proxies;
    for (const auto& t : trusted) EXPECT_TRUE(proxies.Add(t).has_value());
    router.SetTrustedProxies(std::move(proxies));
    router.Use(CacheControl());
    RouteLimiters l = table.NewRouteLimiters();
    auto ok = [](http::Request&, http::Response& resp) { resp.SetJSON(200, "{}"); };
    auto v1 = router.Group("/api/v1");
    v1.POST("/auth/login", ok, {l.Auth});
    v1.POST("/auth/refresh", ok, {l.Auth});
    v1.GET("/invitations/validate", ok, {l.Auth});
    v1.POST("/auth/passkey/login/begin", ok, {l.PasskeyLogin});
    v1.POST("/raft/join", ok, {l.RaftJoin});
    // A layer in front that has authenticated the sender names it.
    auto name_sender = [](http::Request& req, http::Response&, const http::Next& next) {
      if (auto from = req.headers.Get("X-Test-Sender"); !from.empty()) {
        req.Set(kRateLimitClientKey, "node:" + std::string(from));
      }
      next();
    };
    v1.POST("/raft/forward", ok, {name_sender, l.RaftForward});
  }

  http::Response Send(std::string method, std::string path, std::string remote,
                      std::string forwarded_for = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = req.target = std::move(path);
    req.remote_ip = std::move(remote);
    if (!forwarded_for.empty()) req.headers.Add("X-Forwarded-For", forwarded_for);
    http::Response resp;
    router.Serve(req, resp);
    return resp;
  }

  // How many of n requests pass the limiter.
  int Admitted(int n, std::string method, std::string path, std::string remote,
               std::string forwarded_for = {}) {
    int admitted = 0;
    for (int i = 0; i < n; ++i) {
      if (Send(method, path, remote, forwarded_for).status == 200) ++admitted;
    }
    return admitted;
  }

  http::Router router;
};

// A sweeper clock the test turns by hand: each Tick lets exactly one sweep run.
class ManualTicks {
 public:
  SweepWait Wait() {
    return [this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      ++waiting_rounds_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return ticks_ > 0; });
      if (stop.stop_requested()) return false;
      --ticks_;
      return true;
    };
  }
  // Lets one sweep run and returns once the sweeper is waiting again, so the sweep is done.
  void TickAndSettle() {
    std::unique_lock lock(mu_);
    int seen = waiting_rounds_;
    ++ticks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_rounds_ > seen; });
  }
  void AwaitFirstWait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_rounds_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int ticks_ = 0;
  int waiting_rounds_ = 0;
};

// Senders that a layer in front has named keep budgets of their own although they share an
// address; an unnamed request still counts against the address.
TEST(RateLimitTest, ANamedSenderHasItsOwnBudgetBesideItsAddress) {
  testing::FakeClock clock;
  RateLimitTable table(clock);
  LimitedRouter r(table);
  auto send = [&](std::string sender) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/v1/raft/forward";
    req.remote_ip = "198.51.100.9";
    if (!sender.empty()) req.headers.Set("X-Test-Sender", sender);
    http::Response resp;
    r.router.Serve(req, resp);
    return resp.status;
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(send("b"), 200) << i;
  EXPECT_EQ(send("b"), 429);
  EXPECT_EQ(send("c"), 200) << "another node on the same machine";
  EXPECT_EQ(send(""), 200) << "the address's own bucket is untouched";
}

TEST(RateLimitTest, EleventhLoginWithinBurstIsRefused) {
  testing::FakeClock clock;
  RateLimitTable table(clock);
  LimitedRouter r(table);
  EXPECT_EQ(r.Admitted(10, "POST", "/api/v1/auth/login", "198.51.100.4"), 10);
  http::Response refused = r.Send("POST", "/api/v1/auth/login", "198.51.100.4");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kRefusal);
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(refused.headers.Has("Retry-After"));
  // The refusal passed the global chain like any answer.
  EXPECT_EQ(refused.headers.Get("Cache-Control"), "no-store");
}

TEST(RateLimitTest, TokensRefillAtTheLimiterRate) {
  testing::FakeClock clock;
  RateLimitTable table(clock);
  LimitedRouter r(table);
  ASSERT_EQ(r.Admitted(11, "POST", "/api/v1/auth/login", "198.51.100.4"), 10);
  clock.Advance(milliseconds(5900));
  EXPECT_EQ(r.Admitted(1, "POST", "/api/v1/auth/login", "198.51.100.4"), 0);
  clock.Advance(milliseconds(100));
  EXPECT_EQ(r.Admitted(2, "POST", "/api/v1/auth/login", "198.51.100.4"), 1);
  // Fractions accumulate and the bucket never holds more than its burst.
  clock.Advance(minutes(30));
  EXPECT_EQ(r.Admitted(12, "POST", "/api/v1/auth/login", "198.51.100.4"), 10);
}

TEST(RateLimitTest, RoutesOfOneLimiterShareABucketOtherLimitersDoNot) {
  testing::FakeClock clock;
  RateLimitTable table(clock);
  LimitedRouter r(table);
  const std::string ip = "198.51.100.4";
  EXPECT_EQ(r.Admitted(5, "POST", "/api/v1/auth/login", ip), 5);
  EXPECT_EQ(r.Admitted(1, "POST", "/api/v1/auth/refresh", ip), 1);
  // Four tokens left for every route of the same limiter.
  EXPECT_EQ(r.Admitted(6, "GET", "/api/v1/invitations/validate", ip), 4);
  // The passkey login and the cluster join have buckets of their own.
  EXPECT_EQ(r.Admitted(11, "POST", "/api/v1/auth/passkey/login/begin", ip), 10);
  EXPECT_EQ(r.Admitted(6, "POST", "/api/v1/raft/join", ip), 5);
}

TEST(RateLimitTest, ClientsAreKeyedByResolvedAddress) {
  struct Case {
    std::string name;
    std::vector<std::string> trusted;
    std::string other_forwarded_for;
    bool share_bucket;
  };
  const Case cases[] = {
      {"different peers", {}, "", false},
      // A proxy that is not trusted is the client: everyone behind it shares its bucket.
      {"untrusted proxy", {}, "203.0.113.9", true},
      {"trusted proxy", {"10.0.0.0/8"}, "203.0.113.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    RateLimitTable table(clock);
    LimitedRouter r(table, c.trusted);
    bool behind_proxy = !c.other_forwarded_for.empty();
    std::string first_peer = behind_proxy ? "10.0.0.2" : "198.51.100.4";
    std::string second_peer = behind_proxy ? "10.0.0.2" : "198.51.100.5";
    ASSERT_EQ(
        r.Admitted(10, "POST", "/api/v1/auth/login", first_peer, behind_proxy ? "203.0.113.8" : ""),
        10);
    int second = r.Admitted(1, "POST", "/api/v1/auth/login", second_peer, c.other_forwarded_for);
    EXPECT_EQ(second, c.share_bucket ? 0 : 1);
  }
}

TEST(RateLimitTest, SignInBucketsKeyIPv6ByItsSlash64) {
  struct Case {
    std::string address, block;
  };
  const Case blocks[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:198.51.100.4", "198.51.100.4"},
      {"198.51.100.4", "198.51.100.4"},
      {"not an address", "not an address"},
  };
  for (const Case& c : blocks) EXPECT_EQ(AddressBlock(c.address), c.block) << c.address;

  testing::FakeClock clock;
  RateLimitTable table(clock);
  LimitedRouter r(table);
  // Two hundred addresses of one /64 draw from one bucket, on the password and passkey sign-ins.
  int admitted = 0, passkey = 0;
  for (int i = 1; i <= 200; ++i) {
    std::string addr = "2001:db8:1:2::" + std::to_string(i);
    admitted += r.Admitted(1, "POST", "/api/v1/auth/login", addr);
    passkey += r.Admitted(1, "POST", "/api/v1/auth/passkey/login/begin", addr);
  }
  EXPECT_EQ(admitted, 10);
  EXPECT_EQ(passkey, 10);
  // The next /64 is another network.
  EXPECT_EQ(r.Admitted(1, "POST", "/api/v1/auth/login", "2001:db8:1:3::1"), 1);
  // Limiters that count nodes keep counting each address.
  EXPECT_EQ(r.Admitted(5, "POST", "/api/v1/raft/join", "2001:db8:1:2::1"), 5);
  EXPECT_EQ(r.Admitted(5, "POST", "/api/v1/raft/join", "2001:db8:1:2::2"), 5);
}

// Checks that dial what a signed-in administrator types are limited per account: another
// account behind the same address keeps its own allowance, and one account cannot escape its
// bucket by changing address. A request without an account falls back to its address.
TEST(RateLimitTest, AKeyedLimiterCountsPerKey) {
  testing::FakeClock clock;
  RateLimitTable table(clock);
  http::Router router;
  auto ok = [](http::Request&, http::Response& resp) { resp.SetJSON(200, "{}"); };
  auto account = [](const http::Request& req) { return std::string(req.headers.Get("X-Account")); };
  router.Group("/api/v1").POST("/check", ok, {table.NewLimiter(2, 1.0 / 60, account)});
  auto send = [&](std::string remote, std::string who) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/v1/check";
    req.remote_ip = std::move(remote);
    if (!who.empty()) req.headers.Add("X-Account", who);
    http::Response resp;
    router.Serve(req, resp);
    return resp.status;
  };
  EXPECT_EQ(send("198.51.100.1", "account:1"), 200);
  EXPECT_EQ(send("198.51.100.2", "account:1"), 200);
  EXPECT_EQ(send("198.51.100.3", "account:1"), 429);
  EXPECT_EQ(send("198.51.100.1", "account:2"), 200);
  EXPECT_EQ(send("198.51.100.1", ""), 200);
  EXPECT_EQ(send("198.51.100.1", ""), 200);
  EXPECT_EQ(send("198.51.100.1", ""), 429);
}

TEST(RateLimitTest, SweeperDropsIdleBucketsOnly) {
  testing::FakeClock clock;
  ManualTicks ticks;
  RateLimitTable table(clock, ticks.Wait());
  LimitedRouter r(table);
  ticks.AwaitFirstWait();

  ASSERT_EQ(r.Admitted(11, "POST", "/api/v1/auth/login", "198.51.100.4"), 10);
  clock.Advance(minutes(5));
  ASSERT_EQ(r.Admitted(1, "POST", "/api/v1/auth/login", "198.51.100.5"), 1);
  clock.Advance(minutes(4));
  ASSERT_EQ(r.Admitted(1, "POST", "/api/v1/raft/join", "198.51.100.6"), 1);
  clock.Advance(minutes(1) + seconds(1));
  ASSERT_EQ(table.Size(), 3u);

  ticks.TickAndSettle();
  // Only the first client has been quiet for more than ten minutes.
  EXPECT_EQ(table.Size(), 2u);
  // Its bucket comes back full on the next request.
  EXPECT_EQ(r.Admitted(11, "POST", "/api/v1/auth/login", "198.51.100.4"), 10);

  table.StopSweeper();
  table.StopSweeper();
}

TEST(RateLimitTest, RefusedRequestsCountAsActivity) {
  testing::FakeClock clock;
  RateLimitTable table(clock);
  http::Router router;
  router.GET("/x", [](http::Request&, http::Response& resp) { resp.SetText(200, "ok"); },
             {table.NewLimiter(1, 0)});
  auto send = [&] {
    http::Request req;
    req.method = "GET";
    req.path = req.target = "/x";
    req.remote_ip = "192.0.2.1";
    http::Response resp;
    router.Serve(req, resp);
    return resp.status;
  };
  ASSERT_EQ(send(), 200);
  clock.Advance(minutes(9));
  ASSERT_EQ(send(), 429);
  clock.Advance(minutes(9));
  table.Sweep();
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(send(), 429);
  clock.Advance(minutes(10) + seconds(1));
  table.Sweep();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(send(), 200);
}

TEST(RateLimitTest, ProcessWideSweeperStopsOnce) {
  http::Middleware limiter = RateLimitMiddleware(1, 0);
  http::Router router;
  router.GET("/x", [](http::Request&, http::Response& resp) { resp.SetText(200, "ok"); },
             {limiter});
  auto send = [&] {
    http::Request req;
    req.method = "GET";
    req.path = req.target = "/x";
    req.remote_ip = "192.0.2.1";
    http::Response resp;
    router.Serve(req, resp);
    return resp.status;
  };
  EXPECT_EQ(send(), 200);
  EXPECT_EQ(send(), 429);
  StopRateLimiterCleanup();
  StopRateLimiterCleanup();
  // Limiters keep working after the sweeper has stopped.
  EXPECT_EQ(send(), 429);
}

}  // namespace
}  // namespace keldra::api::middleware
