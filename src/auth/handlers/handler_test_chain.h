#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/middleware/middleware.h"
#include "auth/middleware/auth.h"
#include "lib/http/router.h"

// Test-only: the handlers served through a router with the error layer in front, as the server
// mounts them, driven without sockets.
namespace keldra::auth::handlers::testing {

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json;  // null when the body is empty or not JSON
  std::vector<std::string> cookies;
  std::string retry_after;
};

struct Call {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Stands in for the authentication layer: the caller's account id, if any.
  std::optional<std::uint32_t> user_id;
  // The access token the authentication layer admitted the caller with, if any.
  std::optional<auth::middleware::AccessTokenRef> access_token;
  std::string remote_ip = "203.0.113.9";
  bool tls = false;
};

class Chain {
 public:
  explicit Chain(bool debug = false) {
    log::Options lo;
    lo.to_stderr = false;
    logger_ = log::Logger(lo);
    router.Use(api::middleware::ErrorHandler(debug, logger_));
    router.Use([this](http::Request& req, http::Response&, const http::Next& next) {
      if (pending_user_) req.Set(auth::middleware::kUserIDKey, *pending_user_);
      if (pending_access_) req.Set(auth::middleware::kAccessTokenKey, *pending_access_);
      next();
    });
  }

  Reply Serve(const Call& call) {
    http::Request req;
    req.method = call.method;
    req.target = call.target;
    std::size_t q = call.target.find('?');
    req.path = call.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = call.target.substr(q + 1);
    req.body = call.body;
    for (const auto& [k, v] : call.headers) req.headers.Add(k, v);
    req.remote_ip = call.remote_ip;
    req.tls = call.tls;
    pending_user_ = call.user_id;
    pending_access_ = call.access_token;
    http::Response resp;
    router.Serve(req, resp);
    Reply reply{resp.status, resp.body, nullptr, {}};
    if (!resp.body.empty()) {
      reply.json = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
    }
    for (auto c : resp.headers.Values("Set-Cookie")) reply.cookies.emplace_back(c);
    reply.retry_after = std::string(resp.headers.Get("Retry-After"));
    return reply;
  }

  http::Router router;

 private:
  log::Logger logger_;
  std::optional<std::uint32_t> pending_user_;
  std::optional<auth::middleware::AccessTokenRef> pending_access_;
};

inline nlohmann::json ErrorBody(std::string_view code, std::string_view message) {
  return {{"code", code}, {"error", message}};
}

}  // namespace keldra::auth::handlers::testing
