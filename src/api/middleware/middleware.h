#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/json_shape.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

// The global request chain. The router installs the layers in this order, each running its own
// part before and after the rest of the chain:
//   Recovery, LongWrites, SecurityHeaders, NodeIDHeader, CacheControl, Gzip,
//   (Prometheus counting when enabled), LoggingMiddleware, one CORS layer, ErrorHandler.
// The error layer sits innermost so that the status and body it renders are what compression,
// counting, logging and the client all see.
namespace keldra::api::middleware {

// Answers the origins of the cluster's known nodes; called on every request, so the source
// caches for itself.
using OriginSource = std::function<std::vector<std::string>()>;

// Turns an exception escaping any later layer or handler into 500 with no body, and reports it
// (exception text, method and path) on out.
http::Middleware Recovery(std::ostream& out = std::cerr);

// Keys are the method, one space and the route pattern as registered.
using LongWriteTable = std::map<std::string, std::chrono::nanoseconds, std::less<>>;

inline constexpr std::chrono::seconds kLongWriteTimeout{180};
// The routes that legitimately outlive the server's write time-out: NetBird set-up and clean-up
// calls to an outside API that can be slow, and an import, which writes each of up to thousands
// of routes through the cluster. Past even this the server answers 503 for them.
LongWriteTable DefaultLongWrites();

// Moves the write deadline of the routes in the table to now plus their duration.
http::Middleware LongWrites(LongWriteTable table);

// The web-font origins the dashboard loads its stylesheet and font files from.
inline constexpr std::string_view kFontStylesheetOrigin = "https://fonts.googleapis.com";
inline constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";

// The fixed security headers, the Content-Security-Policy (not under /swagger, whose UI needs
// inline scripts) with the known node origins allowed for connect-src, and HSTS when cookies
// are secure or the request came over TLS.
http::Middleware SecurityHeaders(bool cookie_secure, std::vector<OriginSource> sources);

// The Content-Security-Policy value for the given extra connect origins (already joined, each
// preceded by a space).
std::string ContentSecurityPolicy(std::string_view extra_connect_origins);

// X-Node-Id on /api/ answers, so that a dashboard talking to several nodes sees which one
// answered.
http::Middleware NodeIDHeader(std::function<std::string()> identity);

// no-store for the API, a year for the content-hashed assets, revalidation for everything else
// (the dashboard shell). Handlers may replace it.
http::Middleware CacheControl();

// Compresses answers for clients that accept gzip, except the live stream, the Prometheus
// exposition, images that are compressed already, connection upgrades and error answers.
http::Middleware Gzip(int level = -1);

// One "HTTP Request" line per request: error for 5xx, info for 4xx, debug for a successful GET,
// info otherwise. The query string is left out: it can carry invitation tokens and sign-in codes.
http::Middleware LoggingMiddleware(log::Logger logger);

// Guards state-changing requests that a browser authenticates with the session cookies, which
// it would also attach to a form another site submits: their bodies must be JSON (no form or
// text/plain body a page can send without a preflight), and an Origin other than this server's
// own, the allowed origins and the cluster's nodes is refused (without Origin, Sec-Fetch-Site
// "cross-site" is). The sign-in paths get the same checks with or without cookies. Requests
// without a body, or authenticated by a bearer token, pass.
http::Middleware CrossSiteGuard(std::vector<std::string> allowed_origins, OriginSource nodes,
                                std::vector<std::string> sign_in_paths = {});

// Refuses a body that opens a JSON array or object and nests deeper or holds more values than
// the limits allow (400 validation_error) before any handler builds a document from it. The
// router puts the signed-in limits in front of every route and the stricter open-route limits in
// front of the routes anyone may call.
http::Middleware JSONBodyLimits(http::JSONShapeLimits limits);

// Static CORS: allowed_origin on every answer, credentials when allowed (never with "*", which
// browsers refuse), preflights answered 204.
http::Middleware CORSMiddleware(std::string allowed_origin, bool allow_credentials);

// Cluster CORS: only origins that the source lists (compared lower-cased without trailing
// slashes) are echoed back; every preflight with an Origin is answered 204. No credentials.
http::Middleware PeerCORSMiddleware(OriginSource source);

// Renders the last error attached to the request: an AppError as its own status with `code`
// and `error` (`detail` only when debug), anything else as 500 internal_error. Outside debug
// mode a 500 answer a handler wrote itself keeps only its `code` and gets the generic `error`
// text "Internal server error", unless the handler wrote it with apperror::WriteReason.
http::Middleware ErrorHandler(bool debug, log::Logger logger);

}  // namespace keldra::api::middleware
