#include "metrics/memory/handler.h"

#include "app/metricshost/history.h"
#include "app/metricshost/metricshost.h"

namespace keldra::metrics::memory {
namespace {

const app::metricshost::HistoryRoute kRoute{
    .module = "memory",
    .resolve_failed = "Failed to resolve host for memory metrics",
    .latest_failed = "Failed to fetch latest memory metrics",
    .history_failed = "Failed to fetch historical memory metrics",
    .empty = app::metricshost::EmptyMemoryPayload,
};

}  // namespace

void Handler::HandleMemoryStats(http::Request& req, http::Response& resp) {
  app::metricshost::ServeHistory(logger_, service_, hosts_, kRoute, req, resp);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::memory
