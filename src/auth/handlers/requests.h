#pragma once

#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "lib/record/field.h"

// The JSON bodies of the sign-in and account endpoints, read through their field tables (the
// strict reading: record::FromJson). Unknown members are ignored and absent or null ones read as
// empty; a member of the wrong type fails the binding like a missing required one.
namespace keldra::auth::handlers {

struct RegisterRequest {
  std::string email;
  std::string password;
  std::string invite_token;
};
constexpr auto Fields(record::Of<RegisterRequest>) {
  return std::tuple{record::F("email", &RegisterRequest::email),
                    record::F("password", &RegisterRequest::password),
                    record::F("invite_token", &RegisterRequest::invite_token)};
}

struct LoginRequest {
  std::string email;
  std::string password;
};
constexpr auto Fields(record::Of<LoginRequest>) {
  return std::tuple{record::F("email", &LoginRequest::email),
                    record::F("password", &LoginRequest::password)};
}

// Refresh and logout name at most one refresh token.
struct RefreshRequest {
  std::string refresh_token;
};
constexpr auto Fields(record::Of<RefreshRequest>) {
  return std::tuple{record::F("refresh_token", &RefreshRequest::refresh_token)};
}

struct LocalResetRequest {
  std::string email;
  std::string new_password;
};
constexpr auto Fields(record::Of<LocalResetRequest>) {
  return std::tuple{record::F("email", &LocalResetRequest::email),
                    record::F("new_password", &LocalResetRequest::new_password)};
}

struct UpdateRoleRequest {
  std::string role;
};
constexpr auto Fields(record::Of<UpdateRoleRequest>) {
  return std::tuple{record::F("role", &UpdateRoleRequest::role)};
}

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};
constexpr auto Fields(record::Of<ChangePasswordRequest>) {
  return std::tuple{record::F("current_password", &ChangePasswordRequest::current_password),
                    record::F("new_password", &ChangePasswordRequest::new_password)};
}

struct ResetPasswordRequest {
  std::string new_password;
};
constexpr auto Fields(record::Of<ResetPasswordRequest>) {
  return std::tuple{record::F("new_password", &ResetPasswordRequest::new_password)};
}

void from_json(const nlohmann::json& j, RegisterRequest& r);
void from_json(const nlohmann::json& j, LoginRequest& r);
void from_json(const nlohmann::json& j, RefreshRequest& r);
void from_json(const nlohmann::json& j, LocalResetRequest& r);
void from_json(const nlohmann::json& j, UpdateRoleRequest& r);
void from_json(const nlohmann::json& j, ChangePasswordRequest& r);
void from_json(const nlohmann::json& j, ResetPasswordRequest& r);

}  // namespace keldra::auth::handlers
