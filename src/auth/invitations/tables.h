#pragma once

#include "lib/db/schema.h"

namespace keldra::auth::invitations {

// user_invitations, local to each node.
db::Table InvitationsTable();

}  // namespace keldra::auth::invitations
