#pragma once

#include "cluster/hosts/service.h"
#include "collection/snapshot_service.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "platform/logbuffer/buffer.h"

namespace keldra::collection {

// Where a request carries its context (cancelled when the client goes away), if the server
// gives it one; handlers fall back to the background context.
inline constexpr std::string_view kRequestContextKey = "context";

// GET /api/v1/metrics/current (any signed-in user) and GET /api/v1/logs (administrators); the
// router applies the access rules before these run.
class Handler {
 public:
  Handler(log::Logger logger, Service& service, cluster::hosts::Service& hosts,
          platform::logbuffer::Buffer& logs = platform::logbuffer::Default())
      : logger_(std::move(logger)), service_(service), hosts_(hosts), logs_(logs) {}

  // This machine's current metrics; for another host, or an id that names no host, the empty
  // answer with six null members, since only this machine's own snapshot exists here.
  void HandleCurrentMetrics(http::Request& req, http::Response& resp) const;
  // The lines of the log ring, oldest first.
  void HandleLogs(http::Request& req, http::Response& resp) const;

 private:
  log::Logger logger_;
  Service& service_;
  cluster::hosts::Service& hosts_;
  platform::logbuffer::Buffer& logs_;
};

// The `host_id` query parameter; absent or unparsable means 0, this machine.
std::uint32_t parseHostIDQueryOptional(const http::Request& req);

}  // namespace keldra::collection
