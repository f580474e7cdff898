#pragma once

#include <string>
#include <string_view>

namespace keldra::auth::invitations {

// The registration page's address for an invitation: the base URL with the path "/auth" (when
// it has none) and the query parameter "invite" set to the token, other parameters kept. A base
// that does not read as a URL gives the relative "/auth?invite=...".
std::string InvitationLink(std::string_view base_url, std::string_view token);

}  // namespace keldra::auth::invitations
