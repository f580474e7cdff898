#include "metrics/disk/handler.h"

#include "metrics/host/history.h"
#include "metrics/host/metricshost.h"

namespace keldra::metrics::disk {
namespace {

const metrics::host::HistoryRoute kRoute{
    .module = "disk",
    .resolve_failed = "Failed to resolve host for disk metrics",
    .latest_failed = "Failed to fetch latest disk metrics",
    .history_failed = "Failed to fetch historical disk metrics",
    .empty = metrics::host::EmptyDiskPayload,
};

}  // namespace

void Handler::HandleDiskStats(http::Request& req, http::Response& resp) {
  metrics::host::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, heavy_reads_, pages_,
                              streams_);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::disk
