#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/http/request.h"

namespace keldra::testing {

// A GET request for a handler called directly, as the router would hand it over: the target
// split into path and raw query. Tests that use it link the HTTP layer themselves.
inline http::Request GetRequest(std::string_view target) {
  http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  return req;
}

// A request as the server hands it to the router: the target split into its decoded path and
// its raw query, from the documentation address 192.0.2.1.
inline http::Request RouterRequest(std::string method, std::string_view target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::string(target);
  auto q = target.find('?');
  req.path = http::PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  req.remote_ip = "192.0.2.1";
  return req;
}

}  // namespace keldra::testing
