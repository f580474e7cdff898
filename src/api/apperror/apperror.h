#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/http/request.h"

namespace keldra::api::apperror {

// A handler error that carries its own answer. The handler attaches it to the request and writes
// nothing; the error layer renders it as {"code": Code, "error": Message} with HTTPStatus, adding
// Detail only in debug mode, because details can name internals a client has no business seeing.
struct AppError {
  // snake_case code sent as `code` ("validation_error", "registration_disabled").
  std::string Code;
  // Sent as `error`; also the error's own text.
  std::string Message;
  int HTTPStatus = 500;
  std::string Detail;
  // The failure behind it, kept for the log and for identity checks.
  std::optional<::keldra::Error> Err;

  const std::string& Error() const { return Message; }
  const ::keldra::Error* Unwrap() const { return Err ? &*Err : nullptr; }
};

// One entry of a request's error list: an AppError with its answer, or a plain failure that the
// error layer answers as an internal error.
using RequestError = std::variant<AppError, ::keldra::Error>;

// Appends to the request's error list; the error layer renders the last entry.
void Attach(http::Request& req, AppError err);
void Attach(http::Request& req, ::keldra::Error err);

// The request's errors in the order they were attached; empty when there are none.
const std::vector<RequestError>& Errors(const http::Request& req);

// Answers a failure with a text the caller needs in order to act on it: an outside source that
// refused, a peer that cannot be reached, the consensus layer's refusal, a fixed message of the
// endpoint. The error layer leaves such an answer as it is in every mode, unlike a 500 whose
// text a handler writes without it, which may describe the server's insides and is kept for the
// log outside debug mode. An empty code leaves `code` out of the answer.
void WriteReason(http::Request& req, http::Response& resp, int status, std::string_view code,
                 std::string_view message,
                 const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
// Whether the request's answer was written by WriteReason.
bool AnsweredWithReason(const http::Request& req);

// The AppError an entry carries, or null for a plain error.
const AppError* AsAppError(const RequestError& err);

}  // namespace keldra::api::apperror
