#pragma once

#include <memory>

#include "lib/http/request.h"
#include "metrics/gpu/repository.h"
#include "metrics/history/kind_handler.h"

namespace keldra::metrics::gpu {

// GET /api/v1/gpu?hours=&host_id=: a host's newest GPU sample and its samples of the last
// `hours` hours.
class Handler : public metrics::history::KindHandler<Service> {
 public:
  using KindHandler::KindHandler;

  // {"latest": sample or null, "history": rows oldest first}; an unknown host gets both empty.
  void HandleGPUStats(http::Request& req, http::Response& resp);
};

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts);

}  // namespace keldra::metrics::gpu
