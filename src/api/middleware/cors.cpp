#include <algorithm>

#include "api/middleware/middleware.h"
#include "lib/base/strings.h"

namespace keldra::api::middleware {

namespace {

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders = "Origin, Content-Type, Accept, Authorization";

// Browsers ask before a public page may reach a private or local address (the dashboard of one
// node calling another on the LAN); answer yes when asked.
void AnswerPrivateNetwork(const http::Request& req, http::Response& resp) {
  if (http::EqualsIgnoreCase(req.headers.Get("Access-Control-Request-Private-Network"), "true")) {
    resp.headers.Set("Access-Control-Allow-Private-Network", "true");
  }
  if (http::EqualsIgnoreCase(req.headers.Get("Access-Control-Request-Local-Network"), "true")) {
    resp.headers.Set("Access-Control-Allow-Local-Network", "true");
  }
}

void AnswerPreflight(http::Response& resp) {
  resp.status = 204;
  resp.body.clear();
}

std::string NormalizeOrigin(std::string_view origin) {
  std::string out = strings::ToLower(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

http::Middleware CORSMiddleware(std::string allowed_origin, bool allow_credentials) {
  // A present but empty setting means any origin.
  std::string origin = allowed_origin.empty() ? std::string(1, '*') : std::move(allowed_origin);
  // A wildcard with credentials is refused by every browser; it would only break the answer.
  bool credentials = allow_credentials && origin != "*";
  return [allowed_origin = std::move(origin), credentials](http::Request& req, http::Response& resp,
                                                           const http::Next& next) {
    resp.headers.Set("Access-Control-Allow-Origin", allowed_origin);
    resp.headers.Set("Access-Control-Allow-Methods", kAllowMethods);
    resp.headers.Set("Access-Control-Allow-Headers", kAllowHeaders);
    if (credentials) resp.headers.Set("Access-Control-Allow-Credentials", "true");
    AnswerPrivateNetwork(req, resp);
    if (req.method == "OPTIONS") return AnswerPreflight(resp);
    next();
  };
}

http::Middleware PeerCORSMiddleware(OriginSource source) {
  return [source = std::move(source)](http::Request& req, http::Response& resp,
                                      const http::Next& next) {
    std::string_view origin = req.headers.Get("Origin");
    if (!origin.empty() && source) {
      std::string wanted = NormalizeOrigin(origin);
      std::vector<std::string> known = source();
      bool allowed = std::any_of(known.begin(), known.end(), [&](const std::string& k) {
        return !k.empty() && NormalizeOrigin(k) == wanted;
      });
      if (allowed) {
        resp.headers.Set("Access-Control-Allow-Origin", origin);
        resp.headers.Add("Vary", "Origin");
        resp.headers.Set("Access-Control-Allow-Methods", kAllowMethods);
        resp.headers.Set("Access-Control-Allow-Headers", kAllowHeaders);
        resp.headers.Set("Access-Control-Expose-Headers", "X-Node-Id");
        resp.headers.Set("Access-Control-Max-Age", "600");
        AnswerPrivateNetwork(req, resp);
      }
    }
    // A refused preflight still gets its 204: without the allow headers the browser blocks the
    // real request itself.
    if (req.method == "OPTIONS" && !origin.empty()) return AnswerPreflight(resp);
    next();
  };
}

}  // namespace keldra::api::middleware
