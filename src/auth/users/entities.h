#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/record/field.h"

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

// The columns of user_accounts; the public view (UserResponse) shows id, email and role only.
constexpr auto Fields(record::Of<User>) {
  using U = User;
  using record::ColumnOnly;
  using record::F;
  using record::kNotNull;
  return std::tuple{F("id", &U::ID, record::kKey | kNotNull | record::kAutoIncrement),
                    F("email", &U::Email, kNotNull),
                    ColumnOnly("password_hash", &U::PasswordHash, kNotNull),
                    F("role", &U::Role, kNotNull),
                    ColumnOnly("created_at", &U::CreatedAt),
                    ColumnOnly("updated_at", &U::UpdatedAt),
                    ColumnOnly("deleted_at", &U::DeletedAt)};
}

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

// The columns of user_refresh_tokens; the owner is read through a join.
constexpr auto Fields(record::Of<RefreshToken>) {
  using T = RefreshToken;
  using record::F;
  using record::kNotNull;
  return std::tuple{F("id", &T::ID, record::kKey | kNotNull | record::kAutoIncrement),
                    F("user_id", &T::UserID, kNotNull),
                    F("jti", &T::JTI, kNotNull),
                    F("token_hash", &T::TokenHash, kNotNull),
                    F("expires_at", &T::ExpiresAt),
                    F("revoked_at", &T::RevokedAt),
                    F("created_at", &T::CreatedAt),
                    F("deleted_at", &T::DeletedAt)};
}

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

// The columns of user_passkeys; the JSON view (PasskeyJSON) leaves out the owner and the
// credential record. A re-registered credential keeps its row's id and creation time.
constexpr auto Fields(record::Of<Passkey>) {
  using P = Passkey;
  using record::ColumnOnly;
  using record::F;
  using record::kNotNull;
  return std::tuple{F("id", &P::ID, record::kKey | kNotNull | record::kAutoIncrement),
                    F("credential_id", &P::CredentialID, kNotNull | record::kInsertOnly),
                    ColumnOnly("user_email", &P::UserEmail, kNotNull),
                    ColumnOnly("user_handle", &P::UserHandle, kNotNull),
                    ColumnOnly("credential", &P::Credential, kNotNull),
                    F("name", &P::Name),
                    F("rp_id", &P::RPID),
                    F("created_at", &P::CreatedAt, record::kInsertOnly),
                    F("last_used_at", &P::LastUsedAt)};
}

// The public view of an account: {"id", "email", "role"}.
nlohmann::ordered_json UserResponse(const User& user);
// {"id", "credential_id", "name", "rp_id", "created_at", "last_used_at"}.
nlohmann::ordered_json PasskeyJSON(const Passkey& passkey);

// Trimmed of surrounding white space and lower-cased.
std::string NormalizeEmail(std::string_view email);
// SHA-256 of the normalised e-mail: the account's WebAuthn user handle (32 bytes).
std::string UserHandleFor(std::string_view email);

}  // namespace keldra::auth::users
