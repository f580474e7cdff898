/*
 * Takes the access secret first and the refresh secret second, and returns at the first failure,
 * so a caller hears of one problem at a time. The comparison of the two runs only after each has
 * passed its own checks or is unset.
 */
#include "app/server/secrets.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/config/names.h"
#include "lib/crypto/variety.h"

namespace keldra::app::server {

Status CheckTokenSecrets(std::string_view jwt_secret, std::string_view refresh_secret,
                         const std::vector<std::string>& examples) {
  for (auto [name, value] : {std::pair{config::var::kJWTSecret, jwt_secret},
                             std::pair{config::var::kRefreshSecret, refresh_secret}}) {
    if (value.empty()) continue;
    // Comes before the length check, so a published example is named as one even if it is also too
    // short.
    if (std::find(examples.begin(), examples.end(), value) != examples.end()) {
      return Failf("{} is the example from the help text; set a random secret of its own", name);
    }
    if (value.size() < kMinSecretBytes) {
      return Failf(
          "{} is {} bytes long; it must be at least {} (a random one: "
          "openssl rand -hex 32)",
          name, value.size(), kMinSecretBytes);
    }
    if (auto st = crypto::CheckSecretVariety(name, value); !st) return st;
  }
  // Two unset secrets are equal too; without the empty test, set-up mode would fail here.
  if (!jwt_secret.empty() && jwt_secret == refresh_secret) {
    return Failf("{} and {} are the same; each needs a secret of its own", config::var::kJWTSecret,
                 config::var::kRefreshSecret);
  }
  return Ok();
}

}  // namespace keldra::app::server
