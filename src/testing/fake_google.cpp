/*
 * Plays the sign-in provider in memory, turning an account chosen by the test into codes, codes
 * into access tokens and tokens back into the account. Handle holds requests if told to, then
 * picks a handler by method and path. HandleAuth and HandleDevice issue codes, HandleToken
 * exchanges either kind for a token, and HandleUserInfo looks the token up. The account is copied
 * at each step, so SetAccount must come before the code is issued to affect that sign-in. One
 * mutex guards the shared state, and each handler takes it for itself.
 */
#include "testing/fake_google.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/http/cookie.h"
#include "lib/http/server.h"
#include "lib/log/logger.h"

namespace keldra::testing {

namespace {

// A missing parameter and an empty one both come back as "", so callers treat them alike.
std::string First(const http::QueryValues& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

void OAuthError(http::Response& resp, int status, const std::string& error,
                const std::string& description) {
  resp.SetJSON(status, nlohmann::json{{"error", error}, {"error_description", description}}.dump());
}

}  // namespace

FakeGoogle::FakeGoogle(std::map<std::string, std::string> clients) : clients_(std::move(clients)) {
  http::ServerOptions o;
  o.plain_only = true;
  o.io_threads = 1;
  o.min_workers = 4;
  log::Options quiet;
  quiet.level = log::Level::kError;
  quiet.to_stderr = false;
  server_ = std::make_unique<http::Server>(
      o, [this](http::Request& req, http::Response& resp) { Handle(req, resp); },
      log::Logger(quiet));
  (void)server_->Listen("127.0.0.1", 0);
}

FakeGoogle::~FakeGoogle() {
  {
    std::lock_guard lock(mu_);
    // Changed under the mutex and before Shutdown, so that requests held by Hang wake up and
    // finish instead of using up the shutdown time.
    closing_ = true;
  }
  released_.notify_all();
  (void)server_->Shutdown(std::chrono::seconds(5));
}

std::string FakeGoogle::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port());
}

void FakeGoogle::SetAccount(Account account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

void FakeGoogle::QueueDeviceAnswers(std::deque<std::string> errors) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier queue instead of adding to it.
  device_answers_ = std::move(errors);
}

void FakeGoogle::FailToken(std::string error, std::string description) {
  std::lock_guard lock(mu_);
  // An empty error turns the forced failure off again, since HandleToken tests for that.
  token_error_ = std::move(error);
  token_error_description_ = std::move(description);
}

void FakeGoogle::Hang() {
  std::lock_guard lock(mu_);
  // Affects requests that arrive from now on. They are held before the handlers run, so a held
  // token request is not counted by TokenRequests.
  hang_ = true;
}

int FakeGoogle::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::string FakeGoogle::LastRedirectURI() const {
  std::lock_guard lock(mu_);
  return last_redirect_uri_;
}

std::string FakeGoogle::Issue(const std::string& prefix) {
  // The counter is shared by all prefixes, so a sign-in may get "code-1-..." and then
  // "ya29-2-...". The object's address keeps values from two fakes alive at the same time apart.
  // It changes `counter_`, so the caller must hold the mutex.
  return fmt::format("{}-{}-{}", prefix, ++counter_, static_cast<const void*>(this));
}

void FakeGoogle::Handle(http::Request& req, http::Response& resp) {
  {
    // The lock lives only in this block: the handlers below lock the same non-recursive mutex and
    // would deadlock if it were still held. The wait gives it up as well, so the destructor can
    // set `closing_`.
    std::unique_lock lock(mu_);
    if (hang_) {
      released_.wait_for(lock, std::chrono::minutes(1), [this] { return closing_; });
      return OAuthError(resp, 503, "temporarily_unavailable", "held");
    }
  }
  if (req.method == "GET" && req.path == "/o/oauth2/v2/auth") return HandleAuth(req, resp);
  if (req.method == "POST" && req.path == "/token") return HandleToken(req, resp);
  if (req.method == "POST" && req.path == "/device/code") return HandleDevice(req, resp);
  if (req.method == "GET" && req.path == "/v1/userinfo") return HandleUserInfo(req, resp);
  OAuthError(resp, 404, "not_found", "no such endpoint");
}

// The consent screen is skipped: the browser is sent straight back with a code for the account
// set by the test, as Google does once the user picked an account.
void FakeGoogle::HandleAuth(http::Request& req, http::Response& resp) {
  std::lock_guard lock(mu_);
  const std::string client = req.QueryOr("client_id");
  const std::string redirect = req.QueryOr("redirect_uri");
  // A bad client or redirect is answered directly with a 400, because there is no accepted address
  // to send the browser back to.
  if (!clients_.contains(client) || redirect.empty() || req.QueryOr("response_type") != "code") {
    return OAuthError(resp, 400, "invalid_request", "unknown client or redirect");
  }
  const std::string code = Issue("code");
  // The redirect is kept with the code because the token request has to repeat it exactly.
  codes_[code] = {account_, redirect};
  // The query is started with "?", so the redirect is expected to have none of its own. Escaping
  // keeps a state containing "&" or "=" in one piece.
  resp.Redirect(302, redirect + "?state=" + http::QueryEscape(req.QueryOr("state")) +
                         "&code=" + http::QueryEscape(code) + "&scope=email+openid");
}

