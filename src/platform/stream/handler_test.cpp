#include "platform/stream/handler.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "testing/chunked.h"
#include "testing/ports.h"

namespace keldra::platform::stream {
namespace {

using namespace std::chrono_literals;

log::Logger Quiet() {
  log::Options o;
  o.to_stderr = false;
  return log::Logger(o);
}

// One event-stream request over a plain socket, read the way a browser sees it: the head, then
// the chunked body chunk by chunk (the server writes one chunk per event or comment).
class StreamClient {
 public:
  StreamClient(int port, std::string_view target) : fd_(keldra::testing::ConnectLoopback(port)) {
    // A stream that never writes again fails the read instead of hanging the test.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    ok_ = fd_ >= 0 && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  }
  ~StreamClient() { Disconnect(); }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Status and lower-cased header names; status 0 when no head came.
  int ReadHead(std::map<std::string, std::string>& headers) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = strings::Split(head, "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      headers[strings::ToLower(lines[i].substr(0, colon))] =
          std::string(strings::Trim(lines[i].substr(colon + 1)));
    }
    return lines.empty() || lines[0].size() < 12 ? 0
                                                 : std::stoi(std::string(lines[0].substr(9, 3)));
  }

  // The next chunk; "" for the terminating one, nothing when the connection ended first.
  std::optional<std::string> ReadChunk() {
    return keldra::testing::TakeChunk(buf_, [this] { return Fill(); });
  }

  // The next chunk that is not a keep-alive comment, counting the comments passed over.
  std::optional<std::string> ReadPastKeepAlives(int* skipped = nullptr) {
    std::optional<std::string> chunk;
    while ((chunk = ReadChunk()) && *chunk == kKeepAlive) {
      if (skipped) ++*skipped;
    }
    return chunk;
  }

  static constexpr std::string_view kKeepAlive = ": keepalive\n\n";

  bool ok() const { return ok_; }

 private:
  bool Fill() {
    char tmp[8192];
    ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool ok_ = false;
  std::string buf_;
};

std::string Event(std::string_view json) {
  return "event: metrics\ndata: " + std::string(json) + "\n\n";
}

// The endpoint as the router mounts it, served on loopback, where this machine is host 1 and no
// other host is known.
class StreamHandlerTest : public ::testing::Test {
 protected:
  void Serve(std::chrono::nanoseconds write_timeout = 60s,
             std::chrono::nanoseconds keepalive = 20ms) {
    // A registry that cannot be read knows no host, as a failed lookup answers.
    auto known = [this](std::uint32_t id) { return !registry_down_ && id == 1; };
    handler_ =
        std::make_unique<Handler>(broker_, known, HandlerOptions{.keepalive_interval = keepalive});
    router_.GET("/api/v1/stream", [this](http::Request& req, http::Response& resp) {
      handler_->HandleStream(req, resp);
    });
    ASSERT_TRUE(router_.Err());
    http::ServerOptions o;
    o.plain_only = true;
    o.write_timeout = write_timeout;
    server_ = std::make_unique<http::Server>(o, router_.AsHandler(), Quiet());
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
  }

  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);
  }

  // Opens a stream and reads its head; the handler has subscribed (or not) before the head goes
  // out, so a message published after this reaches it.
  std::unique_ptr<StreamClient> Open(std::string_view target) {
    auto c = std::make_unique<StreamClient>(server_->Port(), target);
    EXPECT_TRUE(c->ok());
    std::map<std::string, std::string> headers;
    EXPECT_EQ(c->ReadHead(headers), 200) << target;
    EXPECT_EQ(headers["content-type"], "text/event-stream") << target;
    EXPECT_EQ(headers["cache-control"], "no-cache") << target;
    EXPECT_EQ(headers["connection"], "keep-alive") << target;
    EXPECT_EQ(headers["x-accel-buffering"], "no") << target;
    EXPECT_EQ(headers.count("content-encoding"), 0u) << target;
    return c;
  }

  // Publishes until the broker has count subscriptions; they go away when a write shows that
  // the client has left.
  bool PublishUntilSubscribers(std::size_t count) {
    for (int i = 0; i < 2000 && broker_.Subscribers() != count; ++i) {
      broker_.Publish("{}");
      std::this_thread::sleep_for(10ms);
    }
    return broker_.Subscribers() == count;
  }

