#pragma once

#include <memory>

#include "lib/http/request.h"
#include "metrics/history/kind_handler.h"
#include "metrics/network/repository.h"

namespace keldra::metrics::network {

// GET /api/v1/network?hours=&host_id=: a host's newest network sample and its samples of the last
// `hours` hours.
class Handler : public metrics::history::KindHandler<Service> {
 public:
  using KindHandler::KindHandler;

  // {"latest": sample or null, "history": rows oldest first}; an unknown host gets both empty.
  // A read that stops because the client went away gets no answer.
  void HandleNetworkStats(http::Request& req, http::Response& resp);
};

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts);

}  // namespace keldra::metrics::network
