/*
 * Hands each JSON body to record::FromJson, which fills the struct through its field table; the
 * overloads share the structs' namespace because nlohmann::json finds from_json by
 * argument-dependent lookup.
 */
#include "auth/handlers/requests.h"

#include "lib/record/json.h"

namespace keldra::auth::handlers {

void from_json(const nlohmann::json& j, RegisterRequest& r) { record::FromJson(j, r); }
void from_json(const nlohmann::json& j, LoginRequest& r) { record::FromJson(j, r); }
void from_json(const nlohmann::json& j, RefreshRequest& r) { record::FromJson(j, r); }
void from_json(const nlohmann::json& j, LocalResetRequest& r) { record::FromJson(j, r); }
void from_json(const nlohmann::json& j, UpdateRoleRequest& r) { record::FromJson(j, r); }
void from_json(const nlohmann::json& j, ChangePasswordRequest& r) { record::FromJson(j, r); }
void from_json(const nlohmann::json& j, ResetPasswordRequest& r) { record::FromJson(j, r); }

}  // namespace keldra::auth::handlers
