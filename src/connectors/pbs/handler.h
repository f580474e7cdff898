#pragma once

#include "connectors/pbs/poller.h"
#include "lib/http/request.h"

namespace keldra::connectors::pbs {

// GET /api/v1/pbs?host_id=: the backup detail of one backup-server host.
class Handler {
 public:
  explicit Handler(Poller& poller) : poller_(poller) {}

  // 400 without a host id above 0; an empty detail (200) for a host without one.
  void HandleGet(http::Request& req, http::Response& resp) const;

 private:
  Poller& poller_;
};

}  // namespace keldra::connectors::pbs
