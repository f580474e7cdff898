#pragma once

#include "lib/http/request.h"
#include "netbird/view/check.h"
#include "netbird/view/service.h"

namespace keldra::netbird::view {

// The NetBird views over HTTP: GET /netbird, /netbird/hosts, /netbird/peer, /netbird/health,
// /netbird/mesh and POST /netbird/peer/check.
class Handler {
 public:
  Handler(Service& service, PeerChecker* checker) : service_(service), checker_(checker) {}

  void HandleAccount(http::Request& req, http::Response& resp);
  void HandleHosts(http::Request& req, http::Response& resp);
  void HandlePeer(http::Request& req, http::Response& resp);
  void HandleHealth(http::Request& req, http::Response& resp);
  void HandleMesh(http::Request& req, http::Response& resp);
  void HandleCheck(http::Request& req, http::Response& resp);

 private:
  Service& service_;
  PeerChecker* checker_;  // 501 from the check without one
};

}  // namespace keldra::netbird::view
