/*
 * Derives a non-negative credential version from a user's password hash and role, and fills in,
 * presents and normalizes user fields.
 */
#include <cstdint>

#include "auth/users/entities.h"
#include "lib/base/strings.h"

namespace keldra::auth::users {

std::int32_t User::CredentialVersion() const {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(PasswordHash);
  mix("|");
  mix(Role);
  // Clearing the top bit keeps the result non-negative in the signed return type.
  return static_cast<std::int32_t>(h & 0x7fffffffu);
}

void User::BeforeCreate() {
  if (Role.empty()) Role = kRoleUser;
}

nlohmann::ordered_json UserResponse(const User& user) {
  return {{"id", user.ID}, {"email", user.Email}, {"role", user.Role}};
}

std::string NormalizeEmail(std::string_view email) {
  return strings::ToLower(strings::Trim(email));
}

}  // namespace keldra::auth::users
