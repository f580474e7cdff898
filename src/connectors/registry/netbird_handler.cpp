#include <optional>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "connectors/registry/handler.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::registry {

namespace {

using api::httputil::RequestContext;
using api::httputil::WriteJSON;

// The NetBird routes answer errors as {"error": code, "code": code, "detail": message}.
void NetBirdFailure(http::Response& resp, int status, std::string_view code,
                    std::string_view detail) {
  WriteJSON(resp, status, {{"error", code}, {"code", code}, {"detail", detail}});
}

// The body of the NetBird form, or the decoder's complaint.
Result<NetBirdRequest> ReadNetBirdRequest(const http::Request& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return Failf("the body is not JSON");
  if (!j.is_object()) return Failf("the body is not a JSON object");
  NetBirdRequest out;
  for (auto [key, into] : {std::pair<const char*, std::string*>{"endpoint", &out.Endpoint},
                           {"secret", &out.Secret},
                           {"signal", &out.Signal},
                           {"stun", &out.STUN}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Failf("{} must be a string", key);
    *into = it->get<std::string>();
  }
  if (auto it = j.find("relays"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("relays must be a list of strings");
    std::vector<std::string> relays;
    for (const auto& r : *it) {
      if (!r.is_string()) return Failf("relays must be a list of strings");
      relays.push_back(r.get<std::string>());
    }
    out.Relays = std::move(relays);
  }
  return out;
}

}  // namespace

void Handler::NetBirdError(http::Response& resp, const Error& err) const {
  if (err.Is(kErrAlreadyConfigured)) {
    return NetBirdFailure(resp, 409, "already_configured", err.Message());
  }
  if (err.Is(kErrAuthFailed)) return NetBirdFailure(resp, 400, "auth_failed", err.Message());
  if (err.Is(kErrMixedVersions)) return NetBirdFailure(resp, 409, "mixed_versions", err.Message());
  if (err.Is(httpclient::kErrAddressRefused)) {
    return NetBirdFailure(resp, 400, "address_not_allowed", kAddressNotAllowed);
  }
  if (err.Is(kErrInvalidAPIURL) || err.Is(kErrInvalidProbeEndpoint)) {
    return NetBirdFailure(resp, 400, "validation_error", err.Message());
  }
  logger_.Warn("connectors: netbird probe failed", {{"error", err}});
  NetBirdFailure(resp, 502, "unreachable", err.Message());
}

// Decodes the form; answers the body errors itself and returns nothing then.
static std::optional<NetBirdRequest> NetBirdBody(const http::Request& req, http::Response& resp) {
  auto body = ReadNetBirdRequest(req);
  if (!body) {
    NetBirdFailure(resp, 400, "invalid_request", "invalid request body: " + body.error().Message());
    return std::nullopt;
  }
  if (body->Secret.empty()) {
    NetBirdFailure(resp, 400, "validation_error", "secret is required");
    return std::nullopt;
  }
  return std::move(*body);
}

void Handler::CreateNetBird(http::Request& req, http::Response& resp) const {
  auto body = NetBirdBody(req, resp);
  if (!body) return;
  auto created = service_.CreateNetBird(RequestContext(req), *body);
  if (!created) return NetBirdError(resp, created.error());
  WriteJSON(resp, created->Existed ? 200 : 201,
            {{"connector", ToJson(created->Row)}, {"preview", ToJson(created->Preview)}});
}

void Handler::TestNetBird(http::Request& req, http::Response& resp) const {
  auto body = NetBirdBody(req, resp);
  if (!body) return;
  auto preview = service_.TestNetBird(RequestContext(req), *body);
  if (!preview) return NetBirdError(resp, preview.error());
  WriteJSON(resp, 200, {{"preview", ToJson(*preview)}});
}

}  // namespace keldra::connectors::registry
