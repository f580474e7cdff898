/*
 * Answers the network history request by handing it to the shared ServeHistory, together with the
 * handler's logger, service, hosts and pools. What is particular to the network kind sits in
 * kRoute.
 */
#include "metrics/network/handler.h"

#include "metrics/history/history.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::network {
namespace {

// Cancelled and failed reads have separate texts, and so do the latest sample and the history,
// which makes four read outcomes distinguishable.
const metrics::history::HistoryRoute kRoute{
    .module = "network",
    .resolve_failed = "Failed to resolve host for network metrics",
    .latest_failed = "Failed to fetch latest network metrics",
    .history_failed = "Failed to fetch historical network metrics",
    .empty = metrics::history::EmptyNetworkPayload,
    .latest_canceled = "Client canceled request while fetching latest network metrics",
    .history_canceled = "Client canceled request while fetching historical network metrics",
};

}  // namespace

void Handler::HandleNetworkStats(http::Request& req, http::Response& resp) {
  metrics::history::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, pools_);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::network
