#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "api/middleware/middleware.h"
#include "api/middleware/ratelimit.h"
#include "lib/base/overload.h"

namespace keldra::api::middleware {

namespace {

// A streamed or already filled answer has been committed by the handler; its status stands.
bool AlreadyWritten(const http::Response& resp) { return resp.Streaming() || !resp.body.empty(); }

// A 500 written by a handler usually carries the failure's own text (a database error, a path,
// a peer's answer). Outside debug mode the client gets the generic text and the answer's code
// only; the handler has logged the failure already.
void HideInternalError(http::Response& resp, const log::Logger& logger) {
  if (resp.status != 500 || resp.Streaming() || resp.body.empty()) return;
  const nlohmann::json body = nlohmann::json::parse(resp.body, nullptr, false);
  if (!body.is_object()) return;
  logger.Debug("error detail (hidden from client)", {{"answer", resp.body}});
  nlohmann::ordered_json masked = nlohmann::ordered_json::object();
  if (auto code = body.find("code"); code != body.end() && code->is_string()) {
    masked["code"] = *code;
  }
  masked["error"] = "Internal server error";
  httputil::WriteJSON(resp, 500, masked);
}

// The handler's failure as the client sees it.
void Render(http::Request& req, http::Response& resp, bool debug, const log::Logger& logger) {
  const auto& errors = apperror::Errors(req);
  if (errors.empty() || AlreadyWritten(resp)) {
    if (!debug && !apperror::AnsweredWithReason(req)) HideInternalError(resp, logger);
    return;
  }

  const apperror::AppError* app = apperror::AsAppError(errors.back());
  if (app == nullptr) {
    return httputil::WriteError(resp, 500, "internal_error", "Internal server error");
  }
  // A status outside the valid range is a handler bug; it must not break the connection.
  const int status = app->HTTPStatus >= 100 && app->HTTPStatus <= 599 ? app->HTTPStatus : 500;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  if (!app->Detail.empty()) {
    if (debug) {
      extra["detail"] = app->Detail;
    } else {
      logger.Debug("error detail (hidden from client)",
                   {{"code", app->Code}, {"detail", app->Detail}});
    }
  }
  // Messages are ours, but a cause may carry bytes from outside: never fail the answer on them.
  httputil::WriteErrorWith(resp, status, app->Code, app->Message, extra);
}

}  // namespace

http::Middleware ErrorHandler(bool debug, log::Logger logger) {
  return [debug, logger = std::move(logger)](http::Request& req, http::Response& resp,
                                             const http::Next& next) {
    // A worker thread serves one request after another: what an earlier one noted is not ours.
    (void)overload::Take();
    (void)overload::TakeUnavailable();
    (void)overload::TakeUnavailableReason();
    (void)overload::TakeAppliedLater();
    (void)overload::TakeStoreUnavailable();
    next();
    Render(req, resp, debug, logger);
    // The request failed because a peer it needed refused it for load, or did not answer in
    // time: the caller may try again later, which a server error would not tell it. A write the
    // cluster committed but this node could not apply yet is made: a caller told to try again
    // would make it twice. Anything that may not have been made goes first.
    const auto busy = overload::Take();
    const auto unavailable = overload::TakeUnavailable();
    const std::string reason = overload::TakeUnavailableReason();
    const bool applied_later = overload::TakeAppliedLater();
    // This node's database could not be reached or took nothing: a server error that follows is
    // an outage the caller waits out (an answer the handler chose stands, a 503 of its own).
    const auto store = overload::TakeStoreUnavailable();
    if (resp.status < 500 || resp.Streaming()) return;
    if (busy) {
      WriteTooManyRequests(resp, *busy);
    } else if (unavailable) {
      WriteUnavailable(resp, *unavailable, reason);
    } else if (applied_later) {
      WriteAppliedLater(resp);
    } else if (store && resp.status == 500) {
      WriteStoreUnavailable(resp, *store);
    }
  };
}

}  // namespace keldra::api::middleware
