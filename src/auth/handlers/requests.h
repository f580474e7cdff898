#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The JSON bodies of the sign-in and account endpoints. Unknown members are ignored; a member of
// the wrong type fails the binding like a missing required one.
namespace keldra::auth::handlers {

struct RegisterRequest {
  std::string email;
  std::string password;
  std::string invite_token;
};

struct LoginRequest {
  std::string email;
  std::string password;
};

// Refresh and logout name at most one refresh token.
struct RefreshRequest {
  std::string refresh_token;
};

struct LocalResetRequest {
  std::string email;
  std::string new_password;
};

struct UpdateRoleRequest {
  std::string role;
};

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

struct ResetPasswordRequest {
  std::string new_password;
};

void from_json(const nlohmann::json& j, RegisterRequest& r);
void from_json(const nlohmann::json& j, LoginRequest& r);
void from_json(const nlohmann::json& j, RefreshRequest& r);
void from_json(const nlohmann::json& j, LocalResetRequest& r);
void from_json(const nlohmann::json& j, UpdateRoleRequest& r);
void from_json(const nlohmann::json& j, ChangePasswordRequest& r);
void from_json(const nlohmann::json& j, ResetPasswordRequest& r);

}  // namespace keldra::auth::handlers
