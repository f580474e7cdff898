#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keldra::auth::users {

using TimePoint = std::chrono::system_clock::time_point;
using AccountID = std::uint32_t;

inline constexpr std::string_view kRoleAdmin = "ADMIN";
inline constexpr std::string_view kRoleUser = "USER";

inline constexpr std::string_view kUsersTable = "user_accounts";
inline constexpr std::string_view kRefreshTokensTable = "user_refresh_tokens";
inline constexpr std::string_view kPasskeysTable = "user_passkeys";

// One account. E-mail addresses are stored trimmed and lower-cased; the e-mail is the
// cluster-wide key (ids are each node's own). A deleted account keeps its row and its address.
struct User {
  AccountID ID = 0;
  std::string Email;
  std::string PasswordHash;  // bcrypt; never serialised
  std::string Role;          // "ADMIN" or "USER"
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;

  bool IsAdmin() const { return Role == kRoleAdmin; }
  // 31-bit FNV-1a over the password hash, "|" and the role: changes whenever either does.
  std::int32_t CredentialVersion() const;
  // Fills an empty role with "USER"; runs before every insert.
  void BeforeCreate();
};

// One issued refresh token, local to the node that issued it. Only its hash is kept.
struct RefreshToken {
  std::uint64_t ID = 0;
  AccountID UserID = 0;
  std::string JTI;
  std::string TokenHash;  // lower-case hex SHA-256 of the whole token text
  TimePoint ExpiresAt{};
  std::optional<TimePoint> RevokedAt;
  TimePoint CreatedAt{};
  std::optional<TimePoint> DeletedAt;
  // The owning account, loaded by FindByJTI; empty (ID 0) when it is deleted.
  users::User User;

  bool IsExpired(TimePoint now) const { return now > ExpiresAt; }
  bool IsRevoked() const { return RevokedAt.has_value(); }
  void Revoke(TimePoint now) { RevokedAt = now; }
};

// One registered WebAuthn credential.
struct Passkey {
  std::uint64_t ID = 0;
  std::string CredentialID;  // unpadded base64url
  std::string UserEmail;     // trimmed, lower-cased
  std::string UserHandle;    // lower-case hex of UserHandleFor(email)
  std::string Credential;    // the stored credential record, JSON text
  std::string Name;
  std::string RPID;
  TimePoint CreatedAt{};
  TimePoint LastUsedAt{};
};

// The public view of an account: {"id", "email", "role"}.
nlohmann::ordered_json UserResponse(const User& user);
// {"id", "credential_id", "name", "rp_id", "created_at", "last_used_at"}.
nlohmann::ordered_json PasskeyJSON(const Passkey& passkey);

// Trimmed of surrounding white space and lower-cased.
std::string NormalizeEmail(std::string_view email);
// SHA-256 of the normalised e-mail: the account's WebAuthn user handle (32 bytes).
std::string UserHandleFor(std::string_view email);

}  // namespace keldra::auth::users
