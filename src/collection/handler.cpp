#include "collection/handler.h"

#include <nlohmann/json.hpp>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "lib/db/database.h"
#include "metrics/history/host_scope.h"

namespace keldra::collection {

namespace {

using api::httputil::WriteError;
using api::httputil::WriteJSON;

Context RequestContext(const http::Request& req) {
  if (const auto* ctx = req.Get<Context>(kRequestContextKey)) return *ctx;
  return Context::Background();
}

}  // namespace

std::uint32_t parseHostIDQueryOptional(const http::Request& req) {
  return api::httputil::ParseHostIdQuery(req.Query("host_id"));
}

void Handler::HandleCurrentMetrics(http::Request& req, http::Response& resp) const {
  Context ctx = RequestContext(req);
  std::uint32_t requested = parseHostIDQueryOptional(req);

  // This machine's row is missing until its identity could be read once (a machine whose only
  // interface is a loopback never gets one); its snapshot exists all the same, so the request
  // for this machine is answered from it and every other id is another machine's.
  auto host_id = metrics::history::EffectiveHostID(ctx, hosts_, requested);
  bool unregistered = !host_id && requested == 0 && host_id.error().Is(db::kErrRecordNotFound);
  if (!host_id && !unregistered) {
    if (host_id.error().Is(metrics::history::kErrHostNotFound)) {
      return WriteJSON(resp, 200, metrics::history::EmptyCurrentMetricsPayload());
    }
    logger_.Error("Failed to resolve host for current metrics", {{"error", host_id.error()}});
    return WriteError(resp, 500, host_id.error().Message());
  }
  // Asked for this machine, the host found is this machine's own row: reading that row (and
  // what it is enriched with) a second time could only say so again.
  if (!unregistered && requested != 0) {
    auto remote = metrics::history::IsRemoteHost(ctx, hosts_, *host_id);
    if (!remote && !remote.error().Is(db::kErrRecordNotFound)) {
      logger_.Error("Failed to classify host for current metrics", {{"error", remote.error()}});
      return WriteError(resp, 500, remote.error().Message());
    }
    if (!remote || *remote) {
      return WriteJSON(resp, 200, metrics::history::EmptyCurrentMetricsPayload());
    }
  }

  logger_.Debug("Handling current metrics JSON request", {{"client_ip", req.client_ip}});
  auto body = service_.CurrentBody(ctx);
  if (!body) {
    logger_.Error("Failed to get current metrics", {{"error", body.error()}});
    return WriteError(resp, 500, body.error().Message());
  }
  logger_.Debug("Current metrics response sent successfully");
  resp.SetJSON(200, **body);
}

void Handler::HandleLogs(http::Request&, http::Response& resp) const {
  nlohmann::ordered_json body;
  body["logs"] = logs_.String();
  body["lines"] = logs_.Len();
  WriteJSON(resp, 200, body);
}

}  // namespace keldra::collection
