#pragma once

#include <functional>

#include "api/middleware/guards.h"
#include "lib/http/router.h"

// The routes a module mounts: the router's root, the API group and the access classes every
// subsystem shares. Every route names its access class (a route without one stops the server).
namespace keldra::module {

// What a route registration is given: the engine's root (for the few routes outside the API
// prefix), the API group, and the access classes every subsystem shares.
struct Web {
  http::Router& root;
  const http::RouteGroup& api;
  const api::middleware::Guards& guards;
};
using Routes = std::function<void(const Web&)>;

}  // namespace keldra::module
