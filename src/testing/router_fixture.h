#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/config/config.h"
#include "app/di/container.h"
#include "app/server/router.h"
#include "auth/invitations/service.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "lib/base/context.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"
#include "testing/container_config.h"
#include "testing/http_request.h"
#include "testing/temp_dir.h"

namespace keldra::testing {

// The server's router over a real container on a throw-away SQLite file, and requests served
// through it as the HTTP server would hand them over. A subsystem's own folder tests its routes
// through it: they are mounted as the module list mounts them, behind their access classes.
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

  static http::Response Serve(const http::Router& router, std::string method,
                              std::string_view target, std::string body = {},
                              http::Headers headers = {}) {
    http::Request req = RouterRequest(std::move(method), target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return ServeRequest(router, std::move(req));
  }

  // The first account (an administrator), or one invited by it (a user), and a bearer header
  // carrying its access token.
  http::Headers Account(const std::string& email) {
    const Context ctx = Context::Background();
    std::optional<std::string> invite;
    if (auto admin =
            Container().Find<auth::users::UserService>()->GetByEmail(ctx, "admin@example.com");
        admin && *admin) {
      auto created = Container().Find<auth::invitations::Service>()->CreateInvitation(
          ctx, (*admin)->ID, "http://localhost", email);
      EXPECT_TRUE(created) << created.error().Message();
      invite = created->Token;
    }
    auto user =
        Container().Find<auth::users::UserService>()->Register(ctx, email, "password123", invite);
    EXPECT_TRUE(user) << user.error().Message();
    auto pair = Container().Find<auth::users::TokenService>()->GenerateTokens(ctx, *user);
    EXPECT_TRUE(pair) << pair.error().Message();
    http::Headers headers;
    headers.Set("Authorization", "Bearer " + pair->AccessToken);
    return headers;
  }

  app::config::Config cfg_;
  http::FileSet files_;
  TempDir dir_;
  std::unique_ptr<app::di::Container> container_;
};

}  // namespace keldra::testing
