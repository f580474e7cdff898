#include "auth/invitations/handler.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "lib/http/binding.h"

namespace keldra::auth::invitations {

namespace {

using api::httputil::WriteError;
using api::httputil::WriteJSON;

// The first value of a forwarding header that proxies may have extended with a comma.
std::string_view FirstForwarded(std::string_view value) {
  return strings::Trim(value.substr(0, value.find(',')));
}

// A host name or address with an optional port: nothing that could turn the link into one
// pointing elsewhere (a path, credentials, whitespace).
bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']' || c == '_';
  });
}

// The address the browser used to reach this server. Forwarding headers count only from a
// trusted proxy, and only as a plain http or https address: anyone else could otherwise have
// the server hand out links to a host of their choosing.
std::string BaseURL(const http::Request& req) {
  // Beast speaks only HTTP/1.x here, so a plain request is always "http".
  std::string scheme = req.tls ? "https" : "http";
  std::string host(req.headers.Get("Host"));
  if (req.from_trusted_proxy) {
    std::string proto = strings::ToLower(FirstForwarded(req.headers.Get("X-Forwarded-Proto")));
    if (proto == "http" || proto == "https") scheme = proto;
    std::string_view forwarded = FirstForwarded(req.headers.Get("X-Forwarded-Host"));
    if (PlainHost(forwarded)) host = std::string(forwarded);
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
  WriteJSON(resp, 200, {{"data", data}});
}

void Handler::ValidateInvitation(http::Request& req, http::Response& resp) const {
  std::string token = req.QueryOr("token");
  if (token.empty()) return WriteError(resp, 400, "validation_error", "Token is required");
  auto inv = service_.ValidateToken(Context::Background(), token);
  if (!inv) {
    return WriteError(resp, 400, "invalid_invitation", "Invalid or already used invitation link");
  }
  WriteJSON(resp, 200, {{"data", {{"email", inv->Email}}}});
}

}  // namespace keldra::auth::invitations
