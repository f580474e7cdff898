#pragma once

#include <memory>

#include "lib/http/request.h"
#include "metrics/history/kind_handler.h"
#include "metrics/sensors/service.h"

namespace keldra::metrics::sensors {

// GET /api/v1/sensors?host_id=: a host's temperature reading.
class Handler : public metrics::history::KindHandler<Service> {
 public:
  using KindHandler::KindHandler;

  // {"sensors": reading or null}: this machine is read now, another host answers the reading it
  // last sent (null when it never sent one), and an unknown host gets null.
  void HandleSensors(http::Request& req, http::Response& resp);
};

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service,
                                    cluster::hosts::Service& hosts);

}  // namespace keldra::metrics::sensors
