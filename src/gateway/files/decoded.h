#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/files/middleware_options.h"
#include "gateway/model/entities.h"
#include "lib/yaml/load.h"

// A Traefik dynamic file as the reader decodes it before it judges any router: the subset of its
// objects that can become routes, and the pieces of a route they give. Shared by the files of the
// reader, private to this package.
namespace keldra::gateway::files::decoded {

// A key of a known type holds a value of another; the whole file is refused.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An alias may be used many times; the loader bounds how much the document may expand to, so
// that a few hundred bytes of nested aliases cannot make the reader walk billions of nodes.
constexpr yaml::Limits kLimits{.max_nodes = 200000, .max_depth = 64};

struct HTTPRouter {
  std::string rule, service;
  std::vector<std::string> entry_points, middlewares;
  bool tls = false;
  std::string tls_options;  // the name under tls.options, when the router names one
  // When the file sets one: 0 reads as unset, as Traefik reads it (the rule's length).
  std::optional<std::int64_t> priority;
  std::string rule_syntax;  // ruleSyntax, when the file names one, else the file's default
  // An option of the router the gateway cannot carry (the closed list's reason, or the rule's
  // syntax), naming it; empty when there is none.
  std::string unsupported;
};

struct HTTPService {
  std::vector<std::string> urls;
  std::optional<bool> pass_host_header;
  std::string servers_transport;
  std::string health_path, health_interval;
  bool sticky = false;
  // A service of another kind than a load balancer ("weighted", "mirroring", "failover"), as
  // the file names it; empty for a load balancer.
  std::string other;
};

struct Headers {
  std::map<std::string, std::string> request, response;
  HeaderOptions options;
  CarriedHeaders carried;  // what a route makes of `options`
};

// The kinds the route model knows, in the order that decides a middleware's kind.
enum class Kind {
  kNone,
  kRedirectRegex,
  kRedirectScheme,
  kIPAllowList,
  kRateLimit,
  kInFlightReq,
  kBasicAuth,
  kBuffering,
  kForwardAuth,
  kHeaders,
  kStripPrefix,
  kAddPrefix,
  kCompress,
  kRetry,
  // Not a kind of its own: the middlewares it names, in order.
  kChain,
};

struct Middleware {
  Kind kind = Kind::kNone;
  std::string scheme;                 // redirectScheme
  std::string regex, replacement;     // redirectRegex
  bool permanent = false;             // redirectRegex
  std::vector<std::string> list;      // sourceRange, users, prefixes, authResponseHeaders
  std::int64_t number = 0;            // average, amount, maxRequestBodyBytes, attempts
  std::string text;                   // forwardAuth address, addPrefix prefix
  bool trust_forward_header = false;  // forwardAuth
  Headers headers;
  // kNone: the kind as the file names it ("digestAuth", "plugin"), when it names one.
  std::string other;
  // Every kind the file declares for it: Traefik builds a middleware of exactly one.
  std::vector<std::string> kinds;
  // What the route model cannot carry of an otherwise known kind (basicAuth's usersFile, an
  // option the closed list refuses, one it does not know), naming the option. Empty when there is
  // none.
  std::string unsupported;
};

// The client-certificate demand of one set of TLS options: clientAuthType, or what Traefik
// takes when only CA files are named; empty when none is asked for.
struct TLSOptions {
  std::string client_auth;
};

struct EntryPoint {
  std::string address;      // ":443", "192.168.1.5:443", "0.0.0.0:53/udp"
  bool tls = false;         // http.tls: every router on it terminates TLS
  std::string tls_options;  // http.tls.options: theirs, for routers without a tls section
  bool as_default = false;  // asDefault: where routers that name no entry point listen
  std::vector<std::string> middlewares;  // http.middlewares: run before every router's own
  // http.redirections: every plain request is redirected before a router sees it.
  bool redirects = false;
  std::string redirect_to;  // http.redirections.entryPoint.to
  // An option of the entry point the gateway cannot carry, naming it; every router listening
  // there is left out for it. Empty when there is none.
  std::string unsupported;
};

struct Transport {
  bool insecure_skip_verify = false;
  std::string server_name;
  bool has_forwarding_timeouts = false;
  std::string response_header_timeout;
};

struct TCPRouter {
  std::string rule, service;
  std::vector<std::string> entry_points, middlewares;
  bool tls = false, passthrough = false;
  std::string rule_syntax;  // its own ruleSyntax, else the file's default
  // As an http router's: an option the gateway cannot carry, or the rule's syntax, named.
  std::string unsupported;
};

struct UDPRouter {
  std::string service;
  std::vector<std::string> entry_points;
};

struct Dynamic {
  std::map<std::string, HTTPRouter> http_routers;
  std::map<std::string, HTTPService> http_services;
  std::map<std::string, Middleware> middlewares;
  std::map<std::string, Transport> transports;
  bool has_tcp = false;
  std::map<std::string, TCPRouter> tcp_routers;
  std::map<std::string, std::vector<std::string>> tcp_services;  // addresses
  std::map<std::string, UDPRouter> udp_routers;
  std::map<std::string, std::vector<std::string>> udp_services;
  std::map<std::string, TLSOptions> tls_options;
  // core.defaultRuleSyntax of a static section pasted beside the dynamic one: the syntax of
  // every router that names none.
  std::string default_rule_syntax;
  // Entry points, when the file carries them (a static section pasted beside the dynamic one).
  std::map<std::string, EntryPoint> entry_points;
};

// The document with its merge keys expanded; throws DecodeError when one names anything but a
// mapping or a list of mappings.
yaml::ValuePtr ExpandMergeKeys(const yaml::ValuePtr& root);

// The file's objects; throws DecodeError when a key the reader knows holds the wrong type.
Dynamic Decode(const yaml::Value& root);

// ---- pieces of routes ------------------------------------------------------------------------

std::string Lower(std::string_view s);
// Whole decimal digits, nothing else.
bool ParseWhole(std::string_view s, std::int64_t& out);
std::string Q(std::string_view s);
std::string WithoutSuffix(std::string_view s, std::string_view suffix);

Route HTTPTemplate();
Route PassthroughTemplate();
Route StreamTemplate(std::string_view protocol);

// The name a reference gives an object of this file: its own name, or one "@file" qualifies.
// A reference to another provider ("authelia@docker") names an object this file does not hold,
// whatever the file calls its own: empty.
std::string InFile(std::string_view ref);

// The listen port of a stream from the router's entry points (the last matching one wins):
// this system's own names carry it ("kd-tcp-5432"); with `addresses`, any other entry point
// gives the port of its address when the file declares one.
std::int64_t StreamPort(const std::vector<std::string>& entry_points, std::string_view protocol,
                        const std::map<std::string, EntryPoint>* addresses = nullptr);

// Whether an entry point address listens on every address of its machine (":443",
// "0.0.0.0:443", "[::]:443/tcp"), as the gateway's own entry points do.
bool ListensEverywhere(std::string_view address);

// The header a headers middleware sets to another value than the route already holds (every
// headers middleware of a router applies, and a route holds one value per header); empty when
// there is none.
std::string HeaderClash(const Route& r, const Headers& h);

// Carries a middleware that protects nothing into the route's own setting for it.
void ApplySetting(Route& r, const Middleware& m);

}  // namespace keldra::gateway::files::decoded
