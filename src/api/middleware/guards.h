#pragma once

#include <string_view>

#include "api/middleware/ratelimit.h"
#include "lib/http/request.h"

namespace keldra::api::middleware {

// The access classes and limiters that every subsystem's routes share, built once by the router
// so that routes mounted with the same limiter share a client's bucket. Every route of the server
// names one of the classes (http::AccessClass); the router refuses a route that names none.
struct Guards {
  // No sign-in: the route is meant for anyone (the open routes add a limiter of their own).
  http::Middleware anyone;
  // Another node's request, open at the router: its handler checks the sender's signature (or the
  // join token) over it.
  http::Middleware peer;
  // A signed-in user's access token (cookie or bearer).
  http::Middleware user;
  // Also a node token minted by another node for one of this node's accounts.
  http::Middleware user_or_node;
  // The administrator role; always after one of the two above.
  http::Middleware admin;
  RouteLimiters limiters;
};

// Told the client address of every administrator request: a subsystem that blocks clients on
// its own (the gateway's automatic blocking) spares the addresses administrators work from.
class AdminAddresses {
 public:
  virtual ~AdminAddresses() = default;
  virtual void NoteAdminAddress(std::string_view ip) = 0;
};

}  // namespace keldra::api::middleware
