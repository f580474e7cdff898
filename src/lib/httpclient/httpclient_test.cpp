/*
 * Exercises the HTTP client against local peers: loopback servers with small handlers, a TCP peer
 * that stays silent, and a hand-written unix socket server. The tests cover what is sent and read
 * back, the body cap, time-outs, caller aborts, the address rule and the process-wide stop.
 * Handlers that must stall wait on a condition variable that the test releases once the client has
 * given up. The stop cannot be undone, so its test runs in a child process.
 */
#include "lib/httpclient/httpclient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/silent_peers.h"
#include "testing/temp_dir.h"

namespace keldra::httpclient {
namespace {

using namespace std::chrono_literals;

// The server reports what it saw in X-Seen headers and echoes the body, so a single answer checks
// both directions.
TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  testing::LoopbackServer server([](http::Request& req, http::Response& resp) {
    resp.headers.Add("X-Seen-Method", req.method);
    resp.headers.Add("X-Seen-Header", req.headers.Get("X-Custom"));
    resp.headers.Add("X-Seen-Type", req.headers.Get("Content-Type"));
    // The path picks the status, so one handler serves the success and the error case.
    resp.SetText(req.path == "/missing" ? 404 : 201, req.body);
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  auto resp = Do({.method = "POST",
                  .url = base + "/echo",
                  .headers = {{"X-Custom", "one"}, {"Content-Type", "application/json"}},
                  .body = R"({"a":1})"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->body, R"({"a":1})");
  EXPECT_EQ(resp->Header("x-seen-method"), "POST");
  EXPECT_EQ(resp->Header("X-Seen-Header"), "one");
  EXPECT_EQ(resp->Header("X-Seen-Type"), "application/json");

  // An error status is still an answer.
  resp = Do({.url = base + "/missing"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->status_text, "404 Not Found");
  EXPECT_EQ(resp->Header("X-Seen-Method"), "GET");

  // A method other than GET, POST and HEAD takes the custom request branch of the client.
  resp = Do({.method = "DELETE", .url = base + "/x"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header("X-Seen-Method"), "DELETE");
}

TEST(HttpClientTest, CapsTheBodyAndNeverFollowsARedirect) {
  testing::LoopbackServer server([](http::Request& req, http::Response& resp) {
    if (req.path == "/moved") {
      resp.headers.Add("Location", "http://127.0.0.1:1/elsewhere");
      return resp.SetText(302, "");
    }
    resp.SetText(200, std::string(4096, 'x'));
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  auto capped = Do({.url = base + "/big", .max_body = 1024});
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().Message().find("larger than 1024 bytes"), std::string::npos);
  // A body exactly as long as the cap is still accepted; only a longer one fails.
  auto whole = Do({.url = base + "/big", .max_body = 4096});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 4096u);

  // A redirect is handed back as the answer; credentials never travel to its target.
  auto moved = Do({.url = base + "/moved", .headers = {{"Authorization", "secret"}}});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 302);
}

TEST(HttpClientTest, NoAnswerIsAnError) {
  // A port with no listener makes the connection fail, so no answer exists to return.
  int port = testing::FreePort();
  auto resp = Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("127.0.0.1"), std::string::npos);

  // Header injection is refused before anything is sent.
  EXPECT_FALSE(Do({.url = "http://127.0.0.1:1/", .headers = {{"X-A", "b\r\nX-Evil: 1"}}}));
  // The colon in the name would otherwise turn this into a field X-A with a different value.
  EXPECT_FALSE(Do({.url = "http://127.0.0.1:1/", .headers = {{"X-A: b", "c"}}}));
  // Only HTTP is spoken.
  EXPECT_FALSE(Do({.url = "file:///etc/passwd"}));
}

TEST(HttpClientTest, TimeOutEndsTheWait) {
  // Declared before the server, so that they are destroyed after it and a handler still running
  // can use them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testing::LoopbackServer server([&](http::Request&, http::Response& resp) {
    std::unique_lock lock(mu);
    // The handler answers by itself after 20 s, which is within the client's default 30 s. If the
    // 100 ms limit were ignored, an answer would arrive and the test would fail.
    cv.wait_for(lock, 20s, [&] { return release; });
    resp.SetText(200, "late");
  });
  auto resp =
      Do({.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/slow", .timeout = 100ms});
  {
    // Setting the flag under the lock keeps the handler from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(resp);
}

TEST(HttpClientTest, BodyCapAndAbortEndTheExchange) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testing::LoopbackServer server([&](http::Request& req, http::Response& resp) {
    if (req.path == "/big") return resp.SetText(200, std::string(100000, 'x'));
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    resp.SetText(200, "late");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  auto big = Do({.url = base + "/big", .max_body = 1000});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("larger than 1000 bytes"), std::string::npos);
  // The same body passes when the cap equals its length of 100000.
  EXPECT_TRUE(Do({.url = base + "/big", .max_body = 100000}));

  // An exchange its caller gives up on ends without waiting for the time-out.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  // The time-out of 30 s is longer than the handler's 20 s wait, so an ignored abort would end in
  // a late answer and not in an error.
  auto slow = Do({.url = base + "/slow", .timeout = 30s, .aborted = [&] { return stop.load(); }});
  stopper.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(slow);
}

// Runs in a child of its own, since the stop lasts for the life of the process: 0 when a
// request that its caller would let wait a minute ends at the stop, and one made after the stop
// fails before it connects.
int StopAllEndsRequests() {
  testing::SilentTcpPeer peer;
  std::promise<Result<Response>> done;
  auto ended = done.get_future();
  std::thread caller([&] { done.set_value(Do({.url = peer.URL() + "/", .timeout = 60s})); });
  // Waits up to 10 s (2000 times 5 ms) for the peer to take the connection, so that the stop meets
  // a request in flight and not one that Do refuses at its start.
  for (int i = 0; i < 2000 && peer.Taken() == 0; ++i) std::this_thread::sleep_for(5ms);
  StopAll();
  // The 30 s limit is half the request's own time-out, so a request that ends in time was not
  // ended by that time-out.
  const bool in_time = ended.wait_for(30s) == std::future_status::ready;
  if (!in_time) {
    std::fprintf(stderr, "the request in flight outlived the stop\n");
    // The caller thread is still inside Do here. Returning would destroy a joinable thread and
    // terminate the process, so the child leaves at once with its own code.
    std::_Exit(1);
  }
  caller.join();
  Result<Response> first = ended.get();
  if (first || !first.error().Is(kErrStopping)) {
    std::fprintf(stderr, "in flight: %s\n", first ? "answered" : first.error().Message().c_str());
    return 2;
  }
  // An unchanged count shows that the later request made no connection, not merely that it failed.
  const int before = peer.Taken();
  Result<Response> later = Do({.url = peer.URL() + "/", .timeout = 60s});
  if (later || !later.error().Is(kErrStopping) || peer.Taken() != before) {
    std::fprintf(stderr, "after the stop: %s\n",
                 later ? "answered" : later.error().Message().c_str());
    return 3;
  }
  return 0;
}

TEST(HttpClientTest, StopAllEndsRequestsInFlightAndRefusesNewOnes) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is the function's result: 1, 2 or 3 tells which stage failed. The stop stays in
  // the child, so the other tests can still send requests.
  EXPECT_EXIT(std::exit(StopAllEndsRequests()), ::testing::ExitedWithCode(0), "");
}

TEST(HttpClientTest, SpeaksOverAUnixSocket) {
  testing::TempDir dir;
  std::string path = dir.Join("api.sock");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than the field, so that the zeroed structure leaves a
  // terminating zero after it.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening before the client starts lets its connection queue up even if the peer thread has
  // not reached accept.
  ASSERT_EQ(listen(listener, 1), 0);

  std::string seen;
  std::thread peer([&] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    // The request may arrive in pieces. A GET without a body ends at the blank line, so reading
    // stops there.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
  });
  // The name "docker" is not looked up; it appears only in the Host header, which is checked
  // below.
  auto resp = Do({.url = "http://docker/v1.43/info", .timeout = 10s, .unix_socket = path});
  // seen is written by the peer thread, so it may be read only after this join.
  peer.join();
  close(listener);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_NE(seen.find("GET /v1.43/info HTTP/1.1"), std::string::npos);
  EXPECT_NE(seen.find("Host: docker"), std::string::npos);
}

TEST(HttpClientTest, AddressGateChecksTheAddressConnectedTo) {
  struct Case {
    std::string ip;
    bool allowed;
  } cases[] = {
      {"169.254.169.254", false}, {"169.254.0.1", false},   {"fe80::1", false},
      {"febf::1", false},         {"fd00:ec2::254", false}, {"::ffff:169.254.169.254", false},
      {"not an address", false},  {"127.0.0.1", true},      {"::1", true},
      {"10.0.0.5", true},         {"192.168.1.10", true},   {"169.253.255.255", true},
      {"169.255.0.0", true},      {"fec0::1", true},        {"fd00:ec2::253", false},
      {"fd00:ec3::1", true},      {"fd01:ec2::254", true},  {"::ffff:10.0.0.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NotLinkLocalOrMetadata(c.ip), c.allowed) << c.ip;

  // Whatever form the URL writes the address in, the address connected to is what is checked;
  // nothing is dialled.
  for (const char* url :
       {"http://169.254.169.254/latest/meta-data/", "http://2852039166/", "http://0xa9fea9fe/",
        "http://0251.0376.0251.0376/", "http://169.254.43518/", "http://[fe80::1]:8006/",
        "http://[fd00:ec2::254]/", "http://[::ffff:169.254.169.254]/"}) {
    auto resp = Do({.url = url,
                    .timeout = 5s,
                    .use_env_proxy = false,
                    .allow_address = NotLinkLocalOrMetadata});
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(resp.error().Is(kErrAddressRefused)) << url << ": " << resp.error().Message();
  }

  // Loopback and the LAN stay reachable: a refused port is an ordinary failure.
  testing::LoopbackServer server(
      [](http::Request&, http::Response& resp) { resp.SetText(200, "ok"); });
  auto ok = Do({.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/",
                .allow_address = NotLinkLocalOrMetadata});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "ok");
  auto closed = Do({.url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/",
                    .allow_address = NotLinkLocalOrMetadata});
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().Is(kErrAddressRefused)) << closed.error().Message();
}

}  // namespace
}  // namespace keldra::httpclient
