/*
 * Turns HTTP requests into calls on the publishing backend and the backend's results into JSON.
 * Handlers that read a body check its types first, and a backend error goes to Fail, which alone
 * picks the status and code for it. Nothing is kept between requests, so the handlers can be
 * called in any order.
 */
#include "netbird/publish/handler.h"

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "cluster/raft/replicator.h"

namespace keldra::netbird::publish {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;

// The first match decides the answer. An error of no known kind is logged, because its
// "unreachable" code alone would not tell it from a failed NetBird call.
void Handler::Fail(http::Response& resp, const Error& err) const {
  if (err.Is(kErrValidation) || err.Is(kErrNoConnector)) {
    return WriteError(resp, 400, "validation_error", err.Message());
  }
  if (err.Is(kErrSyncInProgress)) return WriteError(resp, 409, "sync_in_progress", err.Message());
  if (err.Is(kErrNotFound)) return WriteError(resp, 404, "not_found", err.Message());
  if (err.Is(cluster::raft::kErrMixedVersions)) {
    return WriteError(resp, 409, "mixed_versions", err.Message());
  }
  // Tested before the APIError branch, so an auth error that also carries that detail still
  // answers auth_failed.
  if (IsAuthError(err)) return WriteError(resp, 502, "auth_failed", err.Message());
  if (const auto* api = err.Detail<APIError>()) {
    if (api->Client()) return WriteError(resp, 400, "netbird_rejected", err.Message());
    return WriteError(resp, 502, "unreachable", err.Message());
  }
  logger_.Error("gateway netbird: request failed", {{"error", err.Message()}});
  WriteError(resp, 502, "unreachable", err.Message());
}

void Handler::HandleListServices(http::Request& req, http::Response& resp) {
  auto view = backend_.ListServices(RequestContext(req));
  if (!view) return Fail(resp, view.error());
  WriteJSON(resp, 200, ToJson(*view));
}

void Handler::HandleAdopt(http::Request& req, http::Response& resp) {
  bool rename = false;
  // The body is optional: none adopts without renaming.
  if (!req.body.empty()) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    // Parsing runs without exceptions, so malformed text arrives here as a discarded value. Null
    // counts as absent: {"rename": null} adopts without renaming, while {"rename": "yes"} answers
    // 400.
    if (j.is_discarded() || !j.is_object() ||
        (j.contains("rename") && !j["rename"].is_boolean() && !j["rename"].is_null())) {
      return WriteError(resp, 400, "validation_error", "invalid body");
    }
    if (j.contains("rename") && j["rename"].is_boolean()) rename = j["rename"].get<bool>();
  }
  auto route = backend_.Adopt(RequestContext(req), req.Param("id"), rename);
  if (!route) return Fail(resp, route.error());
  WriteJSON(resp, 201, nlohmann::ordered_json{{"route", gateway::ToJson(*route)}});
}

void Handler::HandleRelease(http::Request& req, http::Response& resp) {
  if (auto st = backend_.Release(RequestContext(req), req.Param("route_id")); !st) {
    return Fail(resp, st.error());
  }
  WriteJSON(resp, 200, nlohmann::ordered_json{{"released", true}});
}

void Handler::HandleResolveTarget(http::Request& req, http::Response& resp) {
  // The body is required here: empty text does not parse and answers 400, while {} passes and asks
  // for host "" and port 0.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() ||
      (j.contains("host") && !j["host"].is_string() && !j["host"].is_null()) ||
      (j.contains("port") && !j["port"].is_number_integer() && !j["port"].is_null())) {
    return WriteError(resp, 400, "validation_error", "invalid body");
  }
  std::string host =
      j.contains("host") && j["host"].is_string() ? j["host"].get<std::string>() : "";
  // 443 passes as an integer; 443.0 is a float to the parser and was already refused above.
  std::int64_t port =
      j.contains("port") && j["port"].is_number_integer() ? j["port"].get<std::int64_t>() : 0;
  auto view = backend_.ResolveTarget(RequestContext(req), host, port);
  if (!view) return Fail(resp, view.error());
  WriteJSON(resp, 200, ToJson(*view));
}

}  // namespace keldra::netbird::publish
