#pragma once

#include "lib/http/router.h"
#include "platform/update/service.h"

namespace keldra::app::server {

// GET /api/v1/version: the update status as {"data": ...}. A non-empty `refresh` query value
// asks for a release check first, unless the last one is under a minute old, so that a page
// reload cannot turn into a stream of requests to the release sources. The route is open to
// anyone; the release sources' addresses and the last check's error are shown only when
// `sign_in` admits the request as an administrator's.
http::Handler VersionHandler(platform::update::Service& updates, http::Middleware sign_in);

}  // namespace keldra::app::server
