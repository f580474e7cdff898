#pragma once

#include "connectors/wallpaper/service.h"
#include "lib/base/clock.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::connectors::wallpaper {

// GET /api/v1/wallpaper?mode=: the current photo, cached by the browser until it changes.
class Handler {
 public:
  Handler(log::Logger logger, Service& service, const Clock& clock = SystemClock())
      : logger_(std::move(logger)), service_(service), clock_(clock) {}

  // 200 {"data": wallpaper}; 204 when there is none (max-age 60) or the service fails (600).
  void HandleCurrent(http::Request& req, http::Response& resp) const;

 private:
  log::Logger logger_;
  Service& service_;
  const Clock& clock_;
};

}  // namespace keldra::connectors::wallpaper
