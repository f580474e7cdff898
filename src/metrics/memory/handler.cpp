/*
 * Answers memory metric requests by passing each one to the shared history code, together with
 * this kind's service, the host service and a constant route.
 */
#include "metrics/memory/handler.h"

#include "metrics/history/history.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::memory {
namespace {

// Holds what is particular to memory: its messages and its empty payload. Being constant, it can
// be shared by concurrent requests.
const metrics::history::HistoryRoute kRoute{
    .module = "memory",
    .resolve_failed = "Failed to resolve host for memory metrics",
    .latest_failed = "Failed to fetch latest memory metrics",
    .history_failed = "Failed to fetch historical memory metrics",
    .empty = metrics::history::EmptyMemoryPayload,
};

}  // namespace

void Handler::HandleMemoryStats(http::Request& req, http::Response& resp) {
  metrics::history::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, pools_);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::memory
