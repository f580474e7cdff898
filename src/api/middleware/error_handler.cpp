#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/middleware/middleware.h"

namespace keldra::api::middleware {

namespace {

// A streamed or already filled answer has been committed by the handler; its status stands.
bool AlreadyWritten(const http::Response& resp) { return resp.Streaming() || !resp.body.empty(); }

}  // namespace

http::Middleware ErrorHandler(bool debug, log::Logger logger) {
  return [debug, logger = std::move(logger)](http::Request& req, http::Response& resp,
                                             const http::Next& next) {
    next();
    const auto& errors = apperror::Errors(req);
    if (errors.empty() || AlreadyWritten(resp)) return;

    nlohmann::ordered_json body;
    int status = 500;
    if (const apperror::AppError* app = apperror::AsAppError(errors.back())) {
      // A status outside the valid range is a handler bug; it must not break the connection.
      status = app->HTTPStatus >= 100 && app->HTTPStatus <= 599 ? app->HTTPStatus : 500;
      body["code"] = app->Code;
      body["error"] = app->Message;
      if (!app->Detail.empty()) {
        if (debug) {
          body["detail"] = app->Detail;
        } else {
          logger.Debug("error detail (hidden from client)",
                       {{"code", app->Code}, {"detail", app->Detail}});
        }
      }
    } else {
      body["code"] = "internal_error";
      body["error"] = "Internal server error";
    }
    // Messages are ours, but a cause may carry bytes from outside: never fail the answer on them.
    resp.SetJSON(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
}

}  // namespace keldra::api::middleware
