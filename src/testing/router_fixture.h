#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/config/config.h"
#include "app/di/container.h"
#include "app/server/router.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"
#include "testing/container_config.h"
#include "testing/http_request.h"
#include "testing/temp_dir.h"

namespace keldra::testing {

// The server's router over a real container on a throw-away SQLite file, and requests served
// through it as the HTTP server would hand them over.
class RouterFixture : public ::testing::Test {
 protected:
  static log::Logger Quiet() {
    log::Options o;
    o.to_stderr = false;
    return log::Logger(o);
  }

  app::di::Container& Container() {
    if (!container_) {
      auto built = app::di::NewContainer(Quiet(), ContainerConfig(dir_));
      EXPECT_TRUE(built) << built.error().Message();
      container_ = std::move(*built);
    }
    return *container_;
  }

  std::unique_ptr<http::Router> Build() {
    auto r = app::server::setupRouter(
        {.logger = Quiet(), .cfg = cfg_, .container = Container(), .dashboard = files_});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  static http::Response ServeRequest(const http::Router& router, http::Request req) {
    http::Response resp;
    router.Serve(req, resp);
    return resp;
  }

  app::config::Config cfg_;
  http::FileSet files_;
  TempDir dir_;
  std::unique_ptr<app::di::Container> container_;
};

}  // namespace keldra::testing
