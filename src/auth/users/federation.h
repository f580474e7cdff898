#pragma once

#include <vector>

#include "auth/users/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// What the bridge between clusters reads of the accounts beyond their repository.
namespace keldra::auth::users {

// Every passkey, in id order: what a newcomer to the federation is handed with the accounts.
Result<std::vector<Passkey>> AllPasskeys(const Context& ctx, db::Database& db);

}  // namespace keldra::auth::users
