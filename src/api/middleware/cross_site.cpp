#include <algorithm>
#include <string>
#include <string_view>

#include "api/httputil/respond.h"
#include "api/middleware/middleware.h"
#include "lib/base/strings.h"
#include "lib/http/cookie.h"

namespace keldra::api::middleware {

namespace {

bool ChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The browser attaches the session cookies by itself, also to a form another site submits; a
// bearer token has to be added by a program that holds it, so it proves intent on its own.
bool SignedInByCookie(const http::Request& req) {
  for (std::string_view name : {"access_token", "refresh_token"}) {
    if (auto v = http::CookieValue(req, name); v && !v->empty()) return true;
  }
  return false;
}

// application/json or any +json type, parameters ignored.
bool IsJSON(std::string_view content_type) {
  std::string media =
      strings::ToLower(strings::Trim(content_type.substr(0, content_type.find(';'))));
  return media == "application/json" ||
         (media.starts_with("application/") && media.ends_with("+json"));
}

// "host[:port]" of an origin, lower-cased, with the scheme's default port dropped; empty for
// anything that is not an http or https origin.
std::string Authority(std::string_view origin) {
  std::string o = strings::ToLower(strings::Trim(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  std::string_view rest = o;
  std::string_view default_port;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    default_port = ":80";
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    default_port = ":443";
  } else {
    return {};
  }
  if (rest.ends_with(default_port)) rest.remove_suffix(default_port.size());
  return std::string(rest);
}

// The Host header the same way: whichever scheme carried it, a TLS-terminating proxy in front
// included, the same host and port is this server.
std::string HostAuthority(std::string_view host) {
  std::string h = strings::ToLower(strings::Trim(host));
  for (std::string_view port : {":80", ":443"}) {
    if (h.ends_with(port)) h.resize(h.size() - port.size());
  }
  return h;
}

}  // namespace

http::Middleware CrossSiteGuard(std::vector<std::string> allowed_origins, OriginSource nodes,
                                std::vector<std::string> sign_in_paths) {
  return [allowed = std::move(allowed_origins), nodes = std::move(nodes),
          sign_in = std::move(sign_in_paths)](http::Request& req, http::Response& resp,
                                              const http::Next& next) {
    // The sign-in routes need no cookie to be worth forging: a form could sign the browser into
    // someone else's account, or make the first administrator on a fresh server.
    const bool signs_in = std::find(sign_in.begin(), sign_in.end(), req.path) != sign_in.end();
    if (!ChangesState(req.method) || !(signs_in || SignedInByCookie(req))) return next();
    if (!req.body.empty() && !IsJSON(req.headers.Get("Content-Type"))) {
      return httputil::WriteError(resp, 415, "unsupported_media_type",
                                  "Request bodies must be JSON (Content-Type: application/json)");
    }
    std::string_view origin = req.headers.Get("Origin");
    bool foreign = false;
    if (!origin.empty()) {
      std::string from = Authority(origin);
      foreign = from.empty() || from != HostAuthority(req.headers.Get("Host"));
    } else {
      foreign = strings::ToLower(req.headers.Get("Sec-Fetch-Site")) == "cross-site";
    }
    if (foreign && !origin.empty()) {
      auto listed = [&](const std::string& o) {
        return !o.empty() && Authority(o) == Authority(origin);
      };
      if (std::any_of(allowed.begin(), allowed.end(), listed)) foreign = false;
      if (foreign && nodes) {
        std::vector<std::string> known = nodes();
        if (std::any_of(known.begin(), known.end(), listed)) foreign = false;
      }
    }
    if (foreign) {
      return httputil::WriteError(resp, 403, "cross_site_request",
                                  "Requests from another site cannot use this session");
    }
    next();
  };
}

}  // namespace keldra::api::middleware
