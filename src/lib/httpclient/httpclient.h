#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

// A small blocking HTTP client over libcurl: one request, one answer.
namespace keldra::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order; names and values may not contain line breaks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connecting included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Talk HTTP over this unix socket instead of TCP; the URL's host then only names Host:.
  std::string unix_socket;
  // Proxies from the environment (http_proxy, no_proxy, ...). Off for calls to this machine that
  // carry secrets, which must never take a detour through a proxy.
  bool use_env_proxy = true;
  // Check the server's certificate against the system's trust store. Turning it off is the
  // caller's explicit choice for one remote system, never a default.
  bool verify_tls = true;
  // The most body bytes taken from an answer; a longer answer fails rather than filling memory.
  // Zero: no limit.
  std::size_t max_body = 0;
  // Certificate authorities (PEM file) trusted for https instead of the system's; empty: the
  // system's.
  std::string ca_file;
  // Certificate authorities (PEM text) trusted for https instead of the system's, and nothing
  // else: a cluster's own authority, or one a join pinned. Empty: ca_file or the system's.
  std::string trust_pem;
  // Asked while the exchange runs (about once a second, and whenever data moves); true ends it
  // with an error, so that a shut-down need not wait for a slow server's time-out.
  std::function<bool()> aborted;
  // Asked with each address ("169.254.169.254", "fe80::1") just before a connection to it is
  // opened, after name resolution: the address checked is the one connected to, so a name that
  // resolves differently on a second lookup cannot slip past. False refuses it and the request
  // fails with kErrAddressRefused. With a proxy in use it is the proxy's address that is asked.
  std::function<bool(std::string_view ip)> allow_address;
};

struct Response {
  int status = 0;
  // The status line's code and reason as sent ("404 Not Found").
  std::string status_text;
  // The final answer's header fields, in order (those of redirects and 100 Continue dropped).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header field (names compared without regard to case), or empty.
  std::string_view Header(std::string_view name) const;
};

// The parts of an absolute URL, as libcurl reads it.
struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;  // IPv6 addresses keep their brackets
  std::string port;  // empty when the URL names none
  std::string path;

  // Host and port as the URL wrote them ("pve:8006", "[::1]:8006", "pve").
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
};

// The authorities (PEM text) an https request to url must be verified against in place of the
// system's store; empty text keeps the system's store. Node-to-node clients take one of these.
using TrustSource = std::function<std::string(std::string_view url)>;

// Sets request.trust_pem from the source (nothing when the source is absent).
void ApplyTrust(Request& request, const TrustSource& trust);

// Wrapped by the error of a request that ran out of time, so callers can retry a slow server
// differently from one that refused the connection.
inline const Sentinel kErrTimeout{"request timed out"};

// Wrapped by the error of a request whose answer was longer than max_body.
inline const Sentinel kErrTooLarge{"answer too large"};

// Wrapped by the error of a request whose every address allow_address refused.
inline const Sentinel kErrAddressRefused{"address not allowed"};

// Wrapped by the error of a request that StopAll ended or refused.
inline const Sentinel kErrStopping{"the process is stopping"};

// The process is stopping: every request in flight ends within about a second, whatever its
// caller's time-out and cancellation, and every later one fails at once. No outgoing call may
// hold an exit up (a release source that never answers, a name server that never replies).
// There is no way back: call it only on the way out.
void StopAll();
// True once StopAll was called; for the few callers that drive libcurl themselves.
bool Stopping();

// False for link-local addresses (169.254.0.0/16, fe80::/10, also IPv4-mapped) and the cloud
// metadata services' (169.254.169.254, fd00:ec2::/32): the allow_address of calls to an address an
// administrator typed, which may point at the LAN or this machine but never at the instance's
// metadata and credentials. Text that is no IP address is refused too.
bool NotLinkLocalOrMetadata(std::string_view ip);

// Reads an absolute URL with a scheme and a host; anything else is an error.
Result<URL> ParseURL(std::string_view text);

// Whether what is fetched from url (code, or the checksums it is checked by) comes over a
// transport that an attacker on the path cannot rewrite: https, or plain http to a loopback
// address literal alone, never a host name (a source on this machine, or a test's).
bool TrustedTransport(std::string_view url);

// Performs the request. Every answer that arrives is a success, whatever its status; an error
// means no answer (refused, timed out, unreadable, or a malformed request).
Result<Response> Do(const Request& request);

}  // namespace keldra::httpclient
