#include "metrics/disk/handler.h"

#include "app/metricshost/history.h"
#include "app/metricshost/metricshost.h"

namespace keldra::metrics::disk {
namespace {

const app::metricshost::HistoryRoute kRoute{
    .module = "disk",
    .resolve_failed = "Failed to resolve host for disk metrics",
    .latest_failed = "Failed to fetch latest disk metrics",
    .history_failed = "Failed to fetch historical disk metrics",
    .empty = app::metricshost::EmptyDiskPayload,
};

}  // namespace

void Handler::HandleDiskStats(http::Request& req, http::Response& resp) {
  app::metricshost::ServeHistory(logger_, service_, hosts_, kRoute, req, resp);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::disk
