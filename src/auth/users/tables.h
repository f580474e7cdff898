#pragma once

#include "lib/db/schema.h"

namespace keldra::auth::users {

// user_accounts and user_passkeys, migrated together.
db::Table UsersTable();
db::Table PasskeysTable();
// user_refresh_tokens, migrated after user_accounts, to which it refers.
db::Table RefreshTokensTable();

}  // namespace keldra::auth::users
