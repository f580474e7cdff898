/*
 * Answers the health route: reads an optional host id from the query, asks the service, and turns
 * its result or error into JSON.
 */
#include "platform/health/handler.h"

#include <nlohmann/json.hpp>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"

namespace keldra::platform::health {

namespace {

using api::httputil::WriteError;
using api::httputil::WriteJSON;

}  // namespace

void Handler::HandleHealth(http::Request& req, http::Response& resp) const {
  logger_.Debug("Handling health check request",
                {{"client_ip", req.client_ip}, {"user_agent", req.headers.Get("User-Agent")}});

  std::optional<std::uint32_t> host_id;
  // An empty host_id counts as absent and asks about this server, while "0" is passed on as host
  // 0.
  if (auto raw = req.Query("host_id"); raw && !raw->empty()) {
    host_id = api::httputil::ParseUint32(*raw);
    if (!host_id) return WriteError(resp, 400, "invalid host_id parameter");
  }

  auto health = service_.GetHealth(Context::Background(), host_id);
  if (!health) {
    logger_.Error("Failed to get health information",
                  {{"error", health.error()}, {"host_id", host_id.value_or(0)}});
    // Tested before the debug choice, so an unknown host gives the same 404 in both modes; other
    // errors become a 500.
    if (health.error().Is(kErrUnknownHost)) return WriteError(resp, 404, "host not found");
    return WriteError(resp, 500,
                      debug_ ? health.error().Message() : "failed to get health information");
  }
  logger_.Debug("Health information retrieved successfully",
                {{"host_id", host_id.value_or(0)}, {"status", health->Status}});
  WriteJSON(resp, 200, ToJson(*health, debug_));
}

}  // namespace keldra::platform::health
