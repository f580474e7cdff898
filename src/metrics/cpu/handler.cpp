#include "metrics/cpu/handler.h"

#include "app/metricshost/history.h"
#include "app/metricshost/metricshost.h"

namespace keldra::metrics::cpu {
namespace {

const app::metricshost::HistoryRoute kRoute{
    .module = "cpu",
    .resolve_failed = "Failed to resolve host for CPU metrics",
    .latest_failed = "Failed to fetch latest CPU metrics",
    .history_failed = "Failed to fetch historical CPU metrics",
    .empty = app::metricshost::EmptyCPUPayload,
};

}  // namespace

void Handler::HandleCPUStats(http::Request& req, http::Response& resp) {
  app::metricshost::ServeHistory(logger_, service_, hosts_, kRoute, req, resp);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::cpu
