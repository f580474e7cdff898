#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/http/request.h"

namespace keldra::http {
class Server;
}  // namespace keldra::http

// A stand-in for Google's OAuth 2.0 and OpenID Connect endpoints on a loopback port, speaking
// their wire format: the authorization endpoint redirects back with a code and the state, the
// token endpoint takes form posts (authorization code and device code grants) and answers JSON
// with an access token or an OAuth error, the device endpoint hands out codes, and the user-info
// endpoint answers the signed-in account.
namespace keldra::testing {

class FakeGoogle {
 public:
  struct Account {
    std::string email;
    // The JSON value of email_verified as Google would send it; null leaves the member out.
    std::string email_verified_json = "true";
  };

  // The clients it knows: client id to secret.
  explicit FakeGoogle(std::map<std::string, std::string> clients);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string BaseURL() const;
  std::string AuthURL() const { return BaseURL() + "/o/oauth2/v2/auth"; }
  std::string TokenURL() const { return BaseURL() + "/token"; }
  std::string DeviceURL() const { return BaseURL() + "/device/code"; }
  std::string UserInfoURL() const { return BaseURL() + "/v1/userinfo"; }

  // The account the next sign-in (either flow) belongs to.
  void SetAccount(Account account);
  // Answers the next device-code polls give before the grant: "authorization_pending",
  // "slow_down", "expired_token", "access_denied"; once they are used up the grant succeeds.
  void QueueDeviceAnswers(std::deque<std::string> errors);
  // Makes the token endpoint answer this OAuth error to every request.
  void FailToken(std::string error, std::string description);
  // Makes every endpoint hold its answer until the server closes (or a minute passes).
  void Hang();

  // What the fake saw.
  int TokenRequests() const;
  std::string LastRedirectURI() const;

 private:
  void Handle(http::Request& req, http::Response& resp);
  void HandleAuth(http::Request& req, http::Response& resp);
  void HandleToken(http::Request& req, http::Response& resp);
  void HandleDevice(http::Request& req, http::Response& resp);
  void HandleUserInfo(http::Request& req, http::Response& resp);
  std::string Issue(const std::string& prefix);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool hang_ = false;
  bool closing_ = false;
  std::map<std::string, std::string> clients_;
  Account account_{"someone@example.com"};
  // Codes and tokens handed out, with the account they stand for.
  std::map<std::string, std::pair<Account, std::string>> codes_;  // code -> account, redirect
  std::map<std::string, Account> device_codes_;
  std::map<std::string, Account> access_tokens_;
  std::deque<std::string> device_answers_;
  std::string token_error_, token_error_description_;
  int token_requests_ = 0;
  std::string last_redirect_uri_;
  int counter_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace keldra::testing
