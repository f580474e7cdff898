/*
 * Serves the disk history by handing each request to the shared history code, together with this
 * kind's service and the host lookup. What is particular to disks sits in one constant route: its
 * name, failure texts and empty payload.
 */
#include "metrics/disk/handler.h"

#include "metrics/history/history.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::disk {
namespace {

const metrics::history::HistoryRoute kRoute{
    .module = "disk",
    .resolve_failed = "Failed to resolve host for disk metrics",
    .latest_failed = "Failed to fetch latest disk metrics",
    .history_failed = "Failed to fetch historical disk metrics",
    .empty = metrics::history::EmptyDiskPayload,
};

}  // namespace

void Handler::HandleDiskStats(http::Request& req, http::Response& resp) {
  metrics::history::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, pools_);
}

// Both services are passed on by reference, so their ownership stays with the caller.
std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::disk
