#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.h"
#include "platform/tlsca/manager.h"

namespace keldra::platform::tlsca {

// The authority's downloads (open to anyone: they hold only the public certificate) and the
// manager's status (for administrators; the route's own middleware checks that).
class Handler {
 public:
  explicit Handler(const Manager& m) : m_(m) {}

  // GET /tls/ca[?format=der]
  void HandleCA(http::Request& req, http::Response& resp) const;
  // GET /tls/ca.mobileconfig: the authority as a profile that Apple devices install as a root.
  void HandleMobileConfig(http::Request& req, http::Response& resp) const;
  // GET /tls/status
  void HandleStatus(http::Request& req, http::Response& resp) const;

 private:
  const Manager& m_;
};

// The profile for the authority certificate given as PEM. Every identifier in it derives from
// the certificate, so every node of a cluster, and every restart, gives the same bytes.
Result<std::string> MobileConfig(std::string_view ca_pem);

std::string xmlEscape(std::string_view s);

}  // namespace keldra::platform::tlsca
