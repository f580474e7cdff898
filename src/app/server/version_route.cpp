#include "app/server/version_route.h"

#include <chrono>

#include "api/httputil/respond.h"
#include "auth/middleware/auth.h"
#include "auth/users/entities.h"

namespace keldra::app::server {

namespace {

constexpr std::chrono::seconds kRefreshMaxAge{60};

// Whether the request carries an administrator's sign-in. The sign-in check answers into a
// response of its own: a request without one is answered as anyone's.
bool Administrator(const http::Middleware& sign_in, http::Request& req) {
  if (!sign_in) return false;
  bool admin = false;
  http::Response unused;
  sign_in(req, unused, [&] {
    const auto* role = req.Get<std::string>(auth::middleware::kUserRoleKey);
    admin = role != nullptr && *role == auth::users::kRoleAdmin;
  });
  return admin;
}

}  // namespace

http::Handler VersionHandler(platform::update::Service& updates, http::Middleware sign_in) {
  return [&updates, sign_in = std::move(sign_in)](http::Request& req, http::Response& resp) {
    if (!req.QueryOr("refresh").empty()) {
      updates.RefreshIfStale(api::httputil::RequestContext(req), kRefreshMaxAge);
    }
    nlohmann::ordered_json body;
    body["data"] = platform::update::ToJson(updates.Status());
    // Where the releases come from, and why they could not be reached or installed, is for
    // administrators.
    if (!Administrator(sign_in, req)) {
      body["data"].erase("sources");
      body["data"].erase("check_error");
      body["data"].erase("update_error");
    }
    api::httputil::WriteJSON(resp, 200, body);
  };
}

}  // namespace keldra::app::server
