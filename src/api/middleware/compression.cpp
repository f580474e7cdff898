#include <array>

#include "api/middleware/middleware.h"
#include "lib/http/gzip.h"

namespace keldra::api::middleware {

namespace {

// The live stream must reach the client chunk by chunk, and Prometheus scrapers negotiate on
// their own; both are served as they are.
constexpr std::array<std::string_view, 2> kUncompressedPrefixes = {"/api/v1/stream",
                                                                   "/api/v1/metrics"};
// Already compressed formats; compared case-sensitively, as the extension is written.
constexpr std::array<std::string_view, 4> kCompressedExtensions = {".png", ".gif", ".jpeg", ".jpg"};

std::string_view Extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

bool ConnectionUpgrade(const http::Request& req) {
  for (std::string_view value : req.headers.Values("Connection")) {
    for (std::size_t i = 0; i + 7 <= value.size(); ++i) {
      if (http::EqualsIgnoreCase(value.substr(i, 7), "upgrade")) return true;
    }
  }
  return false;
}

bool Excluded(const http::Request& req) {
  if (ConnectionUpgrade(req)) return true;
  for (std::string_view prefix : kUncompressedPrefixes) {
    if (req.path.starts_with(prefix)) return true;
  }
  std::string_view ext = Extension(req.path);
  for (std::string_view e : kCompressedExtensions) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

http::Middleware Gzip(int level) {
  return [level](http::Request& req, http::Response& resp, const http::Next& next) {
    next();
    // Error answers go out plain: they are small, and a client must be able to read them even
    // when it mishandles compressed bodies.
    http::ApplyGzip(req, resp, Excluded(req) || resp.status >= 400, level);
  };
}

}  // namespace keldra::api::middleware
