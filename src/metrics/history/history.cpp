/*
 * Turns a history request into a host id and a window, and settles what is logged and answered
 * when a step fails. ResolveHistoryQuery comes first: when it returns nothing it has already
 * written the response, so the caller must simply stop. Failed reads then go to AnswerReadFailure.
 */
#include "metrics/history/history.h"

#include "api/httputil/query.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::history {
namespace {

// The result points into `value`, so it must not outlive that string; the calls below use it up
// within one expression.
std::optional<std::string_view> View(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace

std::optional<HistoryQuery> ResolveHistoryQuery(const log::Logger& logger,
                                                cluster::hosts::Service& hosts,
                                                const HistoryRoute& route, const http::Request& req,
                                                http::Response& resp) {
  const double hours = api::httputil::ParseHoursQuery(View(req.Query("hours")));
  const std::uint32_t requested = api::httputil::ParseHostIdQuery(View(req.Query("host_id")));
  Context ctx = api::httputil::RequestContext(req);
  auto host_id = EffectiveHostID(ctx, hosts, requested);
  if (!host_id) {
    // An unknown host gets a 200 with the kind's empty body and no log line; other lookup errors
    // become a logged 500.
    if (host_id.error().Is(kErrHostNotFound)) {
      api::httputil::WriteJSON(resp, 200, route.empty());
      return std::nullopt;
    }
    logger.Error(route.resolve_failed, {{"module", route.module}, {"error", host_id.error()}});
    api::httputil::WriteError(resp, 500, host_id.error().Message());
    return std::nullopt;
  }
  return HistoryQuery{.ctx = std::move(ctx), .host_id = *host_id, .hours = hours};
}

// Leaves the response alone, so a streamed answer whose 200 is already set can use it too.
void LogHistoryFailure(const log::Logger& logger, const HistoryRoute& route,
                       const HistoryQuery& query, const Error& err) {
  logger.Error(route.history_failed, {{"module", route.module},
                                      {"error", err},
                                      {"hours", query.hours},
                                      {"host_id", query.host_id}});
}

void AnswerReadFailure(const log::Logger& logger, const HistoryRoute& route, bool history,
                       const HistoryQuery& query, const Error& err, http::Response& resp) {
  std::string_view canceled = history ? route.history_canceled : route.latest_canceled;
  // An empty line means the kind has not opted in, so its cancellation falls through to the error
  // line and the 500.
  if (!canceled.empty() && err.Is(kErrCanceled)) {
    logger.Info(canceled);
    return;
  }
  if (history) {
    LogHistoryFailure(logger, route, query, err);
  } else {
    logger.Error(route.latest_failed, {{"module", route.module}, {"error", err}});
  }
  api::httputil::WriteError(resp, 500, err.Message());
}

}  // namespace keldra::metrics::history
