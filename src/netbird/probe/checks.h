#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "netbird/probe/types.h"

namespace keldra::netbird::probe {

// Trust roots for the probes' TLS connections; opaque so that OpenSSL stays out of this header.
struct TrustRoots;

struct Endpoint {
  std::string Host;  // without brackets
  std::string Port;
  // Host and port for dialling: "h:p", or "[h]:p" for an IPv6 host.
  std::string Dial() const;
};

// The host without the one pair of brackets that encloses an IPv6 literal ("[::1]" gives "::1").
// Any other text stays as it is: a malformed name ("[::1", "[[::1]]") then fails its lookup
// instead of being mended into an address nobody configured.
std::string Unbracketed(std::string_view host);

// Host and port of a probe endpoint: "host:port", a bare host (the default port), or a URL whose
// scheme picks the port when it names none.
keldra::Result<Endpoint> HostPort(std::string_view endpoint, int default_port);

// The five checks. A check never fails as an operation: every outcome, a refused connection
// included, is a Result. Read-only after construction and shared by concurrent checks.
class Checker {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{10};
  // The most bytes read of an HTTP answer's head; the rest is never read.
  static constexpr std::size_t kMaxHeadBytes = 16 * 1024;

  // The platform's trust roots only.
  Checker() = default;
  // Zero or negative means the default.
  explicit Checker(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  // The platform's roots plus the certificates of a PEM file (setting `setting`, path `path`).
  // An empty path gives the platform's roots and no error; a file that cannot be read or holds no
  // certificate gives the platform's roots and an error that says why, for a warning.
  static std::pair<Checker, Status> WithExtraRoots(std::string_view setting, std::string_view path);

  std::chrono::nanoseconds Timeout() const;

  // A TLS handshake verified for the endpoint's host; while it fails, again verified for each
  // alternative name in turn.
  Result TLSHandshake(const Context& ctx, std::string_view endpoint,
                      const std::vector<std::string>& alt_names = {}) const;
  Result TCPConnect(const Context& ctx, std::string_view endpoint) const;
  // GET without following redirects; anything below 500 counts as up.
  Result HTTPGet(const Context& ctx, std::string_view url) const;
  // A STUN Binding request over UDP, resent with backoff until the time limit.
  Result STUNBinding(const Context& ctx, std::string_view endpoint) const;
  // The WebSocket upgrade of a NetBird relay; 101 and 426 both mean it is there.
  Result Relay(const Context& ctx, std::string_view endpoint) const;

 private:
  Result Handshake(const Context& ctx, std::string_view endpoint, const std::string& name) const;
  Result Fetch(const Context& ctx, bool tls, const Endpoint& ep, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers, bool relay) const;

  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<const TrustRoots> roots_;  // null: the platform's
};

}  // namespace keldra::netbird::probe
