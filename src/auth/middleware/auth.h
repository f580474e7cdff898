#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/users/entities.h"
#include "auth/users/token_service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/request.h"

// The layers between the global chain and a protected handler: who is calling (AuthJWT), with
// which role (RequireRole), and the fixed bearer check of the Prometheus endpoint.
namespace keldra::auth::middleware {

// Request-context keys written by AuthJWT and read by the role check and the handlers.
inline constexpr std::string_view kUserIDKey = "userID";        // std::uint32_t
inline constexpr std::string_view kUserEmailKey = "userEmail";  // std::string
inline constexpr std::string_view kUserRoleKey = "userRole";    // std::string
// The access token that admitted the request (none for a node token): what signing out
// revokes.
struct AccessTokenRef {
  std::string JTI;
  auth::users::TimePoint ExpiresAt{};
};
inline constexpr std::string_view kAccessTokenKey = "accessToken";  // AccessTokenRef
// Set (true) when a node token, not a user's own session, admitted the request.
inline constexpr std::string_view kViaNodeTokenKey = "viaNodeToken";  // bool

// What a verified node token says about its user.
struct NodeTokenClaims {
  std::string Email;
  std::string Role;
  // The account's credential version when the token was minted.
  std::int32_t TokenVersion = 0;
};

// Checks a node token minted by another node of the cluster (signature, audience, times). Not
// const: a token from an issuer not yet known may make the verifier reload its trusted keys.
class NodeTokenVerifier {
 public:
  virtual ~NodeTokenVerifier() = default;
  virtual Result<NodeTokenClaims> Verify(std::string_view token) = 0;
};

using UserByEmail =
    std::function<Result<std::optional<auth::users::User>>(const Context&, std::string_view)>;
using UserByID =
    std::function<Result<std::optional<auth::users::User>>(const Context&, auth::users::AccountID)>;

struct AuthOptions {
  NodeTokenVerifier* node_tokens = nullptr;
  UserByEmail user_lookup;
};
using AuthOption = std::function<void(AuthOptions&)>;

// Also admits node tokens presented as a bearer token; both must be given for that to happen.
AuthOption WithNodeTokens(NodeTokenVerifier* verifier, UserByEmail lookup);

// Admits a user's access token from the access_token cookie or else the Authorization bearer
// header. The token must carry the credential version of the account as it is stored now, so
// that deleting an account or changing its password or role ends its sessions at once; the
// identity put into the request is the stored account's. The token service and the lookups
// must outlive the middleware.
http::Middleware AuthJWT(const auth::users::TokenService& tokens, UserByID user_by_id,
                         std::vector<AuthOption> options = {});

// Admits only requests whose "userRole" equals role exactly.
http::Middleware RequireRole(std::string role);
http::Middleware RequireAdmin();

// Admits only requests presenting exactly this bearer token; an empty token admits nothing.
http::Middleware AuthBearerToken(std::string token);

// True when the token's first dot-separated part is base64url JSON whose "alg" is "EdDSA": the
// shape of a node token (access tokens are HMAC-signed).
bool IsNodeToken(std::string_view token);

// The token of an "Authorization: Bearer <token>" header, trimmed; none when absent or empty.
std::optional<std::string> BearerToken(const http::Request& req);

// The caller's account id as AuthJWT stored it.
std::optional<std::uint32_t> UserIDFrom(const http::Request& req);

// The access token AuthJWT admitted the request with, if any.
std::optional<AccessTokenRef> AccessTokenFrom(const http::Request& req);

// Whether a node token admitted the request (see kViaNodeTokenKey).
bool ViaNodeToken(const http::Request& req);

}  // namespace keldra::auth::middleware
