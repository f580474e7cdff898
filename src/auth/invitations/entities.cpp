#include "auth/invitations/service.h"
#include "auth/invitations/tables.h"
#include "lib/record/json.h"
#include "lib/record/row.h"

namespace keldra::auth::invitations {

db::Table InvitationsTable() {
  return {
      .name = std::string(kInvitationsTable),
      .columns = record::Columns<UserInvitation>(),
      .primary_key = record::PrimaryKey<UserInvitation>(),
      .indexes =
          {
              {.name = "idx_user_invitations_token", .columns = {"token"}, .unique = true},
              {.name = "idx_user_invitations_deleted_at", .columns = {"deleted_at"}},
          },
  };
}

nlohmann::ordered_json ToJSON(const UserInvitation& inv) { return record::ToJson(inv); }

}  // namespace keldra::auth::invitations
