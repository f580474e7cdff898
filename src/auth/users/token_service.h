#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/users/entities.h"
#include "auth/users/repository.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/field.h"

namespace keldra::cluster::raft {
class Submitter;
}  // namespace keldra::cluster::raft

namespace keldra::auth::users {

inline const Sentinel kErrAuthSecretsNotConfigured{"authentication secrets are not configured"};
// The stored sessions could not be read (the database is down, say): no verdict on the token.
inline const Sentinel kErrSessionsUnavailable{"sessions cannot be read"};

// The lifetimes when none are configured (AUTH_ACCESS_TTL, AUTH_REFRESH_TTL).
inline constexpr std::chrono::hours kDefaultAccessTTL{1};
inline constexpr std::chrono::hours kDefaultRefreshTTL{2160};

// The claim set of access and refresh tokens.
struct Claims {
  AccountID UserID = 0;  // "sub", a JSON number
  std::string Email;
  std::string Role;
  std::string JTI;
  // "typ": "access" or "refresh". Both kinds could share one secret, so the type, not only the
  // key, tells them apart.
  std::string Type;
  std::string Issuer;                     // "corvane"
  std::vector<std::string> Audience;      // ["web-client"]
  std::optional<std::int64_t> ExpiresAt;  // seconds since the epoch
  std::optional<std::int64_t> NotBefore;
  std::optional<std::int64_t> IssuedAt;
  // The account's credential version when the token was issued; absent in tokens of earlier
  // releases.
  std::optional<std::int32_t> CredentialVersion;
};
// The claims as they are signed, in this order.
constexpr auto Fields(record::Of<Claims>) {
  using record::kOmitEmpty;
  return std::tuple{record::F("sub", &Claims::UserID),
                    record::F("email", &Claims::Email),
                    record::F("role", &Claims::Role),
                    record::F("jti", &Claims::JTI),
                    record::F("typ", &Claims::Type, kOmitEmpty),
                    record::F("cv", &Claims::CredentialVersion, kOmitEmpty),
                    record::F("iss", &Claims::Issuer, kOmitEmpty),
                    record::F("aud", &Claims::Audience, kOmitEmpty),
                    record::F("exp", &Claims::ExpiresAt, kOmitEmpty),
                    record::F("nbf", &Claims::NotBefore, kOmitEmpty),
                    record::F("iat", &Claims::IssuedAt, kOmitEmpty)};
}

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;  // whole seconds of the access lifetime
  TimePoint AccessExp{};
  TimePoint RefreshExp{};
};

// Issues and checks the two tokens of a browser session.
class TokenService {
 public:
  virtual ~TokenService() = default;
  virtual std::chrono::nanoseconds AccessTokenTTL() const = 0;
  virtual Result<bool> ConsumeRefreshToken(const Context& ctx, std::string_view jti) = 0;
  virtual Result<TokenPair> GenerateTokens(const Context& ctx, const User& user) = 0;
  virtual Result<std::string> HashRefreshToken(std::string_view token) const = 0;
  virtual Status PersistRefreshToken(const Context& ctx, AccountID user_id, std::string_view jti,
                                     std::string_view hash, TimePoint expires_at) = 0;
  virtual std::chrono::nanoseconds RefreshTokenTTL() const = 0;
  virtual Status RevokeAllUserTokens(const Context& ctx, AccountID user_id) = 0;
  virtual Status RevokeRefreshToken(const Context& ctx, std::string_view jti) = 0;
  virtual void SetSecrets(std::string access_secret, std::string refresh_secret) = 0;
  // Signs an access token out before it expires: refused by ValidateAccessToken on this node at
  // once, and on every node of the cluster once the revocation is replicated (its failure is
  // the answer; this node denies the token all the same).
  virtual Status RevokeAccessToken(const Context& ctx, std::string_view jti,
                                   TimePoint expires_at) = 0;
  // This node's half of RevokeAccessToken, for the replicated revocation's applier.
  virtual void DenyAccessToken(std::string_view jti, TimePoint expires_at) = 0;
  // Whether both signing secrets are set, so that a session could be started now.
  virtual bool SecretsConfigured() const { return true; }
  virtual Result<Claims> ValidateAccessToken(std::string_view token) const = 0;
  // A token that could not be checked against the stored sessions fails with an error that
  // carries kErrSessionsUnavailable.
  virtual Result<RefreshToken> ValidateRefreshToken(const Context& ctx, std::string_view token) = 0;
  // As ValidateRefreshToken, but a row revoked in the meantime is still found; the caller checks
  // RevokedAt (the grace for two tabs refreshing at once).
  virtual Result<RefreshToken> ValidateRefreshTokenAllowRevoked(const Context& ctx,
                                                                std::string_view token) = 0;
};

// Revocations of access tokens are replicated through `revocations` when given.
std::unique_ptr<TokenService> NewTokenService(RefreshTokenRepository& repo,
                                              std::string access_secret, std::string refresh_secret,
                                              std::chrono::nanoseconds access_ttl,
                                              std::chrono::nanoseconds refresh_ttl,
                                              const Clock& clock = SystemClock(),
                                              cluster::raft::Submitter* revocations = nullptr);

}  // namespace keldra::auth::users
