#pragma once

#include <memory>

#include "lib/http/request.h"
#include "metrics/cpu/service.h"
#include "metrics/history/kind_handler.h"

namespace keldra::metrics::cpu {

// GET /api/v1/cpu?hours=&host_id=: a host's newest CPU sample and its samples of the last
// `hours` hours.
class Handler : public metrics::history::KindHandler<Service> {
 public:
  using KindHandler::KindHandler;

  // {"latest": sample or null, "history": rows oldest first}; an unknown host gets both empty.
  void HandleCPUStats(http::Request& req, http::Response& resp);
};

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts);

}  // namespace keldra::metrics::cpu
