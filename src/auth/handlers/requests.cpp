#include "auth/handlers/requests.h"

namespace keldra::auth::handlers {

namespace {

// A string member; absent or null reads as empty, any other type throws (and fails the binding).
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& j, RegisterRequest& r) {
  r.email = Text(j, "email");
  r.password = Text(j, "password");
  r.invite_token = Text(j, "invite_token");
}

void from_json(const nlohmann::json& j, LoginRequest& r) {
  r.email = Text(j, "email");
  r.password = Text(j, "password");
}

void from_json(const nlohmann::json& j, RefreshRequest& r) {
  r.refresh_token = Text(j, "refresh_token");
}

void from_json(const nlohmann::json& j, LocalResetRequest& r) {
  r.email = Text(j, "email");
  r.new_password = Text(j, "new_password");
}

void from_json(const nlohmann::json& j, UpdateRoleRequest& r) { r.role = Text(j, "role"); }

void from_json(const nlohmann::json& j, ChangePasswordRequest& r) {
  r.current_password = Text(j, "current_password");
  r.new_password = Text(j, "new_password");
}

void from_json(const nlohmann::json& j, ResetPasswordRequest& r) {
  r.new_password = Text(j, "new_password");
}

}  // namespace keldra::auth::handlers
