#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/google/endpoints.h"
#include "auth/users/entities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

// Sign-in with a Google account, for accounts that exist already: the web authorization-code
// flow and the device flow. The OAuth clients' secrets are kept sealed in the replicated
// configuration, so every node offers the same sign-in.
namespace keldra::auth::google {

// The auth_google cell of the cluster configuration.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::string> Get(const Context& ctx) const = 0;
  virtual keldra::Status Set(const Context& ctx, std::string_view value) const = 0;
};

using UserByEmailFn =
    std::function<Result<std::optional<users::User>>(const Context&, std::string_view)>;
// Starts the session of a signed-in account (sets both session cookies on the answer).
using StartSessionFn =
    std::function<keldra::Status(const http::Request&, http::Response&, const users::User&)>;
using HTTPFn = std::function<Result<httpclient::Response>(const httpclient::Request&)>;

struct Deps {
  std::optional<log::Logger> Logger;
  std::unique_ptr<google::Store> Store;
  UserByEmailFn Users;
  StartSessionFn Auth;
  std::function<std::string()> Secret;
  std::function<std::vector<std::string>()> OpenSecrets;
  google::Endpoints Endpoints;
  // Every call to Google; an empty one uses the HTTP client with the time-out below.
  HTTPFn HTTP;
  std::chrono::milliseconds Timeout{std::chrono::seconds(15)};
  const keldra::Clock* Clock = nullptr;
  crypto::RandomSource Random;
};

inline constexpr std::string_view kStateCookie = "kd_google_state";
inline constexpr std::string_view kCookiePath = "/api/v1/auth/google";
inline constexpr std::string_view kCallbackPath = "/api/v1/auth/google/callback";
inline constexpr std::size_t kMaxPendingDevices = 256;

// The page origin ("scheme://host[:port]") a request came from.
Result<std::string> pageOrigin(const http::Request& req);
// Whether the web flow may send a browser on this origin to Google and back.
bool redirectAllowed(std::string_view origin);
// The path itself when it is a path on this site, else "/".
std::string safeReturn(std::string_view path);
std::string signState(std::string_view secret, std::string_view nonce, std::string_view path);
// The return path, when state was signed for this nonce.
std::optional<std::string> checkState(std::string_view secret, std::string_view nonce,
                                      std::string_view state);

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void HandleStatus(http::Request& req, http::Response& resp);
  void HandleGetConfig(http::Request& req, http::Response& resp);
  void HandlePutConfig(http::Request& req, http::Response& resp);
  void HandleStart(http::Request& req, http::Response& resp);
  void HandleCallback(http::Request& req, http::Response& resp);
  void HandleDeviceStart(http::Request& req, http::Response& resp);
  void HandleDevicePoll(http::Request& req, http::Response& resp);

 private:
  // The stored settings; empty members are left out.
  struct Stored {
    std::string client_id, client_secret, device_client_id, device_client_secret, updated_at;
    friend constexpr auto Fields(record::Of<Stored>) {
      return std::tuple{
          record::F("client_id", &Stored::client_id, record::kOmitEmpty),
          record::F("client_secret", &Stored::client_secret, record::kOmitEmpty),
          record::F("device_client_id", &Stored::device_client_id, record::kOmitEmpty),
          record::F("device_client_secret", &Stored::device_client_secret, record::kOmitEmpty),
          record::F("updated_at", &Stored::updated_at, record::kOmitEmpty)};
    }
  };
  struct Clients {
    std::string web_id, web_secret;  // the secret opened; empty when it does not open
    std::string device_id, device_secret;
  };
  struct Device {
    std::string code;
    std::string binding;  // the nonce of the browser that started it
    std::chrono::seconds interval{5};
    std::chrono::system_clock::time_point next{};
    std::chrono::system_clock::time_point exp{};
  };
  struct Exchanged {
    std::string access_token;
  };

  Result<Stored> load(const Context& ctx) const;
  Clients clients(const Context& ctx) const;
  std::string open(std::string_view sealed) const;
  nlohmann::ordered_json view(const http::Request& req, const Stored& stored) const;
  void answerConfig(http::Request& req, http::Response& resp);

  Result<nlohmann::json> post(const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& form) const;
  Result<Exchanged> exchange(const std::vector<std::pair<std::string, std::string>>& form) const;
  std::string signIn(const http::Request& req, http::Response& resp,
                     const std::string& access_token) const;
  Result<std::string> nonce() const;
  void setStateCookie(http::Response& resp, const std::string& value, bool secure,
                      std::int64_t max_age) const;
  bool useNonce(const std::string& nonce);

  std::chrono::system_clock::time_point Now() const;
  std::string SecretNow() const;

  Deps deps_;
  log::Logger logger_;

  std::mutex mu_;
  std::map<std::string, Device> devices_;
  // Nonces of web sign-ins already completed here, until their cookie would have expired.
  std::map<std::string, std::chrono::system_clock::time_point> used_nonces_;
};

}  // namespace keldra::auth::google
