#include "auth/invitations/handler.h"

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "lib/http/binding.h"

namespace keldra::auth::invitations {

namespace {

using api::httputil::WriteError;

// The address the browser used to reach this server, as the proxies in front report it.
std::string BaseURL(const http::Request& req) {
  // Beast speaks only HTTP/1.x here, so a plain request is always "http".
  std::string scheme = req.tls ? "https" : "http";
  if (auto proto = req.headers.Get("X-Forwarded-Proto"); !proto.empty()) {
    scheme = std::string(proto);
  }
  std::string host(req.headers.Get("Host"));
  if (auto forwarded = req.headers.Get("X-Forwarded-Host"); !forwarded.empty()) {
    host = std::string(forwarded);
  }
  return scheme + "://" + host;
}

}  // namespace

void Handler::CreateInvitation(http::Request& req, http::Response& resp) const {
  const auto* user_id = req.Get<std::uint32_t>("userID");
  if (user_id == nullptr) {
    return WriteError(resp, 401, "unauthorized", "Authentication required");
  }
  auto body = http::BindJSON(req, http::Rules().Required("email").Email("email"));
  if (!body) {
    return api::httputil::WriteErrorWith(resp, 400, "validation_error",
                                         "Email is required and must be valid",
                                         {{"detail", body.error().message}});
  }
  std::string email = strings::ToLower(strings::Trim((*body)["email"].get<std::string>()));
  auto created = service_.CreateInvitation(Context::Background(), *user_id, BaseURL(req), email);
  if (!created) {
    logger_.Error("Failed to create invitation", {{"error", created.error()}});
    return WriteError(resp, 500, "internal_error", created.error().Message());
  }
  nlohmann::ordered_json data{
      {"token", created->Token}, {"link", created->Link}, {"expires_at", nullptr}};
  resp.SetJSON(200, nlohmann::ordered_json{{"data", data}}.dump());
}

void Handler::ValidateInvitation(http::Request& req, http::Response& resp) const {
  std::string token = req.QueryOr("token");
  if (token.empty()) return WriteError(resp, 400, "validation_error", "Token is required");
  auto inv = service_.ValidateToken(Context::Background(), token);
  if (!inv) {
    return WriteError(resp, 400, "invalid_invitation", "Invalid or already used invitation link");
  }
  resp.SetJSON(200, nlohmann::ordered_json{{"data", {{"email", inv->Email}}}}.dump());
}

}  // namespace keldra::auth::invitations
