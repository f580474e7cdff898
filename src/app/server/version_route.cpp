#include "app/server/version_route.h"

#include <chrono>

#include "api/httputil/respond.h"

namespace keldra::app::server {

namespace {

constexpr std::chrono::seconds kRefreshMaxAge{60};

}  // namespace

http::Handler VersionHandler(platform::update::Service& updates) {
  return [&updates](http::Request& req, http::Response& resp) {
    if (!req.QueryOr("refresh").empty()) {
      updates.RefreshIfStale(api::httputil::RequestContext(req), kRefreshMaxAge);
    }
    nlohmann::ordered_json body;
    body["data"] = platform::update::ToJson(updates.Status());
    api::httputil::WriteJSON(resp, 200, body);
  };
}

}  // namespace keldra::app::server
