#include "metrics/cpu/handler.h"

#include "metrics/host/history.h"
#include "metrics/host/metricshost.h"

namespace keldra::metrics::cpu {
namespace {

const metrics::host::HistoryRoute kRoute{
    .module = "cpu",
    .resolve_failed = "Failed to resolve host for CPU metrics",
    .latest_failed = "Failed to fetch latest CPU metrics",
    .history_failed = "Failed to fetch historical CPU metrics",
    .empty = metrics::host::EmptyCPUPayload,
};

}  // namespace

void Handler::HandleCPUStats(http::Request& req, http::Response& resp) {
  metrics::host::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, heavy_reads_, pages_,
                              streams_);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::cpu
