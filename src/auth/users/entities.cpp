/*
 * Derives what the records need beyond their columns: a credential fingerprint, a default role,
 * the JSON views, and a user handle hashed from the normalised e-mail so that spelling variants
 * agree.
 */
#include "auth/users/entities.h"

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/record/json.h"

namespace keldra::auth::users {

std::int32_t User::CredentialVersion() const {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view bytes) {
    for (char c : bytes) {
      // Without the unsigned cast, bytes above 127 could be sign-extended and change the hash.
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
  };
  mix(PasswordHash);
  mix("|");
  mix(Role);
  // Clearing the top bit keeps the result non-negative.
  return static_cast<std::int32_t>(h & 0x7fffffffu);
}

void User::BeforeCreate() {
  if (Role.empty()) Role = kRoleUser;
}

nlohmann::ordered_json UserResponse(const User& user) { return record::ToJson(user); }

nlohmann::ordered_json PasskeyJSON(const Passkey& passkey) { return record::ToJson(passkey); }

std::string NormalizeEmail(std::string_view email) {
  return strings::ToLower(strings::Trim(email));
}

std::string UserHandleFor(std::string_view email) {
  auto digest = crypto::Sha256(NormalizeEmail(email));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace keldra::auth::users
