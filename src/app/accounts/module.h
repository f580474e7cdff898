#pragma once

#include "module/entry.h"

// Accounts: users, their sessions and tokens, invitations, passkeys, Google sign-in and the
// node tokens other nodes present for this node's accounts.
namespace keldra::app::accounts {

// Its place in the module list. It provides its services (auth::users::UserService,
// auth::users::TokenService, auth::users::RefreshTokenRepository, auth::invitations::Service) and
// the account table (auth::users::UserRepository).
module::Entry ModuleEntry();

}  // namespace keldra::app::accounts
