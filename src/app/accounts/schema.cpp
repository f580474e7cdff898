#include "app/accounts/internal.h"

#include "auth/invitations/tables.h"
#include "auth/users/tables.h"

namespace keldra::app::accounts {

module::Schema Schema() {
  return {
      module::TablesStep("failed to migrate users",
                         {auth::users::UsersTable(), auth::users::PasskeysTable()}),
      // After the accounts, to which refresh rows refer.
      module::TablesStep("failed to migrate refresh tokens", {auth::users::RefreshTokensTable()}),
      {"",
       [](db::Session& s) {
         auth::invitations::BackfillInvitationEmail(s);
         return Ok();
       }},
      // Local to each node: no replicated command carries invitations.
      module::TablesStep("failed to migrate user invitations",
                         {auth::invitations::InvitationsTable()}),
  };
}

// A session's refresh rows name its account by the id it has in this database: replaced
// accounts take them along.
std::vector<module::CarriedTable> CarriedTables() {
  const std::string accounts = auth::users::UsersTable().name;
  return {{.name = accounts},
          {.name = auth::users::RefreshTokensTable().name, .follows = accounts},
          {.name = auth::users::PasskeysTable().name}};
}

}  // namespace keldra::app::accounts
