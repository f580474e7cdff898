#include "gateway/files/middleware_options.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/strings.h"

namespace keldra::gateway::files {

namespace {

constexpr OptionUse kCarry = OptionUse::kCarried;
constexpr OptionUse kRefuse = OptionUse::kRefused;

constexpr MiddlewareOption kAddPrefix[] = {{"prefix", kCarry}};

constexpr MiddlewareOption kBasicAuth[] = {
    {"users", kCarry},
    {"usersFile", kRefuse},
    {"realm", kRefuse},
    // Kept, the credentials reach the service; the route passes them on.
    {"removeHeader", kRefuse},
    {"headerField", kRefuse},
};

constexpr MiddlewareOption kBuffering[] = {
    {"maxRequestBodyBytes", kCarry},    {"memRequestBodyBytes", kRefuse},
    {"maxResponseBodyBytes", kRefuse},  {"memResponseBodyBytes", kRefuse},
    {"retryExpression", kRefuse},       {"disableRequestBuffer", kRefuse},
    {"disableResponseBuffer", kRefuse},
};

constexpr MiddlewareOption kChain[] = {{"middlewares", kCarry}};

constexpr MiddlewareOption kCompress[] = {
    {"excludedContentTypes", kRefuse}, {"includedContentTypes", kRefuse},
    {"minResponseBodyBytes", kRefuse}, {"encodings", kRefuse},
    {"defaultEncoding", kRefuse},
};

constexpr MiddlewareOption kForwardAuth[] = {
    {"address", kCarry},
    {"tls", kRefuse},
    {"trustForwardHeader", kCarry},
    {"authResponseHeaders", kCarry},
    {"authResponseHeadersRegex", kRefuse},
    // Which request headers reach the sign-in service; a route sends all of them.
    {"authRequestHeaders", kRefuse},
    {"addAuthCookiesToResponse", kRefuse},
    {"addAuthCookiesToResponseRegex", kRefuse},
    {"headerField", kRefuse},
    {"forwardBody", kRefuse},
    {"maxBodySize", kRefuse},
    // The routes file bounds the sign-in service's answer at 1 MiB.
    {"maxResponseBodySize", kRefuse, "1048576"},
    {"preserveLocationHeader", kRefuse},
    {"preserveRequestMethod", kRefuse},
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
    {"accessControlAllowOriginListRegex", kRefuse},
    {"accessControlExposeHeaders", kCarry},
    {"accessControlMaxAge", kCarry},
    // With one allowed origin the answer never varies by the request's origin.
    {"addVaryHeader", kCarry},
    {"allowedHosts", kRefuse},
    {"hostsProxyHeaders", kRefuse},
    {"sslProxyHeaders", kRefuse},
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
    {"isDevelopment", kRefuse},
    {"featurePolicy", kCarry},
    {"sslRedirect", kRefuse},
    {"sslTemporaryRedirect", kRefuse},
    {"sslHost", kRefuse},
    {"sslForceHost", kRefuse},
};

constexpr MiddlewareOption kIPAllowList[] = {
    {"sourceRange", kCarry}, {"ipStrategy", kRefuse}, {"rejectStatusCode", kRefuse}};

constexpr MiddlewareOption kInFlightReq[] = {{"amount", kCarry}, {"sourceCriterion", kRefuse}};

constexpr MiddlewareOption kRateLimit[] = {
    {"average", kCarry},
    // A route counts per second.
    {"period", kRefuse, "1s"},
    // Carried when it is twice the average, as a route writes it; the reader checks.
    {"burst", kCarry},
    {"sourceCriterion", kRefuse},
    {"redis", kRefuse},
};

constexpr MiddlewareOption kRedirectRegex[] = {
    {"regex", kCarry}, {"replacement", kCarry}, {"permanent", kCarry}};

constexpr MiddlewareOption kRedirectScheme[] = {
    {"scheme", kCarry}, {"port", kRefuse}, {"permanent", kCarry}};

constexpr MiddlewareOption kRetry[] = {{"attempts", kCarry}, {"initialInterval", kRefuse}};

// The slash Traefik leaves when the whole path was the prefix: requests never have an empty
// path, whatever it says.
constexpr MiddlewareOption kStripPrefix[] = {{"prefixes", kCarry}, {"forceSlash", kCarry}};

constexpr KindUse kRead = KindUse::kRead;
constexpr KindUse kDropped = KindUse::kDropped;
constexpr KindUse kRefusedKind = KindUse::kRefused;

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
constexpr std::string_view kPresetXSS = "1; mode=block";
constexpr std::string_view kPresetReferrer = "strict-origin-when-cross-origin";
// What the route's HSTS writes.
constexpr std::int64_t kHSTSSeconds = 63072000;

// A response header an option sets, with the option that sets it.
struct Line {
  std::string name, value;
  std::string_view option;
};

void AddIf(std::vector<Line>& lines, std::string_view name, const std::string& value,
           std::string_view option) {
  if (!value.empty()) lines.push_back(Line{std::string(name), value, option});
}

// X-Frame-Options, X-Content-Type-Options, X-XSS-Protection and Referrer-Policy: the route's
// security set when the options ask for nothing it would write otherwise, else each header.
void SecuritySet(const HeaderOptions& h, CarriedHeaders& out, std::vector<Line>& lines) {
  std::string frame = !h.frame_options.empty() ? h.frame_options
                      : h.frame_deny           ? std::string("DENY")
                                               : std::string();
  std::string xss = !h.xss_value.empty() ? h.xss_value
                    : h.xss_filter       ? std::string(kPresetXSS)
                                         : std::string();
  if (frame.empty() && xss.empty() && !h.nosniff && h.referrer_policy.empty()) return;
  bool fits = (frame.empty() || strings::ToLower(frame) == strings::ToLower(kPresetFrame)) &&
              (xss.empty() || xss == kPresetXSS) &&
              (h.referrer_policy.empty() || h.referrer_policy == kPresetReferrer);
  if (fits) {
    out.security_preset = true;
    return;
  }
  AddIf(lines, "X-Frame-Options", frame,
        h.frame_options.empty() ? "frameDeny" : "customFrameOptionsValue");
  AddIf(lines, "X-Content-Type-Options", h.nosniff ? "nosniff" : "", "contentTypeNosniff");
  AddIf(lines, "X-XSS-Protection", xss,
        h.xss_value.empty() ? "browserXssFilter" : "customBrowserXSSValue");
  AddIf(lines, "Referrer-Policy", h.referrer_policy, "referrerPolicy");
}

// HSTS: the route's own when it is no weaker than the options, else the header as they write it.
void StrictTransport(const HeaderOptions& h, CarriedHeaders& out, std::vector<Line>& lines) {
  if (h.sts_seconds <= 0) return;
  if (!h.sts_preload && h.sts_seconds <= kHSTSSeconds) {
    out.hsts = true;
    out.hsts_include_subdomains = h.sts_include_subdomains;
    return;
  }
  std::string value = fmt::format("max-age={}", h.sts_seconds);
  if (h.sts_include_subdomains) value += "; includeSubDomains";
  if (h.sts_preload) value += "; preload";
  lines.push_back(
      Line{"Strict-Transport-Security", value, h.sts_preload ? "stsPreload" : "stsSeconds"});
}

// CORS headers, the same for every request: Traefik names the allowed origin a request came
// from, so only one origin (or every origin) reads the same as a fixed header.
std::string CrossOrigin(const HeaderOptions& h, CarriedHeaders& out, std::vector<Line>& lines) {
  if (h.allow_origins.size() > 1) {
    return fmt::format(
        "allows {} origins (accessControlAllowOriginList: {}) and answers each request with its "
        "own, and a route sends the same response headers to every request",
        h.allow_origins.size(), strings::Join(h.allow_origins, ", "));
  }
  std::size_t before = lines.size();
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
  AddIf(lines, "Access-Control-Max-Age", h.max_age > 0 ? std::to_string(h.max_age) : "",
        "accessControlMaxAge");
  out.cors = lines.size() > before;
  return {};
}

}  // namespace

std::span<const MiddlewareKind> MiddlewareKinds() { return kKinds; }

const MiddlewareKind* FindMiddlewareKind(std::string_view kind) {
  auto it = std::ranges::find(kKinds, kind, &MiddlewareKind::kind);
  return it == std::end(kKinds) ? nullptr : &*it;
}

const MiddlewareOption* FindMiddlewareOption(const MiddlewareKind& kind, std::string_view option) {
  auto it = std::ranges::find(kind.options, option, &MiddlewareOption::name);
  return it == kind.options.end() ? nullptr : &*it;
}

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
  if (!out.refusal.empty()) return out;
  for (const Line& line : lines) {
    // The route holds one value per header name: a custom header of the same name that says
    // otherwise leaves no value that is the file's.
    auto same = std::ranges::find_if(custom, [&](const auto& c) {
      return strings::ToLower(c.first) == strings::ToLower(line.name);
    });
    if (same != custom.end() && same->second != line.value) {
      out.refusal = fmt::format(
          "sets {} through {} and again among its customResponseHeaders with another value, "
          "and a route holds one value per header",
          line.name, line.option);
      return out;
    }
    if (same == custom.end()) out.lines.emplace_back(line.name, line.value);
  }
  return out;
}

bool HarmlessKind(std::string_view kind) {
  const MiddlewareKind* known = FindMiddlewareKind(kind);
  return kind.empty() || (known != nullptr && known->use == KindUse::kDropped);
}

}  // namespace keldra::gateway::files
