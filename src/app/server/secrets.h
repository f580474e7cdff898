#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace keldra::app::server {

// The shortest token signing secret accepted: 32 bytes, the size of the HMAC-SHA256 key.
inline constexpr std::size_t kMinSecretBytes = 32;

// Checks the token signing secrets that are set (an unset one waits for set-up): each at least
// kMinSecretBytes long, of enough different bytes and none of the published examples, and the
// two different, since with
// one secret for both a refresh token would verify as an access token. The error names the
// variable and what to do.
Status CheckTokenSecrets(std::string_view jwt_secret, std::string_view refresh_secret,
                         const std::vector<std::string>& examples);

}  // namespace keldra::app::server