  std::atomic<bool> registry_down_{false};
  platform::stream::Broker broker_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(StreamHandlerTest, HostIdDecidesBetweenEveryMessageAndKeepAlivesOnly) {
  Serve();
  struct Case {
    const char* query;
    bool events;
  } cases[] = {
      {"", true},
      {"?host_id=", true},
      {"?host_id=0", true},
      {"?host_id=abc", true},
      {"?host_id=4294967296", true},
      {"?host_id=1", true},  // this machine: still every host's messages
      {"?host_id=9", false},
  };
  for (const Case& c : cases) {
    std::string target = std::string("/api/v1/stream") + c.query;
    auto client = Open(target);
    if (c.events) {
      broker_.Publish(R"({"collecting_host_id":1,"timestamp":"t1"})");
      broker_.Publish(R"({"collecting_host_id":2,"cpu":{"usage":0.5}})");
      EXPECT_EQ(client->ReadPastKeepAlives().value_or("?"),
                Event(R"({"collecting_host_id":1,"timestamp":"t1"})"))
          << target;
      EXPECT_EQ(client->ReadPastKeepAlives().value_or("?"),
                Event(R"({"collecting_host_id":2,"cpu":{"usage":0.5}})"))
          << target;
    } else {
      EXPECT_EQ(broker_.Subscribers(), 0u) << target;
      for (int i = 0; i < 3; ++i) {
        broker_.Publish(R"({"collecting_host_id":9})");
        EXPECT_EQ(client->ReadChunk().value_or("?"), StreamClient::kKeepAlive) << target;
      }
    }
    client->Disconnect();
    EXPECT_TRUE(PublishUntilSubscribers(0)) << target;
  }
}

TEST_F(StreamHandlerTest, FailingHostLookupGivesKeepAlivesOnly) {
  Serve();
  registry_down_ = true;
  auto client = Open("/api/v1/stream?host_id=1");
  EXPECT_EQ(broker_.Subscribers(), 0u);
  broker_.Publish(R"({"collecting_host_id":1})");
  EXPECT_EQ(client->ReadChunk().value_or("?"), StreamClient::kKeepAlive);
  // A non-numeric id never reaches the registry, so the full stream is served all the same.
  auto full = Open("/api/v1/stream?host_id=x");
  broker_.Publish(R"({"collecting_host_id":1})");
  EXPECT_EQ(full->ReadPastKeepAlives().value_or("?"), Event(R"({"collecting_host_id":1})"));
}

TEST_F(StreamHandlerTest, CloseAllEndsEveryStreamAndLaterOnesAtOnce) {
  Serve();
  auto a = Open("/api/v1/stream");
  auto b = Open("/api/v1/stream?host_id=1");
  auto idle = Open("/api/v1/stream?host_id=9");
  ASSERT_EQ(broker_.Subscribers(), 2u);

  broker_.CloseAll();
  for (StreamClient* c : {a.get(), b.get(), idle.get()}) {
    // Keep-alive comments may come before the end; nothing else does.
    EXPECT_EQ(c->ReadPastKeepAlives().value_or("?"), "");
  }
  EXPECT_EQ(broker_.Subscribers(), 0u);

  // After the broker has closed: 200, the headers, and an empty body.
  for (const char* target : {"/api/v1/stream", "/api/v1/stream?host_id=9"}) {
    auto late = Open(target);
    EXPECT_EQ(late->ReadChunk().value_or("?"), "") << target;
  }
}

TEST_F(StreamHandlerTest, EveryStreamQuietForAnIntervalGetsAKeepAlive) {
  Serve();
  auto full = Open("/api/v1/stream");
  auto mine = Open("/api/v1/stream?host_id=1");
  broker_.Publish(R"({"collecting_host_id":1})");
  for (StreamClient* c : {full.get(), mine.get()}) {
    EXPECT_EQ(c->ReadPastKeepAlives().value_or("?"), Event(R"({"collecting_host_id":1})"));
    // Nothing more is published: what follows can only be comments.
    EXPECT_EQ(c->ReadChunk().value_or("?"), StreamClient::kKeepAlive);
    EXPECT_EQ(c->ReadChunk().value_or("?"), StreamClient::kKeepAlive);
  }
}

TEST_F(StreamHandlerTest, AStreamCarryingEventsGetsNoKeepAlivesBetweenThem) {
  // Events follow one another far faster than the interval; the comments of a stream for an
  // unknown host, which carries no events, show that whole intervals went by meanwhile.
  Serve(60s, 500ms);
  auto busy = Open("/api/v1/stream");
  auto idle = Open("/api/v1/stream?host_id=9");
  std::atomic<int> idle_comments{0};
  std::thread idle_reader([&] {
    while (idle_comments < 3 && idle->ReadChunk().value_or("") == StreamClient::kKeepAlive) {
      ++idle_comments;
    }
  });
  int busy_comments = 0;
  for (int i = 0; i < 2000 && idle_comments < 3; ++i) {
    const std::string msg = R"({"n":)" + std::to_string(i) + "}";
    broker_.Publish(msg);
    ASSERT_EQ(busy->ReadPastKeepAlives(&busy_comments).value_or("?"), Event(msg));
    std::this_thread::sleep_for(5ms);
  }
  idle_reader.join();
  EXPECT_EQ(idle_comments, 3);
  EXPECT_EQ(busy_comments, 0);
}

TEST_F(StreamHandlerTest, StreamOutlivesTheServerWriteTimeout) {
  Serve(200ms);
  auto client = Open("/api/v1/stream");
  for (int i = 0; i < 8; ++i) {
    std::string msg = R"({"n":)" + std::to_string(i) + "}";
    broker_.Publish(msg);
    EXPECT_EQ(client->ReadPastKeepAlives().value_or("?"), Event(msg));
    // Busy and quiet spells, each longer than the write time-out in the end.
    std::this_thread::sleep_for(i == 4 ? 500ms : 80ms);
  }
  EXPECT_EQ(broker_.Subscribers(), 1u);
}

}  // namespace
}  // namespace keldra::platform::stream
