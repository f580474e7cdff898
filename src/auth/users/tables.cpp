#include "auth/users/tables.h"

#include "auth/users/entities.h"

namespace keldra::auth::users {

namespace {

using db::Column;
using db::ColumnType;

Column Id() {
  return {.name = "id", .type = ColumnType::kInteger, .not_null = true, .auto_increment = true};
}
Column Text(const char* name, bool not_null = false) {
  return {.name = name, .type = ColumnType::kText, .not_null = not_null};
}
Column Time(const char* name) { return {.name = name, .type = ColumnType::kTime}; }
db::Index IndexOn(std::string_view table, const char* column, bool unique = false) {
  return {
      .name = "idx_" + std::string(table) + "_" + column, .columns = {column}, .unique = unique};
}

}  // namespace

db::Table UsersTable() {
  return {
      .name = std::string(kUsersTable),
      .columns = {Id(),
                  Text("email", true),
                  Text("password_hash", true),
                  {.name = "role",
                   .type = ColumnType::kText,
                   .not_null = true,
                   .default_value = std::string(kRoleUser)},
                  Time("created_at"),
                  Time("updated_at"),
                  Time("deleted_at")},
      .primary_key = {"id"},
      .indexes = {IndexOn(kUsersTable, "email", true), IndexOn(kUsersTable, "deleted_at")},
  };
}

db::Table PasskeysTable() {
  return {
      .name = std::string(kPasskeysTable),
      .columns = {Id(), Text("credential_id", true), Text("user_email", true),
                  Text("user_handle", true), Text("credential", true), Text("name"), Text("rp_id"),
                  Time("created_at"), Time("last_used_at")},
      .primary_key = {"id"},
      .indexes = {IndexOn(kPasskeysTable, "credential_id", true),
                  IndexOn(kPasskeysTable, "user_email"), IndexOn(kPasskeysTable, "user_handle")},
  };
}

db::Table RefreshTokensTable() {
  return {
      .name = std::string(kRefreshTokensTable),
      .columns = {Id(),
                  {.name = "user_id", .type = ColumnType::kInteger, .not_null = true},
                  Text("jti", true),
                  Text("token_hash", true),
                  Time("expires_at"),
                  Time("revoked_at"),
                  Time("created_at"),
                  Time("deleted_at")},
      .primary_key = {"id"},
      .indexes = {IndexOn(kRefreshTokensTable, "user_id"),
                  IndexOn(kRefreshTokensTable, "jti", true),
                  IndexOn(kRefreshTokensTable, "expires_at"),
                  IndexOn(kRefreshTokensTable, "deleted_at")},
      .foreign_keys = {{.columns = {"user_id"},
                        .ref_table = std::string(kUsersTable),
                        .ref_columns = {"id"}}},
  };
}

}  // namespace keldra::auth::users
