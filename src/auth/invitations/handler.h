#pragma once

#include "auth/invitations/service.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::auth::invitations {

// POST /invitations (administrators) and GET /invitations/validate (public, rate-limited by the
// router).
class Handler {
 public:
  Handler(Service& service, log::Logger logger) : service_(service), logger_(std::move(logger)) {}

  // Body {"email"}; answers {"data": {"token", "link", "expires_at": null}}.
  void CreateInvitation(http::Request& req, http::Response& resp) const;
  // Query "token"; answers {"data": {"email"}}. Unknown, used and unreadable tokens get one
  // answer, so the endpoint tells nothing about which tokens exist.
  void ValidateInvitation(http::Request& req, http::Response& resp) const;

 private:
  Service& service_;
  log::Logger logger_;
};

}  // namespace keldra::auth::invitations
