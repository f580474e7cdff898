#pragma once

#include <concepts>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/http/request.h"

namespace keldra::api::httputil {

// Where the server or a middleware leaves the request's Context, which ends when the client goes
// away or the request's time runs out.
inline constexpr std::string_view kContextKey = "context";

// The request's context, or the background context when the request carries none.
Context RequestContext(const http::Request& req);

// Answers `body` as JSON with the given status.
void WriteJSON(http::Response& resp, int status, const nlohmann::ordered_json& body);
// The same for a body whose members are in key order. A template so that a braced body, which
// is written in its own order, always picks the one above.
template <class Json>
requires std::same_as<Json, nlohmann::json>
void WriteJSON(http::Response& resp, int status, const Json& body);
// Error answers: "code" (when given) comes before "error", and the members of `extra`, an
// object, follow in their own order. Like WriteJSON they never fail on bytes that are not UTF-8.
//
// Answers {"error": message}.
void WriteError(http::Response& resp, int status, std::string_view message);
// Answers {"code": code, "error": message}.
void WriteError(http::Response& resp, int status, std::string_view code, std::string_view message);
// Answers {"error": message, ...extra}.
void WriteErrorWith(http::Response& resp, int status, std::string_view message,
                    const nlohmann::ordered_json& extra);
// Answers {"code": code, "error": message, ...extra}.
void WriteErrorWith(http::Response& resp, int status, std::string_view code,
                    std::string_view message, const nlohmann::ordered_json& extra);

namespace detail {
void WriteSortedJSON(http::Response& resp, int status, const nlohmann::json& body);
}  // namespace detail

template <class Json>
requires std::same_as<Json, nlohmann::json>
void WriteJSON(http::Response& resp, int status, const Json& body) {
  detail::WriteSortedJSON(resp, status, body);
}

}  // namespace keldra::api::httputil
