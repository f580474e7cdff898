#pragma once

#include <string>
#include <string_view>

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

}  // namespace keldra::testing
