/*
 * Serves the GPU statistics request by handing it to the shared history handler, together with
 * this kind's route settings and the members inherited from KindHandler.
 */
#include "metrics/gpu/handler.h"

#include "metrics/history/history.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::gpu {
namespace {

// Has static storage, so the reference passed on each request stays valid; `empty` names the
// function that supplies the empty payload.
const metrics::history::HistoryRoute kRoute{
    .module = "gpu",
    .resolve_failed = "Failed to resolve host for GPU metrics",
    .latest_failed = "Failed to fetch latest GPU metrics",
    .history_failed = "Failed to fetch historical GPU metrics",
    .empty = metrics::history::EmptyGPUPayload,
};

}  // namespace

void Handler::HandleGPUStats(http::Request& req, http::Response& resp) {
  metrics::history::ServeHistory(logger_, service_, hosts_, kRoute, req, resp, pools_);
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts) {
  return std::make_unique<Handler>(std::move(logger), service, hosts);
}

}  // namespace keldra::metrics::gpu
