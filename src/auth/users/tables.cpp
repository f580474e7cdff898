/*
 * Describes the user tables for migration. Columns and primary key are derived from the entity
 * types, so they follow a change there, while indexes, the default role and the foreign key are
 * written out by hand. The functions only build and return values; the caller applies them, users
 * before refresh tokens.
 */
#include "auth/users/tables.h"

#include "auth/users/entities.h"
#include "lib/record/row.h"

namespace keldra::auth::users {

namespace {

db::Index IndexOn(std::string_view table, const char* column, bool unique = false) {
  // Table and column both go into the name, so two tables can index a column of the same name, as
  // deleted_at is here.
  return {
      .name = "idx_" + std::string(table) + "_" + column, .columns = {column}, .unique = unique};
}

}  // namespace

db::Table UsersTable() {
  std::vector<db::Column> columns = record::Columns<User>();
  for (db::Column& c : columns) {
    // Matched by column name, so renaming the field would silently lose the default.
    if (c.name == "role") c.default_value = std::string(kRoleUser);
  }
  return {
      .name = std::string(kUsersTable),
      .columns = std::move(columns),
      .primary_key = record::PrimaryKey<User>(),
      .indexes = {IndexOn(kUsersTable, "email", true), IndexOn(kUsersTable, "deleted_at")},
  };
}

db::Table PasskeysTable() {
  return {
      .name = std::string(kPasskeysTable),
      .columns = record::Columns<Passkey>(),
      .primary_key = record::PrimaryKey<Passkey>(),
      .indexes = {IndexOn(kPasskeysTable, "credential_id", true),
                  IndexOn(kPasskeysTable, "user_email"), IndexOn(kPasskeysTable, "user_handle")},
  };
}

db::Table RefreshTokensTable() {
  // The unique jti lets a token's claim name at most one row.
  return {
      .name = std::string(kRefreshTokensTable),
      .columns = record::Columns<RefreshToken>(),
      .primary_key = record::PrimaryKey<RefreshToken>(),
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
