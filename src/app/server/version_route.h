#pragma once

#include "lib/http/router.h"
#include "platform/update/service.h"

namespace keldra::app::server {

// GET /api/v1/version: the update status as {"data": ...}. A non-empty `refresh` query value
// asks for a release check first, unless the last one is under a minute old, so that a page
// reload cannot turn into a stream of requests to the release sources.
http::Handler VersionHandler(platform::update::Service& updates);

}  // namespace keldra::app::server
