/*
 * Decides who is calling before a handler runs, and whether the request may go on. AuthJWT tries a
 * node token first, if those are enabled, then an access token from the cookie or header; both
 * ways end by writing the stored account's identity into the request and calling next. RequireRole
 * reads the role left there, so it has to run after AuthJWT. A layer that refuses writes its
 * answer and returns without calling next, which ends the chain. AuthBearerToken stands apart: it
 * compares the header with one fixed token and stores no identity.
 */
#include "auth/middleware/auth.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/compare.h"
#include "lib/http/cookie.h"

namespace keldra::auth::middleware {

namespace {

// The closing space belongs to the prefix and the match is case-sensitive, so neither "Bearer"
// alone nor "bearer x" matches.
constexpr std::string_view kBearerPrefix = "Bearer ";
// When a caller turned away because the accounts cannot be read is asked to try again.
constexpr std::chrono::seconds kAccountsRetryAfter{5};

using api::httputil::WriteError;

void Unauthorized(http::Response& resp, std::string_view message) {
  WriteError(resp, 401, "unauthorized", message);
}

// The account could not be read (the database is down, say): not a verdict on the token, so
// the browser keeps its session and tries again instead of signing out.
void AccountsUnavailable(http::Response& resp) {
  WriteError(resp, 503, "service_unavailable",
             "Accounts cannot be read right now; try again shortly");
  resp.headers.Set("Retry-After", std::to_string(kAccountsRetryAfter.count()));
}

// The value types must stay as they are: the request is read back by type, with UserIDFrom asking
// for a std::uint32_t and RequireRole for a std::string.
void SetIdentity(http::Request& req, const auth::users::User& user) {
  req.Set(kUserIDKey, static_cast<std::uint32_t>(user.ID));
  req.Set(kUserEmailKey, user.Email);
  req.Set(kUserRoleKey, user.Role);
}

// A node token speaks for whoever holds this node's account of the same e-mail, as long as that
// account has not changed since the token was minted.
void AuthenticateNodeToken(const AuthOptions& options, std::string_view token, http::Request& req,
                           http::Response& resp, const http::Next& next) {
  auto claims = options.node_tokens->Verify(token);
  if (!claims) return Unauthorized(resp, "Invalid or expired node token");
  // Looked up only after Verify has accepted the token. The e-mail alone picks the account; the
  // role in the claims is not used, since SetIdentity takes the local account's role.
  auto user = options.user_lookup(Context::Background(), claims->Email);
  if (!user) return AccountsUnavailable(resp);
  // The outer Result says whether the accounts could be read, the inner optional whether one was
  // found, hence 503 above and 403 here.
  if (!user->has_value()) {
    return WriteError(resp, 403, "unknown_user", "This account does not exist on this node");
  }
  if ((*user)->CredentialVersion() != claims->TokenVersion) {
    return Unauthorized(resp,
                        "This account changed since the token was issued \u2014 sign in again");
  }
  SetIdentity(req, **user);
  req.Set(kViaNodeTokenKey, true);
  next();
}

}  // namespace

std::optional<std::string> BearerToken(const http::Request& req) {
  std::string_view header = req.headers.Get("Authorization");
  if (header.size() < kBearerPrefix.size() || !header.starts_with(kBearerPrefix)) {
    return std::nullopt;
  }
  // Trimming turns "Bearer  x " into "x", and a header with only spaces after the prefix into no
  // token at all.
  std::string_view token = strings::Trim(header.substr(kBearerPrefix.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Looks at the token's header only and checks no signature, so the answer may choose which check a
// token gets but must not admit anyone.
bool IsNodeToken(std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto header = crypto::Base64URLDecode(token.substr(0, dot));
  if (!header) return false;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
  // refused by the next line.
  nlohmann::json parsed = nlohmann::json::parse(*header, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;
  auto alg = parsed.find("alg");
  // The type is checked before get_ref, which would throw on a number such as {"alg":1}.
  return alg != parsed.end() && alg->is_string() && alg->get_ref<const std::string&>() == "EdDSA";
}

std::optional<std::uint32_t> UserIDFrom(const http::Request& req) {
  const auto* id = req.Get<std::uint32_t>(kUserIDKey);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<AccessTokenRef> AccessTokenFrom(const http::Request& req) {
  const auto* ref = req.Get<AccessTokenRef>(kAccessTokenKey);
  if (!ref) return std::nullopt;
  return *ref;
}

bool ViaNodeToken(const http::Request& req) {
  const auto* via = req.Get<bool>(kViaNodeTokenKey);
  // A request without the key counts as not admitted by a node token.
  return via != nullptr && *via;
}

AuthOption WithNodeTokens(NodeTokenVerifier* verifier, UserByEmail lookup) {
  return [verifier, lookup = std::move(lookup)](AuthOptions& options) {
    options.node_tokens = verifier;
    options.user_lookup = lookup;
  };
}

http::Middleware AuthJWT(const auth::users::TokenService& tokens, UserByID user_by_id,
                         std::vector<AuthOption> option_list) {
  AuthOptions options;
  for (const AuthOption& apply : option_list) apply(options);
  // Settled once, when the layer is built. An empty std::function equals nullptr, so a verifier
  // without a lookup leaves node tokens off.
  const bool node_tokens = options.node_tokens != nullptr && options.user_lookup != nullptr;

  return [&tokens, user_by_id = std::move(user_by_id), options = std::move(options), node_tokens](
             http::Request& req, http::Response& resp, const http::Next& next) {
    if (node_tokens) {
      // The shape alone picks this way, and its verdict is final: a refused node token does not
      // fall back to the cookie. A bearer of another shape goes on below.
      if (auto bearer = BearerToken(req); bearer && IsNodeToken(*bearer)) {
        return AuthenticateNodeToken(options, *bearer, req, resp, next);
      }
    }

    std::string token;
    // A cookie that is not empty is chosen before it is validated, so a bad one is refused even
    // when the header holds a good token.
    if (auto cookie = http::CookieValue(req, "access_token"); cookie && !cookie->empty()) {
      token = std::move(*cookie);
    } else {
      std::string_view header = req.headers.Get("Authorization");
      if (header.empty()) return Unauthorized(resp, "Authorization required");
      if (header.size() < kBearerPrefix.size() || !header.starts_with(kBearerPrefix)) {
        return Unauthorized(resp, "Invalid authorization header format");
      }
      token = std::string(header.substr(kBearerPrefix.size()));
    }
    // Reached with a header of just "Bearer ", which passes the prefix check and leaves nothing
    // behind it.
    if (token.empty()) return Unauthorized(resp, "Token required");

    auto claims = tokens.ValidateAccessToken(token);
    // Claims without a credential version are refused even if the token validates, because there
    // would be nothing to compare with the account; the dereference further down relies on this
    // check.
    if (!claims || !claims->CredentialVersion) {
      return Unauthorized(resp, "Invalid or expired token");
    }
    // The signature proves who was signed in when the token was issued; the stored account
    // decides whether that still holds.
    auto user = user_by_id(Context::Background(), claims->UserID);
    if (!user) return AccountsUnavailable(resp);
    // A deleted account and a changed one get the same answer as a bad token.
    if (!user->has_value() || (*user)->CredentialVersion() != *claims->CredentialVersion) {
      return Unauthorized(resp, "Invalid or expired token");
    }
    SetIdentity(req, **user);
    // Kept for AccessTokenFrom. ExpiresAt counts seconds from TimePoint{}, so a claim of 60
    // becomes the epoch plus one minute, and an absent claim the epoch itself.
    req.Set(kAccessTokenKey,
            AccessTokenRef{.JTI = claims->JTI,
                           .ExpiresAt = auth::users::TimePoint{} +
                                        std::chrono::seconds(claims->ExpiresAt.value_or(0))});
    next();
  };
}

http::Middleware RequireRole(std::string role) {
  return
      [role = std::move(role)](http::Request& req, http::Response& resp, const http::Next& next) {
        const auto* have = req.Get<std::string>(kUserRoleKey);
        // No role means no identity was stored, which is 401; a known caller with another role
        // gets 403.
        if (!have) return Unauthorized(resp, "Authentication required");
        if (*have != role) return WriteError(resp, 403, "forbidden", "Insufficient role");
        next();
      };
}

http::Middleware RequireAdmin() { return RequireRole(std::string(auth::users::kRoleAdmin)); }

http::Middleware AuthBearerToken(std::string token) {
  return
      [token = std::move(token)](http::Request& req, http::Response& resp, const http::Next& next) {
        std::string_view header = req.headers.Get("Authorization");
        if (header.empty()) return WriteError(resp, 401, "missing authorization header");
        if (!header.starts_with(kBearerPrefix)) {
          return WriteError(resp, 401, "invalid authorization scheme");
        }
        std::string_view presented = header.substr(kBearerPrefix.size());
        // The empty check is needed because a header of "Bearer " presents an empty text, which
        // would equal an empty configured token. The presented text is not trimmed, and the
        // comparison's timing does not tell how much of it matched.
        if (token.empty() || !crypto::ConstantTimeEqual(presented, token)) {
          return WriteError(resp, 403, "invalid token");
        }
        next();
      };
}

}  // namespace keldra::auth::middleware
