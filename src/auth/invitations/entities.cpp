/*
 * Describes the invitations table to the database layer, renders an invitation as JSON, and
 * repairs rows that have no address. The repair turns NULL into empty text, which ValidateToken
 * later refuses as a legacy invitation.
 */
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

void BackfillInvitationEmail(db::Session& s) {
  auto exists = db::TableExists(s, kInvitationsTable);
  // A failed check and an absent table both end here, before the UPDATE.
  if (!exists || !*exists) return;
  (void)s.Exec("UPDATE " + db::Quote(kInvitationsTable) + " SET email = '' WHERE email IS NULL");
}

}  // namespace keldra::auth::invitations
