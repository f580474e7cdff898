#pragma once

#include "lib/http/request.h"

namespace keldra::app::server {

// The API documentation under /swagger/: "doc.json" is the registered API document, the
// directory itself (and "index.html") a small page of our own that renders it, "ui.js" its
// script. Everything is served from the executable; nothing is fetched from other origins.
http::Handler SwaggerHandler();

}  // namespace keldra::app::server
