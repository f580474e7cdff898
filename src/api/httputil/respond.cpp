#include "api/httputil/respond.h"

namespace keldra::api::httputil {

Context RequestContext(const http::Request& req) {
  if (const Context* ctx = req.Get<Context>(kContextKey)) return *ctx;
  return Context::Background();
}

void WriteJSON(http::Response& resp, int status, const nlohmann::ordered_json& body) {
  // Texts of stored rows and of errors are not always valid UTF-8 (a host name from a broken
  // reporter, a database message): replace the bad bytes rather than fail the answer.
  resp.SetJSON(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void WriteError(http::Response& resp, int status, std::string_view message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = message;
  WriteJSON(resp, status, body);
}

}  // namespace keldra::api::httputil
