#pragma once

#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "platform/health/service.h"

namespace keldra::platform::health {

// GET /api/v1/health: open to anyone, so that load balancers and the dashboard's connection
// widget can poll it without signing in.
class Handler {
 public:
  // With debug, a failure's own text and each problem's detail are shown; otherwise the answer
  // says only what failed, since this route is open and the text may name the database, how to
  // reach it and the server's directories.
  Handler(log::Logger logger, Service& service, bool debug = false)
      : logger_(std::move(logger)), service_(service), debug_(debug) {}

  // Without `host_id`, about this server; with it, about that monitored host.
  void HandleHealth(http::Request& req, http::Response& resp) const;

 private:
  log::Logger logger_;
  Service& service_;
  bool debug_;
};

}  // namespace keldra::platform::health
