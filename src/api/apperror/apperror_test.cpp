#include "api/apperror/apperror.h"

#include <gtest/gtest.h>

namespace keldra::api::apperror {
namespace {

inline constexpr Sentinel kErrBadPassword("bad password");

TEST(AppErrorTest, ErrorsKeepAttachOrderAndKind) {
  http::Request req;
  EXPECT_TRUE(Errors(req).empty());

  Attach(req, ::keldra::Error("disk full"));
  Attach(req, AppError{.Code = "invalid_credentials",
                       .Message = "Invalid email or password",
                       .HTTPStatus = 401,
                       .Err = Wrap("login", kErrBadPassword)});

  const auto& errors = Errors(req);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(AsAppError(errors[0]), nullptr);
  const AppError* app = AsAppError(errors[1]);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Error(), "Invalid email or password");
  ASSERT_NE(app->Unwrap(), nullptr);
  EXPECT_TRUE(app->Unwrap()->Is(kErrBadPassword));
}

TEST(AppErrorTest, ListSurvivesAForeignValueUnderItsKey) {
  http::Request req;
  req.Set("keldra.request_errors", 42);
  Attach(req, ::keldra::Error("boom"));
  EXPECT_EQ(Errors(req).size(), 1u);
}

}  // namespace
}  // namespace keldra::api::apperror
