#include "api/httputil/respond.h"

#include "lib/record/json_text.h"

namespace keldra::api::httputil {

namespace {

void WriteErrorBody(http::Response& resp, int status, std::optional<std::string_view> code,
                    std::string_view message, const nlohmann::ordered_json* extra) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (code) body["code"] = *code;
  body["error"] = message;
  if (extra != nullptr) {
    for (const auto& [key, value] : extra->items()) body[key] = value;
  }
  WriteJSON(resp, status, body);
}

}  // namespace

Context RequestContext(const http::Request& req) {
  if (const Context* ctx = req.Get<Context>(kContextKey)) return *ctx;
  return Context::Background();
}

void WriteJSON(http::Response& resp, int status, const nlohmann::ordered_json& body) {
  // Texts of stored rows and of errors are not always valid UTF-8 (a host name from a broken
  // reporter, a database message): replace the bad bytes rather than fail the answer.
  resp.SetJSON(status, record::DumpLenient(body));
}

namespace detail {
void WriteSortedJSON(http::Response& resp, int status, const nlohmann::json& body) {
  resp.SetJSON(status, record::DumpLenient(body));
}
}  // namespace detail

void WriteError(http::Response& resp, int status, std::string_view message) {
  WriteErrorBody(resp, status, std::nullopt, message, nullptr);
}

void WriteError(http::Response& resp, int status, std::string_view code, std::string_view message) {
  WriteErrorBody(resp, status, code, message, nullptr);
}

void WriteErrorWith(http::Response& resp, int status, std::string_view message,
                    const nlohmann::ordered_json& extra) {
  WriteErrorBody(resp, status, std::nullopt, message, &extra);
}

void WriteErrorWith(http::Response& resp, int status, std::string_view code,
                    std::string_view message, const nlohmann::ordered_json& extra) {
  WriteErrorBody(resp, status, code, message, &extra);
}

}  // namespace keldra::api::httputil
