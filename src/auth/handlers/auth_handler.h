#pragma once

#include <string>

#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::auth::handlers {

inline constexpr std::string_view kAccessCookie = "access_token";
inline constexpr std::string_view kRefreshCookie = "refresh_token";
inline constexpr std::string_view kAccessCookiePath = "/";
inline constexpr std::string_view kRefreshCookiePath = "/api/v1/auth";

// Two tabs refreshing with one token at once both keep their session: the one that lost the
// race is served when the winner revoked the token no longer ago than this.
inline constexpr std::chrono::seconds kRefreshGrace{60};

// Register, password sign-in, refresh, sign-out and the loopback password reset. A session is a
// token pair held in two HTTP-only cookies; answer bodies never carry the tokens. Failures of
// Register, Login, Refresh and Logout are attached as AppErrors for the error layer; LocalReset
// writes its own answers.
class AuthHandler {
 public:
  // local_reset_secret is this run's secret from WriteLocalResetSecret; empty refuses every
  // local reset. The services must outlive the handler.
  AuthHandler(users::UserService& users, users::TokenService& tokens, bool cookie_secure,
              log::Logger logger, std::string local_reset_secret,
              const Clock& clock = SystemClock());

  void Register(http::Request& req, http::Response& resp);
  void Login(http::Request& req, http::Response& resp);
  void Refresh(http::Request& req, http::Response& resp);
  void Logout(http::Request& req, http::Response& resp);
  void LocalReset(http::Request& req, http::Response& resp);

  // Issues a pair for the account and sets both cookies; on failure returns the token service's
  // error unchanged and writes nothing. Every sign-in method ends here.
  Result<users::TokenPair> StartSession(const http::Request& req, http::Response& resp,
                                        const users::User& user);

 private:
  bool SecureCookies(const http::Request& req) const;
  void SetAuthCookies(const http::Request& req, http::Response& resp,
                      const users::TokenPair& pair) const;
  void ClearAuthCookies(const http::Request& req, http::Response& resp) const;
  // Starts the session and answers {"data": {"user", "expires_in"}}.
  void AnswerSignedIn(http::Request& req, http::Response& resp, const users::User& user);
  // Issues a new pair after a refresh and answers {"data": {"expires_in"}}.
  Status Rotate(http::Request& req, http::Response& resp, const users::User& user);

  users::UserService& users_;
  users::TokenService& tokens_;
  bool cookie_secure_;
  log::Logger logger_;
  std::string local_reset_secret_;
  const Clock& clock_;
};

}  // namespace keldra::auth::handlers
