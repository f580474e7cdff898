#include "auth/invitations/service.h"
#include "auth/invitations/tables.h"
#include "lib/base/timefmt.h"

namespace keldra::auth::invitations {

db::Table InvitationsTable() {
  using db::ColumnType;
  return {
      .name = std::string(kInvitationsTable),
      .columns =
          {
              {.name = "id",
               .type = ColumnType::kInteger,
               .not_null = true,
               .auto_increment = true},
              {.name = "token", .type = ColumnType::kText, .not_null = true},
              {.name = "email", .type = ColumnType::kText, .not_null = true},
              {.name = "created_by", .type = ColumnType::kInteger, .not_null = true},
              {.name = "created_at", .type = ColumnType::kTime},
              {.name = "used_at", .type = ColumnType::kTime},
              {.name = "used_by", .type = ColumnType::kInteger},
              {.name = "deleted_at", .type = ColumnType::kTime},
          },
      .primary_key = {"id"},
      .indexes =
          {
              {.name = "idx_user_invitations_token", .columns = {"token"}, .unique = true},
              {.name = "idx_user_invitations_deleted_at", .columns = {"deleted_at"}},
          },
  };
}

nlohmann::ordered_json ToJSON(const UserInvitation& inv) {
  nlohmann::ordered_json j{{"id", inv.ID},
                           {"email", inv.Email},
                           {"created_by", inv.CreatedBy},
                           {"created_at", FormatRFC3339(inv.CreatedAt)}};
  if (inv.UsedAt) j["used_at"] = FormatRFC3339(*inv.UsedAt);
  if (inv.UsedBy) j["used_by"] = *inv.UsedBy;
  return j;
}

}  // namespace keldra::auth::invitations
