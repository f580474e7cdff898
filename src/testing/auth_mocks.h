#pragma once

#include <gmock/gmock.h>

#include "auth/users/service.h"
#include "auth/users/token_service.h"

// gmock doubles of the account interfaces, for the HTTP layers built on them.
namespace keldra::testing {

class MockTokenService : public auth::users::TokenService {
 public:
  MOCK_METHOD(std::chrono::nanoseconds, AccessTokenTTL, (), (const, override));
  MOCK_METHOD(Result<bool>, ConsumeRefreshToken, (const Context&, std::string_view), (override));
  MOCK_METHOD(Result<auth::users::TokenPair>, GenerateTokens,
              (const Context&, const auth::users::User&), (override));
  MOCK_METHOD(Result<std::string>, HashRefreshToken, (std::string_view), (const, override));
  MOCK_METHOD(Status, PersistRefreshToken,
              (const Context&, auth::users::AccountID, std::string_view, std::string_view,
               auth::users::TimePoint),
              (override));
  MOCK_METHOD(std::chrono::nanoseconds, RefreshTokenTTL, (), (const, override));
  MOCK_METHOD(Status, RevokeAllUserTokens, (const Context&, auth::users::AccountID), (override));
  MOCK_METHOD(Status, RevokeRefreshToken, (const Context&, std::string_view), (override));
  MOCK_METHOD(void, SetSecrets, (std::string, std::string), (override));
  MOCK_METHOD(Status, RevokeAccessToken, (const Context&, std::string_view, auth::users::TimePoint),
              (override));
  MOCK_METHOD(void, DenyAccessToken, (std::string_view, auth::users::TimePoint), (override));
  MOCK_METHOD(bool, SecretsConfigured, (), (const, override));
  MOCK_METHOD(Result<auth::users::Claims>, ValidateAccessToken, (std::string_view),
              (const, override));
  MOCK_METHOD(Result<auth::users::RefreshToken>, ValidateRefreshToken,
              (const Context&, std::string_view), (override));
  MOCK_METHOD(Result<auth::users::RefreshToken>, ValidateRefreshTokenAllowRevoked,
              (const Context&, std::string_view), (override));
};

class MockUserService : public auth::users::UserService {
 public:
  MOCK_METHOD(Status, ChangePassword,
              (const Context&, auth::users::AccountID, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(Result<std::int64_t>, Count, (const Context&), (override));
  MOCK_METHOD(Status, Delete, (const Context&, auth::users::AccountID, auth::users::AccountID),
              (override));
  MOCK_METHOD(Result<std::optional<auth::users::User>>, GetByEmail,
              (const Context&, std::string_view), (override));
  MOCK_METHOD(Result<std::optional<auth::users::User>>, GetByID,
              (const Context&, auth::users::AccountID), (override));
  MOCK_METHOD(Result<std::string>, HashPassword, (std::string_view), (const, override));
  MOCK_METHOD(Result<std::vector<auth::users::User>>, List, (const Context&, int, int), (override));
  MOCK_METHOD(Result<auth::users::User>, Login,
              (const Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<auth::users::User>, Register,
              (const Context&, std::string_view, std::string_view, std::optional<std::string_view>),
              (override));
  MOCK_METHOD(Result<auth::users::User>, RegisterFirst,
              (const Context&, std::string_view, std::string_view, const std::function<Status()>&),
              (override));
  MOCK_METHOD(Status, ResetPassword, (const Context&, auth::users::AccountID, std::string_view),
              (override));
  MOCK_METHOD(Status, UpdateRole,
              (const Context&, auth::users::AccountID, auth::users::AccountID, std::string_view),
              (override));
  MOCK_METHOD(Status, VerifyPassword, (std::string_view, std::string_view), (const, override));
};

}  // namespace keldra::testing
