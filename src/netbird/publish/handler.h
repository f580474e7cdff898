/*
 * Declares the HTTP side of publishing: handlers that call one backend and answer in JSON, sharing
 * a private mapping from errors to responses.
 */
#pragma once

#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "netbird/publish/service.h"

namespace keldra::netbird::publish {

// The four publishing endpoints; every failure answers {code, error}.
class Handler {
 public:
  Handler(log::Logger logger, Backend& backend) : logger_(std::move(logger)), backend_(backend) {}

  void HandleListServices(http::Request& req, http::Response& resp);
  void HandleAdopt(http::Request& req, http::Response& resp);
  void HandleRelease(http::Request& req, http::Response& resp);
  void HandleResolveTarget(http::Request& req, http::Response& resp);

 private:
  void Fail(http::Response& resp, const Error& err) const;

  log::Logger logger_;
  // Not owned: the backend has to outlive the handler.
  Backend& backend_;
};

}  // namespace keldra::netbird::publish
