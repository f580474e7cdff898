#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "lib/http/server.h"
#include "lib/log/logger.h"

// A plain-HTTP server on a free loopback port, for tests of code that calls out over HTTP. Header
// only: tests that use it link keldra_lib_http.
namespace keldra::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler handler) : server_(Options(), std::move(handler), Quiet()) {
    auto st = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  ~LoopbackServer() { (void)server_.Shutdown(std::chrono::seconds(5)); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return server_.Port(); }

 private:
  static http::ServerOptions Options() {
    http::ServerOptions o;
    o.plain_only = true;
    o.io_threads = 1;
    o.min_workers = 2;
    return o;
  }
  static log::Logger Quiet() {
    log::Options o;
    o.level = log::Level::kError;
    o.to_stderr = false;
    return log::Logger(o);
  }

  http::Server server_;
};

}  // namespace keldra::testing
