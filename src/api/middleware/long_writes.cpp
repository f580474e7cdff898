/*
 * Looks each routed request up by method and registered pattern and, on a hit, extends its write
 * deadline before the handler runs, so that a slow handler already works under the longer limit.
 */
#include "api/middleware/middleware.h"

namespace keldra::api::middleware {

LongWriteTable DefaultLongWrites() {
  return {
      {"POST /api/v1/connectors/netbird", kLongWriteTimeout},
      {"POST /api/v1/connectors/netbird/test", kLongWriteTimeout},
      {"POST /api/v1/netbird/node/cleanup", kLongWriteTimeout},
      {"POST /api/v1/gateway/netbird-services/:id/adopt", kLongWriteTimeout},
      {"POST /api/v1/gateway/import", kLongWriteTimeout},
  };
}

http::Middleware LongWrites(LongWriteTable table) {
  return [table = std::move(table)](http::Request& req, http::Response&, const http::Next& next) {
    // Unmatched requests have no route pattern and can never hit.
    if (!req.route.empty()) {
      // The pattern is matched, not the path: adopting svc-1 still gives the key ending in
      // /:id/adopt.
      std::string key = req.method + " " + req.route;
      if (auto it = table.find(key); it != table.end()) req.ExtendWriteDeadline(it->second);
    }
    next();
  };
}

}  // namespace keldra::api::middleware
