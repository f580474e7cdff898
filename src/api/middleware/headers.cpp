#include <utility>

#include "api/middleware/middleware.h"

namespace keldra::api::middleware {

namespace {

// An origin goes into a header value verbatim; anything that could end a CSP source, quote it,
// or split the header (line breaks, other control characters) keeps it out.
bool SafeConnectOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  for (char c : origin) {
    auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == ';' || c == '\'' || c == '"' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool HasControlCharacters(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string ContentSecurityPolicy(std::string_view extra_connect_origins) {
  std::string csp;
  csp.reserve(320 + extra_connect_origins.size());
  csp += "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' ";
  csp += kFontStylesheetOrigin;
  csp += "; font-src 'self' ";
  csp += kFontFileOrigin;
  csp += "; img-src 'self' data: blob: https:; connect-src 'self'";
  csp += extra_connect_origins;
  csp += "; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'";
  return csp;
}

http::Middleware SecurityHeaders(bool cookie_secure, std::vector<OriginSource> sources) {
  return [cookie_secure, sources = std::move(sources)](http::Request& req, http::Response& resp,
                                                       const http::Next& next) {
    // Rebuilt per request: nodes join and leave the cluster while the server runs.
    std::string extra;
    for (const OriginSource& source : sources) {
      if (!source) continue;
      for (const std::string& origin : source()) {
        if (!SafeConnectOrigin(origin)) continue;
        extra += ' ';
        extra += origin;
      }
    }
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.headers.Set("X-Frame-Options", "DENY");
    resp.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    resp.headers.Set("X-Permitted-Cross-Domain-Policies", "none");
    if (!req.path.starts_with("/swagger")) {
      resp.headers.Set("Content-Security-Policy", ContentSecurityPolicy(extra));
    }
    // A request that came over TLS proves the browser reached this server over HTTPS.
    if (cookie_secure || req.tls) {
      resp.headers.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    }
    next();
  };
}

http::Middleware NodeIDHeader(std::function<std::string()> identity) {
  return [identity = std::move(identity)](http::Request& req, http::Response& resp,
                                          const http::Next& next) {
    if (identity && req.path.starts_with("/api/")) {
      std::string id = identity();
      // Host and cluster names come from outside; a line break would split the header.
      if (!id.empty() && !HasControlCharacters(id)) resp.headers.Set("X-Node-Id", id);
    }
    next();
  };
}

http::Middleware CacheControl() {
  return [](http::Request& req, http::Response& resp, const http::Next& next) {
    if (req.path.starts_with("/api/")) {
      resp.headers.Set("Cache-Control", "no-store");
    } else if (req.path.starts_with("/assets/")) {
      // Asset names carry a content hash, so a changed file is a new name.
      resp.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      resp.headers.Set("Cache-Control", "no-cache");
    }
    next();
  };
}

}  // namespace keldra::api::middleware
