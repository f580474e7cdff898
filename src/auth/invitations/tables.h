#pragma once

#include "lib/db/schema.h"

namespace keldra::auth::invitations {

// user_invitations, local to each node.
db::Table InvitationsTable();

// Fills NULL invitation e-mails of older releases with the empty text, before the table's own
// migration; the table may not exist yet. Best effort: a failure leaves the rows as they were.
void BackfillInvitationEmail(db::Session& s);

}  // namespace keldra::auth::invitations