void FakeGoogle::HandleToken(http::Request& req, http::Response& resp) {
  std::lock_guard lock(mu_);
  // Counted before any check, so refused requests are included.
  ++token_requests_;
  if (!token_error_.empty()) return OAuthError(resp, 400, token_error_, token_error_description_);
  // The whole header value must match; one with a charset parameter added is refused.
  if (req.headers.Get("Content-Type") != "application/x-www-form-urlencoded") {
    return OAuthError(resp, 400, "invalid_request", "form body expected");
  }
  const http::QueryValues form = http::ParseQuery(req.body);
  const std::string client = First(form, "client_id");
  auto known = clients_.find(client);
  if (known == clients_.end() || known->second != First(form, "client_secret")) {
    return OAuthError(resp, 401, "invalid_client", "The OAuth client was not found.");
  }
  const std::string grant = First(form, "grant_type");
  std::optional<Account> account;
  if (grant == "authorization_code") {
    auto it = codes_.find(First(form, "code"));
    if (it == codes_.end()) return OAuthError(resp, 400, "invalid_grant", "Bad Request");
    // Stored before the comparison so that a test can see the value that caused a mismatch. An
    // unknown code leaves the previous value in place.
    last_redirect_uri_ = First(form, "redirect_uri");
    if (it->second.second != last_redirect_uri_) {
      return OAuthError(resp, 400, "redirect_uri_mismatch", "Bad Request");
    }
    account = it->second.first;
    // A code works once: a second exchange finds nothing and gets invalid_grant. After a redirect
    // mismatch the code is still there and can be tried again.
    codes_.erase(it);
  } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    auto it = device_codes_.find(First(form, "device_code"));
    if (it == device_codes_.end()) return OAuthError(resp, 400, "invalid_grant", "Bad Request");
    // Each poll with a known device code uses up one queued error, whichever code it is, and
    // leaves the code valid. With "authorization_pending" and "slow_down" queued, the first poll
    // gets 428, the second 403 and the third a token.
    if (!device_answers_.empty()) {
      std::string error = device_answers_.front();
      device_answers_.pop_front();
      int status = error == "slow_down" ? 403 : error == "authorization_pending" ? 428 : 400;
      return OAuthError(resp, status, error, error);
    }
    account = it->second;
    device_codes_.erase(it);
  } else {
    return OAuthError(resp, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
  }
  const std::string token = Issue("ya29");
  // Each branch that gets here has set `account`; the others have returned an error.
  access_tokens_[token] = *account;
  resp.SetJSON(200, nlohmann::ordered_json{{"access_token", token},
                                           {"expires_in", 3599},
                                           {"scope",
                                            "openid https://www.googleapis.com/auth/"
                                            "userinfo.email"},
                                           {"token_type", "Bearer"},
                                           {"id_token", "unused.by.this.server"}}
                        .dump());
}

void FakeGoogle::HandleDevice(http::Request& req, http::Response& resp) {
  std::lock_guard lock(mu_);
  const http::QueryValues form = http::ParseQuery(req.body);
  if (!clients_.contains(First(form, "client_id"))) {
    return OAuthError(resp, 401, "invalid_client", "The OAuth client was not found.");
  }
  const std::string code = Issue("device");
  // The account is fixed now, not at the poll that grants the token.
  device_codes_[code] = account_;
  resp.SetJSON(200, nlohmann::ordered_json{{"device_code", code},
                                           {"user_code", "GQVQ-JKEC"},
                                           {"expires_in", 1800},
                                           {"interval", 5},
                                           {"verification_url", "https://www.google.com/device"}}
                        .dump());
}

void FakeGoogle::HandleUserInfo(http::Request& req, http::Response& resp) {
  std::lock_guard lock(mu_);
  std::string_view auth = req.headers.Get("Authorization");
  // "Bearer " is 7 characters and matched with its case. A missing or different scheme takes the
  // same 401 path as an unknown token.
  auto it = auth.starts_with("Bearer ") ? access_tokens_.find(std::string(auth.substr(7)))
                                        : access_tokens_.end();
  if (it == access_tokens_.end()) {
    return OAuthError(resp, 401, "invalid_request", "Invalid Credentials");
  }
  // Put together as text because `email_verified_json` is inserted raw, which lets a test send the
  // boolean true or the string "true". The email goes through the JSON library to be quoted and
  // escaped.
  std::string body = "{\"sub\":\"1234567890\",\"email\":" + nlohmann::json(it->second.email).dump();
  if (it->second.email_verified_json != "null") {
    body += ",\"email_verified\":" + it->second.email_verified_json;
  }
  body += ",\"picture\":\"https://lh3.googleusercontent.com/a/default-user\"}";
  resp.SetJSON(200, body);
}

}  // namespace keldra::testing
