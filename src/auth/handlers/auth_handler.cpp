/*
 * Answers the account endpoints: registration, login, token refresh, logout and a password reset
 * from the machine itself. Each handler reads its JSON body, asks the user or token service, and
 * turns the outcome into a status. Except in LocalReset, which writes its errors itself, failures
 * are attached to the request as an AppError. The paths that sign someone in or renew a session
 * meet in StartSession, which issues the token pair and sets both cookies. Store outages are kept
 * apart from refused credentials, so that an outage does not cost a browser its cookies.
 */
#include "auth/handlers/auth_handler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "auth/handlers/local_reset.h"
#include "auth/handlers/requests.h"
#include "auth/middleware/auth.h"
#include "lib/http/binding.h"
#include "lib/http/cookie.h"
#include "platform/envvars/names.h"

namespace keldra::auth::handlers {

namespace {

using api::apperror::AppError;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

const std::string kNotConfiguredMessage =
    fmt::format("Complete initial setup or set {} and {}, then restart the server.",
                platform::envvars::kJWTSecret, platform::envvars::kRefreshSecret);

// Records the error on the request and writes nothing to the response, so a handler has to return
// right after it. The cause travels along in Err, separate from the message meant for the client.
void Attach(http::Request& req, int status, std::string code, std::string message,
            std::string detail = {}, std::optional<Error> cause = std::nullopt) {
  api::apperror::Attach(req, AppError{.Code = std::move(code),
                                      .Message = std::move(message),
                                      .HTTPStatus = status,
                                      .Detail = std::move(detail),
                                      .Err = std::move(cause)});
}

// Missing signing secrets are a matter of set-up that an operator can solve, hence 503 with
// instructions; other failures to issue tokens become a plain 500.
void AttachIssueError(http::Request& req, const Error& err) {
  if (err.Is(users::kErrAuthSecretsNotConfigured)) {
    Attach(req, 503, "auth_not_configured", kNotConfiguredMessage, {}, err);
  } else {
    Attach(req, 500, "token_generation_error", "Failed to generate tokens", {}, err);
  }
}

// When a caller turned away because the accounts or sessions cannot be read is asked to try
// again.
constexpr std::chrono::seconds kStoreRetryAfter{5};

void StoreUnavailable(http::Request& req, http::Response& resp, std::string message,
                      const Error& err) {
  // The header goes on the response while the error goes on the request, so the two are set
  // separately. The value is a bare number of seconds, "5".
  resp.headers.Set("Retry-After", std::to_string(kStoreRetryAfter.count()));
  Attach(req, 503, "service_unavailable", std::move(message), {}, err);
}

// The sessions could not be read or written: not a verdict on the token, so the browser keeps
// its cookies and tries again instead of being signed out by an outage.
void SessionsUnavailable(http::Request& req, http::Response& resp, const Error& err) {
  StoreUnavailable(req, resp, "Sessions cannot be checked right now; try again shortly", err);
}

// Cuts towards zero: 1.9 s gives 1, and anything under a second gives 0. As a cookie's Max-Age, 0
// means delete, so a token lifetime below one second would yield a cookie that is gone at once.
std::int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

AuthHandler::AuthHandler(users::UserService& users, users::TokenService& tokens, bool cookie_secure,
                         log::Logger logger, std::string local_reset_secret, const Clock& clock)
    : users_(users),
      tokens_(tokens),
      cookie_secure_(cookie_secure),
      logger_(std::move(logger)),
      local_reset_secret_(std::move(local_reset_secret)),
      clock_(clock) {}

// A cookie set over TLS is Secure whatever COOKIE_SECURE says: the browser then never sends it
// over a plain connection to the same host.
bool AuthHandler::SecureCookies(const http::Request& req) const {
  return cookie_secure_ || req.tls;
}

// Each cookie lives as long as its token, so the browser drops it at about the time the server
// stops accepting it. The separate paths decide which requests carry which token. HttpOnly keeps
// both away from page scripts.
void AuthHandler::SetAuthCookies(const http::Request& req, http::Response& resp,
                                 const users::TokenPair& pair) const {
  http::SetCookie(resp, {.name = std::string(kAccessCookie),
                         .value = pair.AccessToken,
                         .path = std::string(kAccessCookiePath),
                         .max_age = WholeSeconds(tokens_.AccessTokenTTL()),
                         .http_only = true,
                         .secure = SecureCookies(req),
                         .same_site = "Lax"});
  http::SetCookie(resp, {.name = std::string(kRefreshCookie),
                         .value = pair.RefreshToken,
                         .path = std::string(kRefreshCookiePath),
                         .max_age = WholeSeconds(tokens_.RefreshTokenTTL()),
                         .http_only = true,
                         .secure = SecureCookies(req),
                         .same_site = "Lax"});
}

// A browser replaces a cookie only when name and path match, so the paths here must stay the same
// as in SetAuthCookies; otherwise the old cookie would remain beside the cleared one.
void AuthHandler::ClearAuthCookies(const http::Request& req, http::Response& resp) const {
  for (auto [name, path] : {std::pair{kAccessCookie, kAccessCookiePath},
                            std::pair{kRefreshCookie, kRefreshCookiePath}}) {
    http::SetCookie(resp, {.name = std::string(name),
                           .path = std::string(path),
                           .max_age = 0,
                           .http_only = true,
                           .secure = SecureCookies(req),
                           .same_site = "Lax"});
  }
}

// Sets the cookies only once the pair exists, so a failure leaves the response untouched and the
// caller free to answer as it likes. The pair is returned for its expiry time.
Result<users::TokenPair> AuthHandler::StartSession(const http::Request& req, http::Response& resp,
                                                   const users::User& user) {
  auto pair = tokens_.GenerateTokens(Context::Background(), user);
  if (!pair) return pair;
  SetAuthCookies(req, resp, *pair);
  return pair;
}

// The body carries the user and the expiry time but not the tokens, which travel in the cookies
// alone.
void AuthHandler::AnswerSignedIn(http::Request& req, http::Response& resp,
                                 const users::User& user) {
  auto pair = StartSession(req, resp, user);
  if (!pair) return AttachIssueError(req, pair.error());
  WriteJSON(resp, 200,
            {{"data", {{"user", users::UserResponse(user)}, {"expires_in", pair->ExpiresIn}}}});
}

// Writes the 200 answer itself on success. On failure it writes nothing and hands the error back,
// because Refresh has more than one way to answer.
Status AuthHandler::Rotate(http::Request& req, http::Response& resp, const users::User& user) {
  auto pair = StartSession(req, resp, user);
  if (!pair) return Fail(pair.error());
  WriteJSON(resp, 200, {{"data", {{"expires_in", pair->ExpiresIn}}}});
  return Ok();
}

// Creates the account and signs it in with the same answer as Login. The service decides whether
// registration is open and whether the invitation holds; this method maps its refusals to
// statuses.
void AuthHandler::Register(http::Request& req, http::Response& resp) {
  auto body = http::BindJSON<RegisterRequest>(
      req,
      http::Rules().Required("email").Email("email").Required("password").MinLength("password", 8));
  if (!body) {
    return Attach(req, 400, "validation_error", "Invalid request data", body.error().message);
  }
  // A token in the body wins over the "invite" query parameter.
  std::string token = body->invite_token.empty() ? req.QueryOr("invite") : body->invite_token;
  std::optional<std::string_view> invite;
  // An empty token must stay nullopt, meaning no invitation, and not become an invitation that is
  // empty. The view points into token, which therefore has to live until Register returns.
  if (!token.empty()) invite = token;

  // Without signing secrets no session could follow: refuse before the account is written, so
  // that a refused registration leaves nothing behind (and set-up mode on).
  if (!tokens_.SecretsConfigured()) {
    return AttachIssueError(req, Error(users::kErrAuthSecretsNotConfigured));
  }
  auto user = users_.Register(Context::Background(), body->email, body->password, invite);
  if (!user) {
    const Error& err = user.error();
    // The refusal's own message goes to the client, so the user learns which password rule was
    // broken. The branches below use fixed texts instead.
    if (const Sentinel* refusal = users::PasswordRefusal(err)) {
      return Attach(req, 400, "weak_password", std::string(refusal->Message()), {}, err);
    }
    if (err.Is(users::kErrRegistrationDisabled)) {
      logger_.Warn("Registration attempt while disabled",
                   {{"email", body->email}, {"ip", req.client_ip}});
      return Attach(req, 403, "registration_disabled",
                    "Registration is disabled. Users already exist in the system.", {}, err);
    }
    if (err.Is(users::kErrInvitationEmailMismatch)) {
      return Attach(req, 400, "invitation_email_mismatch", "Email must match the invited address.",
                    {}, err);
    }
    if (err.Is(users::kErrInvalidInvitation)) {
      logger_.Warn("Invalid invitation token used",
                   {{"email", body->email}, {"ip", req.client_ip}});
      return Attach(req, 400, "invalid_invitation", "Invalid or already used invitation link.", {},
                    err);
    }
    if (err.Is(users::kErrEmailAlreadyExists)) {
      logger_.Warn("Registration with existing email",
                   {{"email", body->email}, {"ip", req.client_ip}});
      return Attach(req, 409, "email_already_exists", "User with this email already exists", {},
                    err);
    }
    // Reached by errors none of the branches above recognise. The real message goes to the log and
    // into the attached cause, while the client's message stays general.
    logger_.Error("Registration error",
                  {{"email", body->email}, {"ip", req.client_ip}, {"error", err.Message()}});
    return Attach(req, 500, "internal_error", "Failed to register user", {}, err);
  }
  AnswerSignedIn(req, resp, *user);
}

void AuthHandler::Login(http::Request& req, http::Response& resp) {
  // A password under 8 characters is turned down here with 400, before any account is looked up.
  auto body = http::BindJSON<LoginRequest>(
      req,
      http::Rules().Required("email").Email("email").Required("password").MinLength("password", 8));
  if (!body) {
    return Attach(req, 400, "validation_error", "Invalid request data", body.error().message);
  }
  auto user = users_.Login(Context::Background(), body->email, body->password);
  if (!user) {
    const Error& err = user.error();
    // One message serves for the address and the password together, so the answer does not say
    // which of them was wrong.
    if (err.Is(users::kErrInvalidCredentials)) {
      logger_.Warn("Login failed", {{"email", body->email},
                                    {"ip", req.client_ip},
                                    {"ua", std::string(req.headers.Get("User-Agent"))}});
      return Attach(req, 401, "invalid_credentials", "Invalid email or password", {}, err);
    }
    // Kept apart from wrong credentials: the password was not judged, so the client is asked to
    // come back in 5 s and not told that it is invalid.
    if (err.Is(users::kErrAccountsUnavailable)) {
      logger_.Warn("Login while the accounts cannot be read",
                   {{"ip", req.client_ip}, {"error", err.Message()}});
      return StoreUnavailable(req, resp, "Accounts cannot be read right now; try again shortly",
                              err);
    }
    logger_.Error("Login error",
                  {{"email", body->email}, {"ip", req.client_ip}, {"error", err.Message()}});
    return Attach(req, 500, "internal_error", "Failed to authenticate user", {}, err);
  }
  AnswerSignedIn(req, resp, *user);
}

// Trades a refresh token for a new pair. The token is first validated, then consumed, and only the
// request that consumed it rotates straight away; one that loses that race may still pass through
// the grace period below.
void AuthHandler::Refresh(http::Request& req, http::Response& resp) {
  std::string token;
  // The cookie wins, and the body is read only when the cookie is missing or empty. A body that
  // cannot be parsed leaves the token empty and ends in the 400 below.
  if (auto cookie = http::CookieValue(req, kRefreshCookie); cookie && !cookie->empty()) {
    token = std::move(*cookie);
  } else if (auto body = http::BindJSON<RefreshRequest>(req, http::Rules())) {
    token = std::move(body->refresh_token);
  }
  if (token.empty()) return Attach(req, 400, "validation_error", "Refresh token required");

  const Context ctx = Context::Background();
  const std::string ua(req.headers.Get("User-Agent"));
  auto row = tokens_.ValidateRefreshToken(ctx, token);
  // Has to come before the general rejection below, which clears the cookies: an unreadable store
  // says nothing about the token.
  if (!row && row.error().Is(users::kErrSessionsUnavailable)) {
    return SessionsUnavailable(req, resp, row.error());
  }
  // The row can be valid while its account is gone, which shows as a user ID of 0. Without this
  // test a new pair would be issued for no account.
  if (!row || row->User.ID == 0) {
    // A token whose account has been deleted since is as dead as a revoked one.
    Error err = row ? Error("refresh token of a deleted account") : row.error();
    ClearAuthCookies(req, resp);
    logger_.Warn("Refresh token rejected",
                 {{"ip", req.client_ip}, {"ua", ua}, {"error", err.Message()}});
    if (err.Is(users::kErrAuthSecretsNotConfigured)) {
      return Attach(req, 503, "auth_not_configured", kNotConfiguredMessage, {}, err);
    }
    return Attach(req, 401, "invalid_or_revoked_refresh", "Invalid or revoked refresh token", {},
                  err);
  }

  // Validation alone cannot decide between two requests that arrive together, as both may pass it.
  // The consume settles it: true for the request that took the token, false for the one that came
  // second.
  auto consumed = tokens_.ConsumeRefreshToken(ctx, row->JTI);
  if (!consumed) return SessionsUnavailable(req, resp, consumed.error());
  if (*consumed) {
    if (auto st = Rotate(req, resp, row->User); !st) AttachIssueError(req, st.error());
    return;
  }

  // Another request consumed it between the check and the consume: the second tab of a pair
  // refreshing together is let through for a short while; anything later is a replay.
  auto again = tokens_.ValidateRefreshTokenAllowRevoked(ctx, token);
  if (!again && again.error().Is(users::kErrSessionsUnavailable)) {
    return SessionsUnavailable(req, resp, again.error());
  }
  // RevokedAt is tested before it is dereferenced, so a row without a revocation time gets no
  // grace. A token revoked exactly kRefreshGrace ago still passes.
  if (again && again->User.ID != 0 && again->RevokedAt &&
      clock_.Now() - *again->RevokedAt <= kRefreshGrace) {
    if (Rotate(req, resp, again->User)) return;
  }
  // From here the token counts as replayed, so this browser loses its cookies and has to sign in
  // again.
  ClearAuthCookies(req, resp);
  logger_.Warn("Refresh token replay or concurrent reuse",
               {{"user_id", static_cast<std::int64_t>(row->UserID)},
                {"jti", row->JTI},
                {"ip", req.client_ip}});
  Attach(req, 401, "token_already_used", "Refresh token already used");
}

// Revokes what it can and then clears the cookies. Past the check for a signed-in caller, failures
// in the store are at most logged and the answer is 204, so an outage cannot keep a browser signed
// in.
void AuthHandler::Logout(http::Request& req, http::Response& resp) {
  std::string token;
  // The order is the reverse of Refresh: a token named in the body comes first, and the cookie
  // fills in when there is none.
  if (auto body = http::BindJSON<RefreshRequest>(req, http::Rules())) {
    token = std::move(body->refresh_token);
  }
  if (token.empty()) {
    if (auto cookie = http::CookieValue(req, kRefreshCookie)) token = std::move(*cookie);
  }
  // The user comes from the access token's middleware and not from the refresh token, which gives
  // the ownership check below something independent to compare with.
  auto caller = auth::middleware::UserIDFrom(req);
  if (!caller) return Attach(req, 401, "unauthorized", "Authentication required");

  const Context ctx = Context::Background();
  // The access token would otherwise stay good until it expires, wherever a copy of it went.
  if (auto access = auth::middleware::AccessTokenFrom(req)) {
    // The expiry time goes along with the token's ID, as a revocation has no more use once the
    // token has expired by itself.
    if (auto st = tokens_.RevokeAccessToken(ctx, access->JTI, access->ExpiresAt); !st) {
      logger_.Warn("Signed out here, but the sign-out did not reach the cluster",
                   {{"user_id", static_cast<std::int64_t>(*caller)}, {"error", st.error()}});
    }
  }
  // With a refresh token at hand just that session ends. Without one there is no telling which
  // session is meant, so the else branch revokes the user's tokens as a whole.
  if (!token.empty()) {
    // Only the caller's own token is revoked: a token of someone else is ignored, not a weapon.
    auto row = tokens_.ValidateRefreshToken(ctx, token);
    if (row && row->UserID == *caller) (void)tokens_.RevokeRefreshToken(ctx, row->JTI);
    // The browser forgets its cookies all the same; the refresh token lives on in the store.
    if (!row && row.error().Is(users::kErrSessionsUnavailable)) {
      logger_.Warn("Signed out, but the refresh token could not be revoked",
                   {{"user_id", static_cast<std::int64_t>(*caller)}, {"error", row.error()}});
    }
  } else {
    (void)tokens_.RevokeAllUserTokens(ctx, *caller);
  }
  ClearAuthCookies(req, resp);
  resp.status = 204;
}

// Sets a new password without asking for the old one, so being on the machine itself takes the
// place of a sign-in. No session is started and no cookie is set; the user logs in afterwards.
void AuthHandler::LocalReset(http::Request& req, http::Response& resp) {
  // Comes before the body is read, so a caller from elsewhere learns nothing about the expected
  // fields or about which addresses exist.
  if (!IsLocalResetCaller(req, local_reset_secret_)) {
    return WriteError(resp, 403, "forbidden",
                      "local reset is only accepted from the machine itself");
  }
  // No minimum length is set here, unlike in Register and Login: ResetPassword judges the
  // password, and its message is passed on in the 400 below.
  auto body = http::BindJSON<LocalResetRequest>(
      req, http::Rules().Required("email").Required("new_password"));
  if (!body) {
    return WriteError(resp, 400, "validation_error", "email and new_password are required");
  }
  const Context ctx = Context::Background();
  auto user = users_.GetByEmail(ctx, body->email);
  // The result has two layers: the lookup may fail, or succeed without finding an account. The
  // outer one must be tested first, since the optional can be reached only through a successful
  // result.
  if (!user || !user->has_value()) {
    return WriteError(resp, 404, "not_found", "no user with that e-mail");
  }
  if (auto st = users_.ResetPassword(ctx, (*user)->ID, body->new_password); !st) {
    return WriteError(resp, 400, "reset_failed", st.error().Message());
  }
  // Returns the address as stored in the account, which may be spelled differently from the one in
  // the request.
  WriteJSON(resp, 200, {{"status", "ok"}, {"email", (*user)->Email}});
}

}  // namespace keldra::auth::handlers
