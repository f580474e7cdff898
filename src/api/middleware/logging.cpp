/*
 * Times each request around the rest of the chain and logs it after next() returns, because only
 * then does the response hold its final status; that status and the method pick the level. An
 * exception from next() skips the log line altogether.
 */
#include "api/middleware/middleware.h"

namespace keldra::api::middleware {

namespace {

log::Level LevelFor(std::string_view method, int status) {
  if (status >= 500) return log::Level::kError;
  // Client errors are tested before the method, so a GET that ends in 404 is logged at info, not
  // debug.
  if (status >= 400) return log::Level::kInfo;
  // Successful reads are the bulk of the traffic (dashboard polling); they stay out of the
  // normal log.
  if (method == "GET") return log::Level::kDebug;
  return log::Level::kInfo;
}

}  // namespace

http::Middleware LoggingMiddleware(log::Logger logger) {
  return [logger = std::move(logger)](http::Request& req, http::Response& resp,
                                      const http::Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    auto elapsed = std::chrono::steady_clock::now() - start;
    log::Level level = LevelFor(req.method, resp.status);
    if (!logger.Enabled(level)) return;
    logger.Log(level, "HTTP Request",
               {{"method", req.method},
                {"path", req.path},
                {"status", resp.status},
                {"duration", elapsed},
                {"client_ip", req.client_ip},
                {"user_agent", req.headers.Get("User-Agent")}},
               std::source_location::current());
  };
}

}  // namespace keldra::api::middleware
