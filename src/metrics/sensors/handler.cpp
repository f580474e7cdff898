/*
 * Answers a sensors request by resolving the wanted host, deciding whether it is this machine or
 * another one, and then collecting a reading now or loading the stored one. Each path writes one
 * JSON response and stops. A failing step is logged and answered with status 500, while an unknown
 * host is an ordinary 200.
 */
#include "metrics/sensors/handler.h"

#include <nlohmann/json.hpp>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::sensors {
namespace {

void WriteReading(http::Response& resp, const TemperatureMetric* reading) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The key is present either way: a null pointer becomes JSON null, and a reading goes through
  // its to_json overload.
  body["sensors"] = reading != nullptr ? nlohmann::ordered_json(*reading) : nullptr;
  api::httputil::WriteJSON(resp, 200, body);
}

}  // namespace

void Handler::HandleSensors(http::Request& req, http::Response& resp) {
  auto raw_host = req.Query("host_id");
  const std::uint32_t requested = api::httputil::ParseHostIdQuery(
      raw_host ? std::optional<std::string_view>(*raw_host) : std::nullopt);
  Context ctx = api::httputil::RequestContext(req);

  // Returns nothing, so that a failing step can log, answer and leave the handler in one return
  // statement.
  auto fail = [&](std::string_view message, const Error& err) {
    logger_.Error(message, {{"module", kMetricType}, {"error", err}});
    api::httputil::WriteError(resp, 500, err.Message());
  };

  auto host_id = metrics::history::EffectiveHostID(ctx, hosts_, requested);
  if (!host_id) {
    if (host_id.error().Is(metrics::history::kErrHostNotFound)) {
      return api::httputil::WriteJSON(resp, 200, metrics::history::EmptySensorsPayload());
    }
    return fail("Failed to resolve host for sensors", host_id.error());
  }

  auto remote = metrics::history::IsRemoteHost(ctx, hosts_, *host_id);
  if (!remote) return fail("Failed to classify host for sensors", remote.error());

  if (*remote) {
    auto stored = service_.LatestByHost(ctx, *host_id);
    if (!stored) return fail("Failed to load stored sensors", stored.error());
    // The first star opens the Result, the second the optional. The pointer refers into `stored`,
    // which lives until the response is written.
    return WriteReading(resp, *stored ? &**stored : nullptr);
  }

  logger_.Debug("Handling sensors request", {{"module", kMetricType}, {"host_id", *host_id}});
  auto reading = service_.Collect(ctx);
  if (!reading) return fail("Failed to collect sensors", reading.error());
  WriteReading(resp, &*reading);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::sensors
