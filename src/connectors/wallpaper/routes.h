#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "connectors/wallpaper/handler.h"
#include "lib/http/router.h"

namespace keldra::connectors::wallpaper {

// GET /api/v1/wallpaper: the current photo, for users and nodes.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> wallpaper,
              const api::middleware::Guards& guards);

}  // namespace keldra::connectors::wallpaper
