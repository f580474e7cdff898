#pragma once

#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "platform/health/service.h"

namespace keldra::platform::health {

// GET /api/v1/health: open to anyone, so that load balancers and the dashboard's connection
// widget can poll it without signing in.
class Handler {
 public:
  Handler(log::Logger logger, Service& service) : logger_(std::move(logger)), service_(service) {}

  // Without `host_id`, about this server; with it, about that monitored host.
  void HandleHealth(http::Request& req, http::Response& resp) const;

 private:
  log::Logger logger_;
  Service& service_;
};

}  // namespace keldra::platform::health
