#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the import makes of every option of every kind of Traefik middleware: a closed list, so
// that an option the route model cannot carry skips its router with the option named instead of
// being dropped while the route is imported without it.
namespace keldra::gateway::files {

enum class OptionUse {
  kCarried,  // the route does what the option asks (or the option changes nothing a route does)
  kRefused,  // set to anything but its default, the router is skipped naming the option
};

struct MiddlewareOption {
  std::string_view name;  // the option's key inside the kind's mapping
  OptionUse use;
  // kRefused: why a route cannot carry it, as the reason goes on after "sets <name>, ".
  std::string_view refusal = {};
  // A value that counts as carried although the option is refused otherwise: the one the
  // routes file writes itself (maxResponseBodySize 1048576) or Traefik's default spelt out.
  std::string_view also_carried = {};
};

enum class KindUse {
  kRead,     // its options are judged one by one
  kDropped,  // changes how an answer looks, never who may have it: dropped with a warning
  kRefused,  // may guard the route and has no equivalent: skips its router
};

struct MiddlewareKind {
  std::string_view kind;
  KindUse use;
  std::span<const MiddlewareOption> options;  // for kRead kinds
};

// Every kind of middleware Traefik's file provider knows.
std::span<const MiddlewareKind> MiddlewareKinds();
// The kind by its key; null for a kind Traefik does not know.
const MiddlewareKind* FindMiddlewareKind(std::string_view kind);

// Middleware kinds the route model does not know that change how a request is served but never
// who may make it, nor which of the service's paths it reaches.
bool HarmlessKind(std::string_view kind);
// The option of a read kind; null when the kind has no such option.
const MiddlewareOption* FindMiddlewareOption(const MiddlewareKind& kind, std::string_view option);

// The options of a `headers` middleware the route holds as response headers.
struct HeaderOptions {
  std::string frame_options;  // customFrameOptionsValue
  bool frame_deny = false;
  bool nosniff = false;
  bool xss_filter = false;
  std::string xss_value;  // customBrowserXSSValue
  std::string referrer_policy;
  std::string csp, csp_report_only, permissions_policy, feature_policy, public_key;
  std::int64_t sts_seconds = 0;
  bool sts_include_subdomains = false, sts_preload = false;
  std::vector<std::string> allow_origins, allow_headers, allow_methods, expose_headers;
  bool allow_credentials = false;
  std::int64_t max_age = 0;
};

// What a route carries of them.
struct CarriedHeaders {
  // The route's own set of security headers stands for them: nothing they set differs from it.
  bool security_preset = false;
  bool hsts = false, hsts_include_subdomains = false;
  // Every other header, name and value, in a fixed order.
  std::vector<std::pair<std::string, std::string>> lines;
  // The options answer CORS requests, whose preflights Traefik answered itself.
  bool cors = false;
  // Why the route cannot carry them (naming the option); empty when it can.
  std::string refusal;
};

// `custom` are the middleware's own custom response headers: one of them naming a header an
// option sets, with another value, is refused rather than guessed at.
CarriedHeaders CarryHeaderOptions(const HeaderOptions& h,
                                  const std::vector<std::pair<std::string, std::string>>& custom);

}  // namespace keldra::gateway::files
