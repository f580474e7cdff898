/*
 * Decides, from fixed tables and a few rules, what a route can take over from a Traefik
 * middleware. One table per readable kind marks each option as carried or refused, with the
 * wording of the refusal, and a table of kinds ties them together; the lookup functions hand out
 * pointers into this static data. Header options need more than a table: helpers turn them either
 * into flags for the route's own header sets or into candidate lines in one shared list. That list
 * is then compared with the middleware's custom response headers before any line is handed over. A
 * refusal comes back as text in the result, so a caller has to look at it before using the rest.
 */
#include "gateway/files/middleware_options.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/strings.h"

namespace keldra::gateway::files {

namespace {

// Short names keep the tables readable; a third column is filled in only for refused entries,
// because it holds the reason shown to the user.
constexpr OptionUse kCarry = OptionUse::kCarried;
constexpr OptionUse kRefuse = OptionUse::kRefused;

constexpr MiddlewareOption kAddPrefix[] = {{"prefix", kCarry}};

// Only the user list itself is carried. Each other key has its own reason, since the text has to
// make sense on its own when that key alone causes the refusal.
constexpr MiddlewareOption kBasicAuth[] = {
    {"users", kCarry},
    {"usersFile", kRefuse, "which reads the users from a file, and a route holds its users itself"},
    {"realm", kRefuse,
     "which names the browser's sign-in prompt, and a route's prompt is the gateway's own"},
    {"removeHeader", kRefuse,
     "which keeps the credentials from the service, and a route passes them on"},
    {"headerField", kRefuse,
     "which tells the service who signed in through a header, and a route sends no such header"},
};

// Of the size limits only the one on request bodies is carried; the memory thresholds and the
// response limits are refused separately, so the message names the exact key.
constexpr MiddlewareOption kBuffering[] = {
    {"maxRequestBodyBytes", kCarry},
    {"memRequestBodyBytes", kRefuse,
     "which sets how much of a request body is held in memory, and a route keeps the gateway's "
     "own"},
    {"maxResponseBodyBytes", kRefuse,
     "which bounds the size of an answer, and a route bounds request bodies alone"},
    {"memResponseBodyBytes", kRefuse,
     "which sets how much of an answer is held in memory, and a route keeps the gateway's own"},
    {"retryExpression", kRefuse,
     "which retries requests on a condition, and a route retries by a number of attempts alone"},
    {"disableRequestBuffer", kRefuse,
     "which passes request bodies on unbuffered, and a route keeps the gateway's buffering"},
    {"disableResponseBuffer", kRefuse,
     "which passes answers on unbuffered, and a route keeps the gateway's buffering"},
};

// The one key lists other middlewares by name, so carrying it means following those names; nothing
// in this table judges what they lead to.
constexpr MiddlewareOption kChain[] = {{"middlewares", kCarry}};

constexpr MiddlewareOption kCompress[] = {
    {"excludedContentTypes", kRefuse,
     "which chooses the content types compressed, and a route compresses by the gateway's own "
     "choice"},
    {"includedContentTypes", kRefuse,
     "which chooses the content types compressed, and a route compresses by the gateway's own "
     "choice"},
    {"minResponseBodyBytes", kRefuse,
     "which chooses the answers compressed by their size, and a route compresses by the gateway's "
     "own choice"},
    {"encodings", kRefuse,
     "which chooses the encodings offered, and a route offers the gateway's own"},
    {"defaultEncoding", kRefuse,
     "which chooses the encoding of a request that names none, and a route keeps the gateway's "
     "own"},
};

// The carried keys are the address, the trust in forwarded headers and the list of answer headers
// to pass on. The pattern form of that list is refused although the plain list is carried, because
// a route holds names and not patterns.
constexpr MiddlewareOption kForwardAuth[] = {
    {"address", kCarry},
    {"tls", kRefuse,
     "which sets how the sign-in service's certificate is checked, and a route checks it as the "
     "gateway does"},
    {"trustForwardHeader", kCarry},
    {"authResponseHeaders", kCarry},
    {"authResponseHeadersRegex", kRefuse,
     "which passes the sign-in service's headers on by a pattern, and a route passes on the "
     "headers it names"},
    {"authRequestHeaders", kRefuse,
     "which chooses the request headers the sign-in service sees, and a route sends it all of "
     "them"},
    {"addAuthCookiesToResponse", kRefuse,
     "which hands the sign-in service's cookies to the client, and a route does not"},
    {"addAuthCookiesToResponseRegex", kRefuse,
     "which hands the sign-in service's cookies to the client, and a route does not"},
    {"headerField", kRefuse,
     "which tells the service who signed in through a header, and a route sends no such header"},
    {"forwardBody", kRefuse,
     "which sends the request body to the sign-in service, and a route sends it none"},
    {"maxBodySize", kRefuse,
     "which bounds the body sent to the sign-in service, and a route sends it none"},
    // The routes file bounds the sign-in service's answer at 1 MiB.
    {"maxResponseBodySize", kRefuse,
     "which bounds the sign-in service's answer, and a route bounds it at 1048576 bytes",
     "1048576"},
    {"preserveLocationHeader", kRefuse,
     "which keeps the sign-in service's redirections as it wrote them, and a route passes them on "
     "as the gateway does"},
    {"preserveRequestMethod", kRefuse,
     "which asks the sign-in service with the request's own method, and a route asks it as the "
     "gateway does"},
};

// Every header option is one fixed response header, or the route's own security set or HSTS;
// CORS origins only while they are one (the value then is the same for every request).
constexpr MiddlewareOption kHeaders[] = {
    {"customRequestHeaders", kCarry},
    {"customResponseHeaders", kCarry},
    {"accessControlAllowCredentials", kCarry},
    {"accessControlAllowHeaders", kCarry},
    {"accessControlAllowMethods", kCarry},
    {"accessControlAllowOriginList", kCarry},
    {"accessControlAllowOriginListRegex", kRefuse,
     "which allows origins by a pattern and answers each request with its own, and a route sends "
     "the same response headers to every request"},
    {"accessControlExposeHeaders", kCarry},
    {"accessControlMaxAge", kCarry},
    // With one allowed origin the answer never varies by the request's origin.
    {"addVaryHeader", kCarry},
    {"allowedHosts", kRefuse,
     "which answers only the hosts it lists, and a route answers every host it routes"},
    {"hostsProxyHeaders", kRefuse,
     "which reads the host from forwarded headers, and a route judges the host the request names"},
    {"sslProxyHeaders", kRefuse,
     "which reads the scheme from forwarded headers, and a route judges the connection itself"},
    {"stsSeconds", kCarry},
    {"stsIncludeSubdomains", kCarry},
    {"stsPreload", kCarry},
    // Sends HSTS on plain HTTP too, where browsers ignore it.
    {"forceSTSHeader", kCarry},
    {"frameDeny", kCarry},
    {"customFrameOptionsValue", kCarry},
    {"contentTypeNosniff", kCarry},
    {"browserXssFilter", kCarry},
    {"customBrowserXSSValue", kCarry},
    {"contentSecurityPolicy", kCarry},
    {"contentSecurityPolicyReportOnly", kCarry},
    {"publicKey", kCarry},
    {"referrerPolicy", kCarry},
    {"permissionsPolicy", kCarry},
    {"isDevelopment", kRefuse,
     "which sets the other options aside while developing, and a route holds them always"},
    {"featurePolicy", kCarry},
    {"sslRedirect", kRefuse,
     "which redirects plain requests itself, and a route's redirection to https is the gateway's "
     "own"},
    {"sslTemporaryRedirect", kRefuse,
     "which redirects plain requests itself, and a route's redirection to https is the gateway's "
     "own"},
    {"sslHost", kRefuse,
     "which redirects to another host, and a route's redirection to https keeps the request's "
     "host"},
    {"sslForceHost", kRefuse,
     "which redirects to another host, and a route's redirection to https keeps the request's "
     "host"},
};

// The address ranges are carried, but a strategy that takes the client's address from a header is
// refused: the same ranges would then be tested against a different address and let in different
// clients.
constexpr MiddlewareOption kIPAllowList[] = {
    {"sourceRange", kCarry},
    {"ipStrategy", kRefuse,
     "which judges the client by a forwarded header, and a route judges the address the connection "
     "comes from"},
    {"rejectStatusCode", kRefuse,
     "which answers refused clients with another status, and a route answers them as the gateway "
     "does"},
};

// The amount means the same only while it is counted per client address, which is why any other
// criterion is refused and not ignored.
constexpr MiddlewareOption kInFlightReq[] = {
    {"amount", kCarry},
    {"sourceCriterion", kRefuse,
     "which counts by another criterion than the client's address, and a route counts per client "
     "address"},
};

// The average keeps its meaning only with a period of one second, so the period is refused except
// when it is spelt out as "1s", the value in the fourth column.
constexpr MiddlewareOption kRateLimit[] = {
    {"average", kCarry},
    // A route counts per second.
    {"period", kRefuse,
     "which counts requests over another period than a second, and a route counts per second",
     "1s"},
    // Carried when it is twice the average, as a route writes it; the reader checks.
    {"burst", kCarry},
    {"sourceCriterion", kRefuse,
     "which counts by another criterion than the client's address, and a route counts per client "
     "address"},
    {"redis", kRefuse,
     "which shares the counts among several proxies, and a route counts on the gateway alone"},
};

constexpr MiddlewareOption kRedirectRegex[] = {
    {"regex", kCarry}, {"replacement", kCarry}, {"permanent", kCarry}};

constexpr MiddlewareOption kRedirectScheme[] = {
    {"scheme", kCarry},
    {"port", kRefuse,
     "which redirects to another port, and a route redirects to https on port 443"},
    {"permanent", kCarry},
};

// The number of attempts is carried without the wait between them, so a file that sets the wait is
// refused instead of being retried at another pace.
constexpr MiddlewareOption kRetry[] = {
    {"attempts", kCarry},
    {"initialInterval", kRefuse,
     "which waits between attempts, and a route keeps the gateway's own timing"},
};

// The slash Traefik leaves when the whole path was the prefix: requests never have an empty
// path, whatever it says.
constexpr MiddlewareOption kStripPrefix[] = {{"prefixes", kCarry}, {"forceSlash", kCarry}};

// These are values of KindUse, a different enum from the OptionUse behind kCarry and kRefuse; the
// longer name kRefusedKind keeps the two refusals apart.
constexpr KindUse kRead = KindUse::kRead;
constexpr KindUse kDropped = KindUse::kDropped;
constexpr KindUse kRefusedKind = KindUse::kRefused;

// Kinds that are not read have an empty option list, as their use alone settles the outcome. Each
// key should appear once, because a lookup stops at the first match. Note that ipAllowList is read
// while ipWhiteList is refused, so the two spellings are not treated as aliases.
const MiddlewareKind kKinds[] = {
    {"addPrefix", kRead, kAddPrefix},
    {"basicAuth", kRead, kBasicAuth},
    {"buffering", kRead, kBuffering},
    {"chain", kRead, kChain},
    {"circuitBreaker", kDropped, {}},
    {"compress", kRead, kCompress},
    {"contentType", kDropped, {}},
    {"digestAuth", kRefusedKind, {}},
    {"errors", kDropped, {}},
    {"forwardAuth", kRead, kForwardAuth},
    {"grpcWeb", kDropped, {}},
    {"headers", kRead, kHeaders},
    {"ipAllowList", kRead, kIPAllowList},
    {"ipWhiteList", kRefusedKind, {}},
    {"inFlightReq", kRead, kInFlightReq},
    {"passTLSClientCert", kDropped, {}},
    {"plugin", kRefusedKind, {}},
    {"rateLimit", kRead, kRateLimit},
    {"redirectRegex", kRead, kRedirectRegex},
    {"redirectScheme", kRead, kRedirectScheme},
    {"replacePath", kRefusedKind, {}},
    {"replacePathRegex", kRefusedKind, {}},
    {"retry", kRead, kRetry},
    {"stripPrefix", kRead, kStripPrefix},
    {"stripPrefixRegex", kRefusedKind, {}},
};

// What the route's own security set writes.
constexpr std::string_view kPresetFrame = "SAMEORIGIN";
// Compared character for character, unlike the frame value, so "1;mode=block" without the space
// does not count as the preset.
constexpr std::string_view kPresetXSS = "1; mode=block";
constexpr std::string_view kPresetReferrer = "strict-origin-when-cross-origin";
// What the route's HSTS writes.
constexpr std::int64_t kHSTSSeconds = 63072000;

// A response header an option sets, with the option that sets it.
struct Line {
  std::string name, value;
  // A view and not a copy: it has to point at text that outlives the list, which holds for the
  // string literals passed in here. It is used only to name the option in a refusal.
  std::string_view option;
};

// An empty value means the option was not set, so it yields no line. Callers rely on this and pass
// "" for a switch that is off instead of testing it first.
void AddIf(std::vector<Line>& lines, std::string_view name, const std::string& value,
           std::string_view option) {
  if (!value.empty()) lines.push_back(Line{std::string(name), value, option});
}

// X-Frame-Options, X-Content-Type-Options, X-XSS-Protection and Referrer-Policy: the route's
// security set when the options ask for nothing it would write otherwise, else each header.
void SecuritySet(const HeaderOptions& h, CarriedHeaders& out, std::vector<Line>& lines) {
  // A custom value wins over frameDeny when both are set: "SAMEORIGIN" together with frameDeny
  // gives SAMEORIGIN, while frameDeny alone gives DENY.
  std::string frame = !h.frame_options.empty() ? h.frame_options
                      : h.frame_deny           ? std::string("DENY")
                                               : std::string();
  // The same precedence as for the frame: the custom text first, then the value behind the plain
  // switch, else empty for not set.
  std::string xss = !h.xss_value.empty() ? h.xss_value
                    : h.xss_filter       ? std::string(kPresetXSS)
                                         : std::string();
  // With nothing asked for, neither the preset nor a line may appear. Without this return the test
  // below would succeed on all the empty values and switch the preset on.
  if (frame.empty() && xss.empty() && !h.nosniff && h.referrer_policy.empty()) return;
  // An unset header never stands in the way, so nosniff alone selects the preset. A frame of
  // "sameorigin" fits too, as case is ignored there, but DENY does not. The nosniff switch needs
  // no test because it has just one possible value.
  bool fits = (frame.empty() || strings::ToLower(frame) == strings::ToLower(kPresetFrame)) &&
              (xss.empty() || xss == kPresetXSS) &&
              (h.referrer_policy.empty() || h.referrer_policy == kPresetReferrer);
  if (fits) {
    out.security_preset = true;
    return;
  }
  // One mismatch turns the whole group into separate lines: frameDeny with nosniff gives
  // X-Frame-Options: DENY and X-Content-Type-Options: nosniff, and headers nobody asked for stay
  // out. The option name follows the same precedence as the value, so a later refusal names the
  // setting that really produced it.
  AddIf(lines, "X-Frame-Options", frame,
        h.frame_options.empty() ? "frameDeny" : "customFrameOptionsValue");
  AddIf(lines, "X-Content-Type-Options", h.nosniff ? "nosniff" : "", "contentTypeNosniff");
  AddIf(lines, "X-XSS-Protection", xss,
        h.xss_value.empty() ? "browserXssFilter" : "customBrowserXSSValue");
  AddIf(lines, "Referrer-Policy", h.referrer_policy, "referrerPolicy");
}

// HSTS: the route's own when it is no weaker than the options, else the header as they write it.
void StrictTransport(const HeaderOptions& h, CarriedHeaders& out, std::vector<Line>& lines) {
  // Without a positive duration the subdomain and preload switches have no effect, as they only
  // qualify a max-age.
  if (h.sts_seconds <= 0) return;
  // The limit is inclusive. A year, 31536000 seconds, takes the route's own HSTS, which lasts
  // longer; 63072001 seconds would be shortened by it and so becomes a written header. Preload
  // always needs the written header, whatever the duration.
  if (!h.sts_preload && h.sts_seconds <= kHSTSSeconds) {
    out.hsts = true;
    // Copied from the options so that the route's HSTS does not reach subdomains the file left
    // out.
    out.hsts_include_subdomains = h.sts_include_subdomains;
    return;
  }
  // Built in a fixed order: 31536000 seconds with both switches gives "max-age=31536000;
  // includeSubDomains; preload".
  std::string value = fmt::format("max-age={}", h.sts_seconds);
  if (h.sts_include_subdomains) value += "; includeSubDomains";
  if (h.sts_preload) value += "; preload";
  // Preload is named first as the cause, since it rules out the route's own HSTS even when the
  // duration would have fitted.
  lines.push_back(
      Line{"Strict-Transport-Security", value, h.sts_preload ? "stsPreload" : "stsSeconds"});
}

// CORS headers, the same for every request: Traefik names the allowed origin a request came
// from, so only one origin (or every origin) reads the same as a fixed header.
std::string CrossOrigin(const HeaderOptions& h, CarriedHeaders& out, std::vector<Line>& lines) {
  // Returns the refusal before adding any line. The text starts with a verb so that it can follow
  // the middleware's name, and it lists the origins joined by commas. An empty return means the
  // options can be carried.
  if (h.allow_origins.size() > 1) {
    return fmt::format(
        "allows {} origins (accessControlAllowOriginList: {}) and answers each request with its "
        "own, and a route sends the same response headers to every request",
        h.allow_origins.size(), strings::Join(h.allow_origins, ", "));
  }
  // The list already holds lines from the earlier steps, so only growth from here on tells whether
  // a CORS header was added.
  std::size_t before = lines.size();
  // At this point the list has at most one entry; the check keeps index 0 from being read on an
  // empty one.
  if (!h.allow_origins.empty()) {
    AddIf(lines, "Access-Control-Allow-Origin", h.allow_origins[0], "accessControlAllowOriginList");
  }
  AddIf(lines, "Access-Control-Allow-Credentials", h.allow_credentials ? "true" : "",
        "accessControlAllowCredentials");
  AddIf(lines, "Access-Control-Allow-Methods", strings::Join(h.allow_methods, ", "),
        "accessControlAllowMethods");
  AddIf(lines, "Access-Control-Allow-Headers", strings::Join(h.allow_headers, ", "),
        "accessControlAllowHeaders");
  AddIf(lines, "Access-Control-Expose-Headers", strings::Join(h.expose_headers, ", "),
        "accessControlExposeHeaders");
  // Zero and negative ages count as unset and give no header.
  AddIf(lines, "Access-Control-Max-Age", h.max_age > 0 ? std::to_string(h.max_age) : "",
        "accessControlMaxAge");
  // Any one of the headers above is enough, even without an allowed origin.
  out.cors = lines.size() > before;
  return {};
}

}  // namespace

// The span views the static table, so it stays valid for the whole run and keeps the table's
// order.
std::span<const MiddlewareKind> MiddlewareKinds() { return kKinds; }

// Matches the key exactly, including case: "ipallowlist" finds nothing. The pointer leads into the
// static table, so the caller neither frees it nor has to worry about its lifetime.
const MiddlewareKind* FindMiddlewareKind(std::string_view kind) {
  auto it = std::ranges::find(kKinds, kind, &MiddlewareKind::kind);
  return it == std::end(kKinds) ? nullptr : &*it;
}

// Kinds that are dropped or refused have no options listed, so for them the answer is null for
// every name; check the kind's use before reading null as a misspelt option.
const MiddlewareOption* FindMiddlewareOption(const MiddlewareKind& kind, std::string_view option) {
  auto it = std::ranges::find(kind.options, option, &MiddlewareOption::name);
  // The iterator of a span need not be a plain pointer, hence the dereference and address. The
  // result points at the option table itself, not into the kind passed in, so it outlives a copied
  // kind.
  return it == kind.options.end() ? nullptr : &*it;
}

// Collects all candidate lines first and checks them against the custom headers afterwards, so
// that one loop covers every source. The order of the calls fixes the order of the resulting
// lines, and also which conflict is reported when there are several.
CarriedHeaders CarryHeaderOptions(const HeaderOptions& h,
                                  const std::vector<std::pair<std::string, std::string>>& custom) {
  CarriedHeaders out;
  std::vector<Line> lines;
  SecuritySet(h, out, lines);
  AddIf(lines, "Content-Security-Policy", h.csp, "contentSecurityPolicy");
  AddIf(lines, "Content-Security-Policy-Report-Only", h.csp_report_only,
        "contentSecurityPolicyReportOnly");
  AddIf(lines, "Permissions-Policy", h.permissions_policy, "permissionsPolicy");
  AddIf(lines, "Feature-Policy", h.feature_policy, "featurePolicy");
  AddIf(lines, "Public-Key-Pins", h.public_key, "publicKey");
  StrictTransport(h, out, lines);
  out.refusal = CrossOrigin(h, out, lines);
  // Flags for the security preset or HSTS may already be set here, so they mean nothing once there
  // is a refusal.
  if (!out.refusal.empty()) return out;
  for (const Line& line : lines) {
    // The route holds one value per header name: a custom header of the same name that says
    // otherwise leaves no value that is the file's.
    auto same = std::ranges::find_if(custom, [&](const auto& c) {
      // Header names are case-insensitive in HTTP, so a custom "x-frame-options" is the same
      // header as "X-Frame-Options"; the values below are compared exactly.
      return strings::ToLower(c.first) == strings::ToLower(line.name);
    });
    if (same != custom.end() && same->second != line.value) {
      // Names both the header and the option behind it. With frameDeny and a custom
      // X-Frame-Options of SAMEORIGIN, the text speaks of X-Frame-Options set through frameDeny.
      out.refusal = fmt::format(
          "sets {} through {} and again among its customResponseHeaders with another value, "
          "and a route holds one value per header",
          line.name, line.option);
      // Lines accepted before the conflict remain in the result, which is therefore incomplete.
      return out;
    }
    // When a custom header already says the same, the line is left out, so the name does not turn
    // up both here and among the custom headers.
    if (same == custom.end()) out.lines.emplace_back(line.name, line.value);
  }
  return out;
}

bool HarmlessKind(std::string_view kind) {
  const MiddlewareKind* known = FindMiddlewareKind(kind);
  // An empty kind counts as harmless and an unknown one does not. Kinds that are read give false
  // as well, because their options decide: "grpcWeb" is true, "headers" and "digestAuth" are
  // false. The null test has to come before the use is read.
  return kind.empty() || (known != nullptr && known->use == KindUse::kDropped);
}

}  // namespace keldra::gateway::files
