/*
 * Answers the CPU history request by passing the shared history code a constant route record,
 * which holds this kind's module name, failure messages and empty payload, together with the
 * handler's own logger, service, hosts and pools.
 */
#include "metrics/cpu/handler.h"

#include "metrics/history/history.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::cpu {
namespace {

const metrics::history::HistoryRoute kRoute{
    .module = "cpu",
    .resolve_failed = "Failed to resolve host for CPU metrics",
    .latest_failed = "Failed to fetch latest CPU metrics",
    .history_failed = "Failed to fetch historical CPU metrics",
    .empty = metrics::history::EmptyCPUPayload,
};

}  // namespace

void Handler::HandleCPUStats(http::Request& req, http::Response& resp) {
  metrics::history::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, pools_);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::cpu
