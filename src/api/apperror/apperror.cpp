#include "api/apperror/apperror.h"

#include <any>

#include "api/httputil/respond.h"

namespace keldra::api::apperror {

namespace {

// Request values are shared by every layer; the key is unlikely to be chosen by anyone else.
constexpr std::string_view kErrorsKey = "keldra.request_errors";
constexpr std::string_view kReasonKey = "keldra.reason_answer";

std::vector<RequestError>& List(http::Request& req) {
  auto it = req.values.find(kErrorsKey);
  if (it == req.values.end()) {
    it = req.values.emplace(std::string(kErrorsKey), std::vector<RequestError>{}).first;
  }
  auto* list = std::any_cast<std::vector<RequestError>>(&it->second);
  if (list == nullptr) {
    // Something else took the key; the error list must still work.
    it->second = std::vector<RequestError>{};
    list = std::any_cast<std::vector<RequestError>>(&it->second);
  }
  return *list;
}

}  // namespace

void Attach(http::Request& req, AppError err) { List(req).emplace_back(std::move(err)); }

void Attach(http::Request& req, ::keldra::Error err) { List(req).emplace_back(std::move(err)); }

void WriteReason(http::Request& req, http::Response& resp, int status, std::string_view code,
                 std::string_view message, const nlohmann::ordered_json& extra) {
  if (code.empty()) {
    httputil::WriteErrorWith(resp, status, message, extra);
  } else {
    httputil::WriteErrorWith(resp, status, code, message, extra);
  }
  req.Set(kReasonKey, true);
}

bool AnsweredWithReason(const http::Request& req) {
  const bool* marked = req.Get<bool>(kReasonKey);
  return marked != nullptr && *marked;
}

const std::vector<RequestError>& Errors(const http::Request& req) {
  static const std::vector<RequestError> kNone;
  const auto* list = req.Get<std::vector<RequestError>>(kErrorsKey);
  return list ? *list : kNone;
}

const AppError* AsAppError(const RequestError& err) { return std::get_if<AppError>(&err); }

}  // namespace keldra::api::apperror
