/*
 * Issues, checks and revokes the signed access and refresh tokens of a session. Issuing takes one
 * snapshot of both secrets, signs two tokens for an account and stores the refresh token's hash as
 * a row. Checking goes through signature, times, claim shapes, issuer, audience and then token
 * type; after that an access token is held against the deny list and a refresh token against its
 * stored row. Secrets can be replaced while the service runs, under a lock, whereas lifetimes and
 * collaborators are fixed at construction.
 */
#include "auth/users/token_service.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "auth/users/commands.h"
#include "auth/users/deny_list.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/jwt.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/record/json.h"

namespace keldra::auth::users {

namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::seconds;

namespace jwt = crypto::jwt;

constexpr std::string_view kIssuer = "corvane";
constexpr std::string_view kAudience = "web-client";
constexpr std::string_view kAccessType = "access";
constexpr std::string_view kRefreshType = "refresh";
// Every token this service signs uses this one algorithm, and it accepts no other.
constexpr jwt::Algorithm kAlgorithm = jwt::Algorithm::kHS256;

// Rounds down, so 1765720000.25 s becomes 1765720000; a time before the epoch goes down too, not
// toward zero.
std::int64_t UnixSeconds(TimePoint t) { return floor<seconds>(t.time_since_epoch()).count(); }

std::unexpected<Error> InvalidClaim(std::string_view name) {
  return Failf("token has invalid claims: {} is invalid", name);
}

// Reads an optional string member into out; a member of another type is refused.
bool ReadString(const nlohmann::json& j, const char* name, std::string& out) {
  auto it = j.find(name);
  // Absent and null both leave out as it was. Whether an empty value is acceptable is decided
  // later: an empty issuer is refused in ParseToken, an empty email is not.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Gives nullopt both for a missing member and for one that is no integer; a caller that must tell
// them apart looks for the member first, as the cv branch below does.
std::optional<std::int64_t> ReadInteger(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A time claim in whole seconds; RFC 7519 allows fractions, which are cut.
std::optional<std::int64_t> ReadSeconds(const nlohmann::json& j, const char* name) {
  // Integers are taken directly, because a double holds them exactly only up to 2^53.
  if (auto whole = ReadInteger(j, name)) return whole;
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_float()) return std::nullopt;
  double v = std::floor(it->get<double>());
  // The bound keeps the cast defined: int64 ends near 9.22e18, and converting a larger double is
  // undefined behaviour. Within it 59.9 gives 59 and -0.5 gives -1.
  if (!std::isfinite(v) || std::fabs(v) > 9e18) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Judges the type and range of the claims, not whether they are the expected ones; ParseToken
// compares issuer and audience, and the Validate methods compare the token type.
Result<Claims> ClaimsFromJSON(const nlohmann::json& j) {
  Claims c;
  // The account id is a JSON number; the text form some other issuers use is refused.
  auto sub = j.find("sub");
  // The type is tested before get, which throws on a string, and the range before the cast below,
  // which could otherwise turn a large number into another account's id.
  if (sub == j.end() || !sub->is_number_integer() || sub->get<std::int64_t>() < 0 ||
      sub->get<std::int64_t>() > std::numeric_limits<AccountID>::max()) {
    return InvalidClaim("sub");
  }
  c.UserID = static_cast<AccountID>(sub->get<std::int64_t>());
  if (!ReadString(j, "email", c.Email)) return InvalidClaim("email");
  if (!ReadString(j, "role", c.Role)) return InvalidClaim("role");
  if (!ReadString(j, "jti", c.JTI)) return InvalidClaim("jti");
  if (!ReadString(j, "typ", c.Type)) return InvalidClaim("typ");
  if (!ReadString(j, "iss", c.Issuer)) return InvalidClaim("iss");
  // JWT allows one string or an array of them; "web-client" and ["web-client"] both become a list
  // of one.
  if (auto aud = j.find("aud"); aud != j.end() && !aud->is_null()) {
    if (aud->is_string()) {
      c.Audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        // One member that is not a string refuses the whole token instead of being skipped.
        if (!a.is_string()) return InvalidClaim("aud");
        c.Audience.push_back(a.get<std::string>());
      }
    } else {
      return InvalidClaim("aud");
    }
  }
  // A missing cv leaves the version unset, but one that is present must be usable: null, "3" and
  // -1 are all refused.
  if (j.contains("cv")) {
    auto cv = ReadInteger(j, "cv");
    if (!cv || *cv < 0 || *cv > std::numeric_limits<std::int32_t>::max()) {
      return InvalidClaim("cv");
    }
    c.CredentialVersion = static_cast<std::int32_t>(*cv);
  }
  // CheckTimes has already judged the raw claims, so these are only carried along, and one that
  // cannot be read stays unset.
  c.ExpiresAt = ReadSeconds(j, "exp");
  c.NotBefore = ReadSeconds(j, "nbf");
  c.IssuedAt = ReadSeconds(j, "iat");
  return c;
}

// Signature, algorithm, times (an expiry is required), issuer and audience.
Result<Claims> ParseToken(std::string_view token, std::string_view secret, TimePoint now) {
  // Comes first, so that no claim is acted on before the signature has been verified.
  auto verified = jwt::Verify(token, kAlgorithm, secret);
  if (!verified) return Fail(verified.error());
  if (auto st = jwt::CheckTimes(verified->claims, now, /*require_exp=*/true); !st) {
    return Fail(st.error());
  }
  auto claims = ClaimsFromJSON(verified->claims);
  if (!claims) return claims;
  // A token without an issuer has an empty one here and fails as well.
  if (claims->Issuer != kIssuer) return Failf("token has invalid issuer");
  bool audience = false;
  // One match is enough: ["mobile", "web-client"] passes, while an empty list does not.
  for (const auto& a : claims->Audience) audience = audience || a == kAudience;
  if (!audience) return Failf("token has invalid audience");
  return claims;
}

class JwtTokenService final : public TokenService {
 public:
  JwtTokenService(RefreshTokenRepository& repo, std::string access_secret,
                  std::string refresh_secret, std::chrono::nanoseconds access_ttl,
                  std::chrono::nanoseconds refresh_ttl, const Clock& clock,
                  cluster::raft::Submitter* revocations)
      : repo_(repo),
        access_ttl_(access_ttl),
        refresh_ttl_(refresh_ttl),
        clock_(clock),
        revocations_(revocations) {
    // Shares the path of later replacements, so both pointers are set from here on and LoadSecrets
    // never returns a null one.
    SetSecrets(std::move(access_secret), std::move(refresh_secret));
  }

  std::chrono::nanoseconds AccessTokenTTL() const override { return access_ttl_; }
  std::chrono::nanoseconds RefreshTokenTTL() const override { return refresh_ttl_; }

  // The value tells whether this call used the token up: the first call for a live row gives true,
  // a repeated one false without an error.
  Result<bool> ConsumeRefreshToken(const Context& ctx, std::string_view jti) override {
    return repo_.ConsumeByJTI(ctx, jti);
  }

  bool SecretsConfigured() const override {
    auto [access_secret, refresh_secret] = LoadSecrets();
    return !access_secret->empty() && !refresh_secret->empty();
  }

  Result<TokenPair> GenerateTokens(const Context& ctx, const User& user) override {
    // This snapshot serves the whole call, so both tokens belong to one generation of secrets even
    // if SetSecrets runs meanwhile.
    auto [access_secret, refresh_secret] = LoadSecrets();
    // One empty secret stops the pair before anything is signed or stored.
    if (access_secret->empty() || refresh_secret->empty()) {
      return Fail(kErrAuthSecretsNotConfigured);
    }
    // Tokens name a stored account; id 0 is none (a deleted owner reads back as it).
    if (user.ID == 0) return Failf("cannot issue tokens for an account without id");
    // Read once, so that both tokens and the stored row count from the same instant.
    TimePoint now = clock_.Now();
    // The cast cuts the lifetime to the clock's tick should that be coarser than a nanosecond,
    // which chrono does not do implicitly.
    TimePoint access_exp = now + duration_cast<TimePoint::duration>(access_ttl_);
    TimePoint refresh_exp = now + duration_cast<TimePoint::duration>(refresh_ttl_);
    // The tokens get separate ids, since one is denied by its id and the other is looked up by it.
    auto access_jti = crypto::NewUUIDv4(crypto::SystemRandom);
    if (!access_jti) return Fail(Wrap("failed to sign access token", access_jti.error()));
    auto refresh_jti = crypto::NewUUIDv4(crypto::SystemRandom);
    if (!refresh_jti) return Fail(Wrap("failed to sign refresh token", refresh_jti.error()));

    // The two claim sets differ only in id, expiry and type. Times are cut to whole seconds:
    // issued at 1765720000.25 for one hour, exp is 1765723600, a quarter second before AccessExp.
    auto claims = [&](std::string jti, TimePoint exp, std::string_view type) {
      return Claims{.UserID = user.ID,
                    .Email = user.Email,
                    .Role = user.Role,
                    .JTI = std::move(jti),
                    .Type = std::string(type),
                    .Issuer = std::string(kIssuer),
                    .Audience = {std::string(kAudience)},
                    .ExpiresAt = UnixSeconds(exp),
                    .NotBefore = UnixSeconds(now),
                    .IssuedAt = UnixSeconds(now),
                    .CredentialVersion = user.CredentialVersion()};
    };
    auto access = jwt::Sign(kAlgorithm, *access_secret,
                            record::ToJson(claims(*access_jti, access_exp, kAccessType)));
    if (!access) return Fail(Wrap("failed to sign access token", access.error()));
    auto refresh = jwt::Sign(kAlgorithm, *refresh_secret,
                             record::ToJson(claims(*refresh_jti, refresh_exp, kRefreshType)));
    if (!refresh) return Fail(Wrap("failed to sign refresh token", refresh.error()));

    auto hash = HashRefreshToken(*refresh);
    // Must succeed before the pair is handed out, because a refresh token without a row would be
    // refused at its first use. The repository gets the hash, not the token.
    if (auto st = PersistRefreshToken(ctx, user.ID, *refresh_jti, *hash, refresh_exp); !st) {
      return Fail(Wrap("failed to persist refresh token", st.error()));
    }
    // ExpiresIn is cut to whole seconds as well: a lifetime of 90 minutes and 500 ms gives 5400.
    return TokenPair{.AccessToken = std::move(*access),
                     .RefreshToken = std::move(*refresh),
                     .ExpiresIn = duration_cast<seconds>(access_ttl_).count(),
                     .AccessExp = access_exp,
                     .RefreshExp = refresh_exp};
  }

  // Unkeyed and unsalted, so the same token gives the same text each time. CheckRefresh computes
  // this hash by itself; change both together or stored rows stop matching.
  Result<std::string> HashRefreshToken(std::string_view token) const override {
    return crypto::Sha256Hex(token);
  }

  // The jti has to be the one signed into the token, since CheckRefresh finds the row by that
  // claim.
  Status PersistRefreshToken(const Context& ctx, AccountID user_id, std::string_view jti,
                             std::string_view hash, TimePoint expires_at) override {
    RefreshToken row{.UserID = user_id,
                     .JTI = std::string(jti),
                     .TokenHash = std::string(hash),
                     .ExpiresAt = expires_at};
    return repo_.Create(ctx, row);
  }

  // Reaches the stored refresh rows only; access tokens already issued are not put on the deny
  // list here.
  Status RevokeAllUserTokens(const Context& ctx, AccountID user_id) override {
    return repo_.RevokeAllByUserID(ctx, user_id);
  }

  Status RevokeRefreshToken(const Context& ctx, std::string_view jti) override {
    return repo_.RevokeByJTI(ctx, jti);
  }

  Status RevokeAccessToken(const Context& ctx, std::string_view jti,
                           TimePoint expires_at) override {
    // Done before the submit, whose failure is returned, so that the local denial does not depend
    // on the cluster.
    DenyAccessToken(jti, expires_at);
    // Without a cluster the local entry is the whole revocation, and an empty id names no token to
    // replicate.
    if (revocations_ == nullptr || jti.empty()) return Ok();
    return SubmitAccessTokenRevoke(ctx, *revocations_, jti, expires_at);
  }

  // Must not submit anything: the applier calls this for a replicated revocation, which would
  // otherwise be submitted again by the nodes that apply it.
  void DenyAccessToken(std::string_view jti, TimePoint expires_at) override {
    denied_.Add(jti, expires_at, clock_.Now());
  }

  void SetSecrets(std::string access_secret, std::string refresh_secret) override {
    // Both strings are allocated before the lock is taken, which leaves two pointer assignments
    // under it.
    auto access = std::make_shared<const std::string>(std::move(access_secret));
    auto refresh = std::make_shared<const std::string>(std::move(refresh_secret));
    std::unique_lock lock(secrets_mu_);
    access_secret_ = std::move(access);
    refresh_secret_ = std::move(refresh);
  }

  // Only signature and times are checked here; whether the account still has the credential
  // version the token carries is the caller's to compare with the stored account.
  Result<Claims> ValidateAccessToken(std::string_view token) const override {
    // Only the access secret is needed, so access tokens still pass while the refresh secret is
    // empty.
    auto secret = LoadSecrets().first;
    if (secret->empty()) return Fail(kErrAuthSecretsNotConfigured);
    // One reading serves both the expiry and the deny list. With two, a token could pass as
    // unexpired and a moment later find its deny entry already lapsed.
    const TimePoint now = clock_.Now();
    auto claims = ParseToken(token, *secret, now);
    if (!claims) return Fail(Wrap("failed to parse token", claims.error()));
    // Only a token minted as an access token opens the API, whatever secrets are configured.
    if (claims->Type != kAccessType) return Failf("failed to parse token: not an access token");
    if (denied_.Denied(claims->JTI, now)) return Failf("token has been signed out");
    return claims;
  }

  Result<RefreshToken> ValidateRefreshToken(const Context& ctx, std::string_view token) override {
    return CheckRefresh(ctx, token, false);
  }

  Result<RefreshToken> ValidateRefreshTokenAllowRevoked(const Context& ctx,
                                                        std::string_view token) override {
    return CheckRefresh(ctx, token, true);
  }

 private:
  using Secret = std::shared_ptr<const std::string>;

  // One consistent pair: a concurrent SetSecrets never mixes an old and a new secret.
  std::pair<Secret, Secret> LoadSecrets() const {
    // The returned pointers share ownership, so a caller can go on using the strings after the
    // lock is released and the secrets are replaced.
    std::shared_lock lock(secrets_mu_);
    return {access_secret_, refresh_secret_};
  }

  // Serves both refresh checks; allow_revoked changes only which lookup is used, and the other
  // conditions hold for both.
  Result<RefreshToken> CheckRefresh(const Context& ctx, std::string_view token,
                                    bool allow_revoked) {
    auto secret = LoadSecrets().second;
    if (secret->empty()) return Fail(kErrAuthSecretsNotConfigured);
    auto claims = ParseToken(token, *secret, clock_.Now());
    if (!claims) return Fail(Wrap("failed to parse refresh token", claims.error()));
    // Tokens of earlier releases carry no type; their stored row below still has to match.
    if (!claims->Type.empty() && claims->Type != kRefreshType) {
      return Failf("failed to parse refresh token: not a refresh token");
    }
    auto row = allow_revoked ? repo_.FindByJTIIncludingRevoked(ctx, claims->JTI)
                             : repo_.FindByJTI(ctx, claims->JTI);
    // A failed read is kept apart from a read that found nothing: the first carries
    // kErrSessionsUnavailable, the second is the empty optional below.
    if (!row) {
      return Fail(WrapAs(kErrSessionsUnavailable,
                         "failed to find refresh token: " + row.error().Message(), row.error()));
    }
    if (!*row) return Failf("refresh token not found");
    // Ties the row to the exact token text: another correctly signed token with the same jti but a
    // different email stops here. The comparison takes constant time so that its duration does not
    // show how much matched.
    if (!crypto::ConstantTimeEqual(crypto::Sha256Hex(token), (*row)->TokenHash)) {
      return Failf("invalid refresh token hash");
    }
    // The owner was deleted: the row must not keep a session alive for "account 0". It is
    // revoked so that it is purged with the other dead rows.
    if ((*row)->User.ID == 0) {
      (void)repo_.RevokeByJTI(ctx, claims->JTI);
      // Worded like an unknown jti. The result of the revocation is ignored because the token is
      // refused either way.
      return Failf("refresh token not found");
    }
    return std::move(**row);
  }

  RefreshTokenRepository& repo_;
  const std::chrono::nanoseconds access_ttl_;
  const std::chrono::nanoseconds refresh_ttl_;
  const Clock& clock_;
  // Null when there is no cluster.
  cluster::raft::Submitter* const revocations_;
  // Mutable because the const checks lock it too. It guards the two pointers below as a pair; the
  // strings they point to do not change.
  mutable std::shared_mutex secrets_mu_;
  Secret access_secret_;
  Secret refresh_secret_;
  AccessDenyList denied_;
};

}  // namespace

// Repo, clock and revocations are borrowed and must outlive the returned service.
std::unique_ptr<TokenService> NewTokenService(RefreshTokenRepository& repo,
                                              std::string access_secret, std::string refresh_secret,
                                              std::chrono::nanoseconds access_ttl,
                                              std::chrono::nanoseconds refresh_ttl,
                                              const Clock& clock,
                                              cluster::raft::Submitter* revocations) {
  return std::make_unique<JwtTokenService>(repo, std::move(access_secret),
                                           std::move(refresh_secret), access_ttl, refresh_ttl,
                                           clock, revocations);
}

}  // namespace keldra::auth::users
