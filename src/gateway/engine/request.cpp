#include "gateway/engine/request.h"

#include <algorithm>
#include <charconv>

#include "gateway/engine/errors.h"
#include "gateway/engine/netbird_options.h"
#include "gateway/model/cidr.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"

namespace keldra::gateway::engine {

namespace {

using strings::Quoted;

constexpr std::size_t kMaxAliases = 16;
constexpr std::size_t kMaxExtraTargets = 16;
constexpr std::size_t kMaxHeaders = 32;
constexpr std::int64_t kMaxHealthInterval = 300;
constexpr std::int64_t kMaxRetries = 10;
constexpr std::int64_t kMaxConnsPerIP = 100000;
constexpr std::int64_t kMaxRateLimit = 1000000;
constexpr std::int64_t kMaxUpstreamTimeout = 86400;
constexpr std::int64_t kMaxBodyBytes = std::int64_t{1} << 40;
// Traefik's ping entry point in the managed stack.
constexpr std::int64_t kPingPort = 8082;

std::string Lower(std::string_view s) { return strings::ToLower(strings::Trim(s)); }

bool HasBlank(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return strings::IsSpace(c); });
}
bool HasQuote(std::string_view s) { return s.find_first_of("`\"'") != std::string_view::npos; }
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool Has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

bool Label(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  return std::ranges::all_of(l, [&](char c) { return alnum(c) || c == '-'; });
}

bool HeaderName(std::string_view n) {
  if (n.empty() || n.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(n.front())) return false;
  return std::ranges::all_of(n, [&](char c) { return alnum(c) || c == '-'; });
}

// The parts of an absolute URL that the checks compare.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // with its port, as written
  std::string hostname;
};

std::optional<URLParts> ParseURL(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = strings::ToLower(text.substr(0, sep));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  URLParts u{.scheme = scheme, .host = std::string(authority), .hostname = {}};
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(authority.substr(1, close - 1));
  } else {
    u.hostname = std::string(authority.substr(0, authority.find(':')));
  }
  return u;
}

// "host:port" or "[v6]:port" into its two parts.
bool SplitHostPort(std::string_view entry, std::string& host, std::string& port) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
      return false;
    }
    host = std::string(entry.substr(1, close - 1));
    port = std::string(entry.substr(close + 2));
    return true;
  }
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(entry.substr(0, colon));
  if (Has(host, ':')) return false;
  port = std::string(entry.substr(colon + 1));
  return true;
}

std::optional<std::int64_t> DecimalPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

// The user part of a stored "user:hash" line, or empty when the line has none.
std::string_view LineUser(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return line.substr(0, colon);
}

Status CheckTargetHost(std::string_view host) {
  if (host.empty() || HasBlank(host) || Has(host, '/') || HasQuote(host)) {
    return Fail(Invalid("target host is required"));
  }
  return Ok();
}

Result<std::string> BasicAuthLines(const Route* stored, const std::vector<BasicAuthInput>& users,
                                   int cost) {
  std::vector<std::pair<std::string, std::string>> known;
  if (stored != nullptr) {
    for (const std::string& line : SplitLines(stored->BasicAuthUsers)) {
      std::string_view user = LineUser(line);
      if (!user.empty()) known.emplace_back(std::string(user), line);
    }
  }
  std::vector<std::string> lines;
  for (const BasicAuthInput& in : users) {
    std::string user(strings::Trim(in.User));
    if (user.empty()) continue;
    if (Has(user, ':') || HasBlank(user)) {
      return Fail(Invalid("basic-auth user names cannot contain ':' or spaces"));
    }
    if (!in.Password.empty()) {
      auto line = HashBasicAuthUser(user, in.Password, cost);
      if (!line) return Fail(line.error());
      lines.push_back(std::move(*line));
      continue;
    }
    std::string hash(strings::Trim(in.Hash));
    if (!hash.empty()) {
      // A hash is taken unverified, but it must be one the proxy checks: a password pasted into
      // the hash field would otherwise be stored (and shown to the proxy) in the clear.
      std::string line = user + ":" + hash;
      if (HasBlank(hash) || HasLineBreak(hash) || !ValidBasicAuthUsers(line)) {
        return Invalidf("invalid basic-auth hash for {}", Quoted(user));
      }
      lines.push_back(std::move(line));
      continue;
    }
    auto it = std::ranges::find_if(known, [&](const auto& k) { return k.first == user; });
    if (it == known.end())
      return Invalidf("password required for new basic-auth user {}", Quoted(user));
    lines.push_back(it->second);
  }
  return strings::Join(lines, "\n");
}

// Empties everything but what a rebuilt route keeps: row id, route id, creation time, the
// enabled flag, and what the publishing owns.
Route Rebuilt(const Route& route) {
  Route out;
  out.ID = route.ID;
  out.RouteID = route.RouteID;
  out.CreatedAt = route.CreatedAt;
  out.Enabled = route.Enabled;
  out.UpdatedAt = route.UpdatedAt;
  out.NetBirdStateRecord = route.NetBirdStateRecord;
  out.NetBirdDeleting = route.NetBirdDeleting;
  return out;
}

void ClearNetBird(Route& route) {
  route.Exposure.clear();
  route.NetBird.reset();
  route.NetBirdPasswordEnc.clear();
  route.NetBirdPinEnc.clear();
}

// The exposure of an http route and its NetBird options. An update that says nothing about its
// exposure keeps what is stored, sealed password and PIN included.
Status ApplyExposure(Route& route, const Route* stored, const RouteRequest& req,
                     const NetBirdSealer& seal) {
  std::string exposure = Lower(req.Exposure);
  if (exposure.empty() && stored != nullptr) {
    if (!req.NetBird && !stored->Exposure.empty()) {
      route.Exposure = stored->Exposure;
      route.NetBird = stored->NetBird;
      route.NetBirdPasswordEnc = stored->NetBirdPasswordEnc;
      route.NetBirdPinEnc = stored->NetBirdPinEnc;
      return Ok();
    }
    exposure = stored->Exposure;
  }
  if (exposure.empty() || exposure == kExposureGateway) {
    ClearNetBird(route);
    return Ok();
  }
  if (exposure != kExposureNetBird && exposure != kExposureBoth) {
    return Fail(Invalid("exposure must be gateway, netbird or both"));
  }
  const nlohmann::json* sent = req.NetBird ? &*req.NetBird : nullptr;
  auto options = NormalizeNetBirdOptions(route, sent);
  if (!options) return std::unexpected(options.error());
  auto text = [&](const char* key) {
    if (sent == nullptr || !sent->contains(key) || !(*sent)[key].is_string()) return std::string();
    return (*sent)[key].get<std::string>();
  };
  // A secret sent replaces the stored one; none sent keeps it; another auth drops it.
  auto secret = [&](std::string_view auth, const char* key, const std::string& kept,
                    std::string_view missing) -> Result<std::string> {
    if (options->Auth != auth) return std::string();
    std::string plain = text(key);
    if (plain.empty()) {
      if (kept.empty()) return Fail(Invalid(std::string(missing)));
      return kept;
    }
    if (!seal) return Fail(Invalid("NetBird secrets can't be stored on this node"));
    auto sealed = seal(plain);
    if (!sealed) return Fail(sealed.error());
    return crypto::Base64Encode(*sealed);
  };
  auto password = secret("password", "password", stored ? stored->NetBirdPasswordEnc : "",
                         "NetBird password auth needs a password");
  if (!password) return Fail(password.error());
  auto pin =
      secret("pin", "pin", stored ? stored->NetBirdPinEnc : "", "NetBird PIN auth needs a PIN");
  if (!pin) return Fail(pin.error());
  route.Exposure = exposure;
  route.NetBird = std::move(*options);
  route.NetBirdPasswordEnc = std::move(*password);
  route.NetBirdPinEnc = std::move(*pin);
  return Ok();
}

Status ApplyRedirect(Route& route, const RouteRequest& req, const std::string& domain,
                     const std::vector<std::string>& aliases) {
  std::string target(strings::Trim(req.RedirectURL));
  auto u = ParseURL(target);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty() ||
      HasBlank(target) || HasQuote(target) || HasLineBreak(target) || Has(target, '$')) {
    return Fail(Invalid("redirect target must be an http(s) URL"));
  }
  std::string host = strings::ToLower(u->hostname);
  if (host == domain)
    return Invalidf("redirect target points back at {} — that would loop", domain);
  for (const std::string& a : aliases) {
    if (host == a) return Invalidf("redirect target points back at {} — that would loop", a);
  }
  Route out = Rebuilt(route);
  out.Name = std::string(strings::Trim(req.Name));
  if (out.Name.empty()) out.Name = domain + " → " + u->host;
  out.Mode = std::string(kModeRedirect);
  out.Domain = domain;
  out.Aliases = strings::Join(aliases, ",");
  out.TargetScheme = "http";
  out.TargetHost = u->hostname;
  out.TargetPort = 80;
  out.TLS = true;
  out.RedirectURL = target;
  out.RedirectPermanent = req.RedirectPermanent;
  out.RedirectPreservePath = req.RedirectPreservePath;
  if (req.Enabled) out.Enabled = *req.Enabled;
  route = std::move(out);
  return Ok();
}

Status ApplyStream(Route& route, const RouteRequest& req,
                   const std::optional<ReservedPorts>& reserved) {
  std::string protocol = Lower(req.Protocol);
  if (protocol.empty()) protocol = "tcp";
  if (protocol != "tcp" && protocol != "udp") {
    return Fail(Invalid("stream protocol must be tcp or udp"));
  }
  if (req.ListenPort < 1 || req.ListenPort > 65535) {
    return Fail(Invalid("public port must be 1-65535"));
  }
  if (reserved && (req.ListenPort == reserved->http || req.ListenPort == reserved->https ||
                   req.ListenPort == kPingPort)) {
    return Invalidf("port {} is used by the gateway itself (http/https/ping)", req.ListenPort);
  }
  std::string host(strings::Trim(req.TargetHost));
  if (auto st = CheckTargetHost(host); !st) return st;
  if (req.TargetPort < 1 || req.TargetPort > 65535) {
    return Fail(Invalid("target port must be 1-65535"));
  }
  auto extra = NormalizeExtraTargets(req.ExtraTargets);
  if (!extra) return Fail(extra.error());
  Route out = Rebuilt(route);
  out.Name = std::string(strings::Trim(req.Name));
  if (out.Name.empty()) out.Name = protocol + "/" + std::to_string(req.ListenPort);
  out.Mode = std::string(kModeStream);
  out.Protocol = protocol;
  out.ListenPort = req.ListenPort;
  out.TargetScheme = protocol;
  out.TargetHost = host;
  out.TargetPort = req.TargetPort;
  out.TargetHostMAC = Lower(req.TargetHostMAC);
  out.TargetLabel = std::string(strings::Trim(req.TargetLabel));
  out.ExtraTargets = strings::Join(*extra, "\n");
  if (req.Enabled) out.Enabled = *req.Enabled;
  route = std::move(out);
  return Ok();
}

Status ApplyProxied(Route& route, const Route* stored, const RouteRequest& req,
                    const NetBirdSealer& seal, const std::string& mode, const std::string& domain,
                    const std::vector<std::string>& aliases, int cost) {
  const bool passthrough = mode == kModePassthrough;
  std::int64_t https_port = req.TargetHTTPSPort;
  if (passthrough) {
    if (https_port < 0 || https_port > 65535) {
      return Fail(Invalid("target https port must be 1-65535"));
    }
    std::string_view prefix = strings::Trim(req.PathPrefix);
    if (!prefix.empty() && prefix != "/") {
      return Fail(
          Invalid("passthrough routes can't have a path prefix (TLS is routed by SNI only)"));
    }
    if (!req.BasicAuth.empty() || !strings::Trim(req.IPAllowList).empty()) {
      return Fail(Invalid(
          "passthrough routes can't carry basic auth / IP allow lists — the traffic is encrypted "
          "end-to-end; configure access control on the other proxy"));
    }
  }
  // Path prefixes.
  std::vector<std::string> prefixes;
  for (std::string& p : SplitCSV(req.PathPrefix)) {
    if (p == "/") continue;
    if (!p.starts_with('/') || HasBlank(p) || HasQuote(p)) {
      return Fail(Invalid("path prefix must start with / and contain no spaces or quotes"));
    }
    if (std::ranges::find(prefixes, p) == prefixes.end()) prefixes.push_back(std::move(p));
  }
  std::string scheme = Lower(req.TargetScheme);
  if (scheme.empty()) scheme = "http";
  if (scheme != "http" && scheme != "https" && scheme != "h2c") {
    return Fail(Invalid("target scheme must be http, https or h2c (gRPC / HTTP/2 cleartext)"));
  }
  if (passthrough && scheme == "h2c") {
    return Fail(Invalid("passthrough routes forward raw TLS — the target scheme does not apply"));
  }
  std::string host(strings::Trim(req.TargetHost));
  if (auto st = CheckTargetHost(host); !st) return st;
  std::int64_t port = req.TargetPort;
  if (passthrough && port == 0) port = 80;
  if (port < 1 || port > 65535) return Fail(Invalid("target port must be 1-65535"));
  std::string add_prefix(strings::Trim(req.AddPrefix));
  if (add_prefix == "/") add_prefix.clear();
  if (!add_prefix.empty() && (!add_prefix.starts_with('/') || HasBlank(add_prefix) ||
                              HasQuote(add_prefix) || Has(add_prefix, ','))) {
    return Fail(Invalid("add-prefix must start with / and contain no spaces or quotes"));
  }
  std::string header_mode = Lower(req.HostHeaderMode);
  std::string header_value;
  if (header_mode.empty() || header_mode == "client") {
    header_mode.clear();
  } else if (header_mode == "custom") {
    header_value = std::string(strings::Trim(req.HostHeaderValue));
    if (header_value.empty() || HasBlank(header_value) || Has(header_value, '/') ||
        HasQuote(header_value) || HasLineBreak(header_value)) {
      return Fail(Invalid("custom Host header needs a hostname value"));
    }
  } else if (header_mode != "upstream") {
    return Fail(Invalid("host header mode must be client, upstream or custom"));
  }
  std::string sni(strings::Trim(req.TargetServerName));
  if (!sni.empty() && !IsRouteHostname(strings::ToLower(sni))) {
    return Fail(Invalid("upstream SNI server name must be a hostname"));
  }
  auto extra = NormalizeExtraTargets(req.ExtraTargets);
  if (!extra) return Fail(extra.error());
  std::string health(strings::Trim(req.HealthCheckPath));
  if (!health.empty() && (!health.starts_with('/') || HasBlank(health) || HasQuote(health))) {
    return Fail(Invalid("health-check path must start with /"));
  }
  if (req.HealthCheckIntervalSeconds < 0 || req.HealthCheckIntervalSeconds > kMaxHealthInterval) {
    return Invalidf("health-check interval must be 0 (default) to {} seconds", kMaxHealthInterval);
  }
  if (req.RetryAttempts < 0 || req.RetryAttempts > kMaxRetries) {
    return Invalidf("retry attempts must be 0 (off) to {}", kMaxRetries);
  }
  auto request_headers = NormalizeHeaderLines(req.RequestHeaders, "request");
  if (!request_headers) return Fail(request_headers.error());
  auto response_headers = NormalizeHeaderLines(req.ResponseHeaders, "response");
  if (!response_headers) return Fail(response_headers.error());
  std::string forward_auth(strings::Trim(req.ForwardAuthURL));
  if (!forward_auth.empty()) {
    auto u = ParseURL(forward_auth);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return Fail(Invalid("forward-auth address must be an http(s) URL"));
    }
  }
  std::vector<std::string> fa_headers = SplitCSV(req.ForwardAuthResponseHeaders);
  for (const std::string& h : fa_headers) {
    if (!HeaderName(h)) return Invalidf("invalid forward-auth response header name {}", Quoted(h));
  }
  if (req.MaxConnsPerIP < 0 || req.MaxConnsPerIP > kMaxConnsPerIP) {
    return Invalidf("max concurrent requests per IP must be 0 (off) to {}", kMaxConnsPerIP);
  }
  if (req.RateLimitRPS < 0 || req.RateLimitRPS > kMaxRateLimit) {
    return Invalidf("rate limit must be 0 (off) to {} req/s", kMaxRateLimit);
  }
  if (req.UpstreamTimeoutSeconds < 0 || req.UpstreamTimeoutSeconds > kMaxUpstreamTimeout) {
    return Invalidf("upstream response timeout must be 0 (off) to {} seconds", kMaxUpstreamTimeout);
  }
  if (req.MaxBodyBytes < 0 || req.MaxBodyBytes > kMaxBodyBytes) {
    return Invalidf("max request body must be 0 (unlimited) to {} bytes", kMaxBodyBytes);
  }
  std::vector<std::string> allow = SplitCSV(req.IPAllowList);
  for (const std::string& entry : allow) {
    if (!ParseCIDR(entry) && !ParseIP(entry)) {
      return Invalidf("invalid CIDR {} in IP allow list", Quoted(entry));
    }
  }
  auto basic_auth = BasicAuthLines(stored, req.BasicAuth, cost);
  if (!basic_auth) return Fail(basic_auth.error());

  Route& r = route;
  r.Name = std::string(strings::Trim(req.Name));
  if (r.Name.empty()) r.Name = domain;
  r.Mode = mode;
  r.Domain = domain;
  r.Aliases = strings::Join(aliases, ",");
  r.TargetScheme = scheme;
  r.TargetHost = host;
  r.TargetPort = port;
  r.TargetHostMAC = Lower(req.TargetHostMAC);
  r.TargetLabel = std::string(strings::Trim(req.TargetLabel));
  r.TargetInsecureSkipVerify = req.TargetInsecureSkipVerify && scheme == "https";
  r.RedirectURL.clear();
  r.RedirectPermanent = false;
  r.RedirectPreservePath = false;
  r.Protocol.clear();
  r.ListenPort = 0;
  if (req.Enabled) r.Enabled = *req.Enabled;
  if (passthrough) {
    r.PathPrefix.clear();
    r.TargetHTTPSPort = https_port == 0 ? 443 : https_port;
    r.TLS = req.TLS;
    r.BasicAuthUsers.clear();
    r.IPAllowList.clear();
    r.MaxConnsPerIP = 0;
    r.RateLimitRPS = 0;
    r.ReadOnly = false;
    r.UpstreamTimeoutSeconds = 0;
    r.MaxBodyBytes = 0;
    r.StripPrefix = false;
    r.AddPrefix.clear();
    r.HostHeaderMode.clear();
    r.HostHeaderValue.clear();
    r.TargetServerName.clear();
    r.ExtraTargets.clear();
    r.HealthCheckPath.clear();
    r.HealthCheckIntervalSeconds = 0;
    r.Sticky = false;
    r.RetryAttempts = 0;
    r.RequestHeaders.clear();
    r.ResponseHeaders.clear();
    r.ForwardAuthURL.clear();
    r.ForwardAuthResponseHeaders.clear();
    r.ForwardAuthTrustForwardHeader = false;
    r.SecurityHeaders = false;
    r.Compress = false;
    r.HSTS = false;
    r.HSTSIncludeSubdomains = false;
    ClearNetBird(r);
    return Ok();
  }
  r.PathPrefix = strings::Join(prefixes, ",");
  r.TargetHTTPSPort = 0;
  r.TLS = true;
  r.BasicAuthUsers = *basic_auth;
  r.IPAllowList = strings::Join(allow, ",");
  r.MaxConnsPerIP = req.MaxConnsPerIP;
  r.RateLimitRPS = req.RateLimitRPS;
  r.ReadOnly = req.ReadOnly;
  r.UpstreamTimeoutSeconds = req.UpstreamTimeoutSeconds;
  r.MaxBodyBytes = req.MaxBodyBytes;
  r.StripPrefix = req.StripPrefix && !prefixes.empty();
  r.AddPrefix = add_prefix;
  r.HostHeaderMode = header_mode;
  r.HostHeaderValue = header_value;
  r.TargetServerName = scheme == "https" ? sni : std::string();
  r.ExtraTargets = strings::Join(*extra, "\n");
  r.HealthCheckPath = health;
  r.HealthCheckIntervalSeconds = health.empty() ? 0 : req.HealthCheckIntervalSeconds;
  r.Sticky = req.Sticky;
  r.RetryAttempts = req.RetryAttempts;
  r.RequestHeaders = *request_headers;
  r.ResponseHeaders = *response_headers;
  r.ForwardAuthURL = forward_auth;
  r.ForwardAuthResponseHeaders =
      forward_auth.empty() ? std::string() : strings::Join(fa_headers, ",");
  r.ForwardAuthTrustForwardHeader = !forward_auth.empty() && req.ForwardAuthTrustForwardHeader;
  r.SecurityHeaders = req.SecurityHeaders;
  r.Compress = req.Compress;
  r.HSTS = req.HSTS;
  r.HSTSIncludeSubdomains = req.HSTS && req.HSTSIncludeSubdomains;
  return ApplyExposure(r, stored, req, seal);
}

}  // namespace

bool IsRouteHostname(std::string_view name) {
  bool wildcard = name.starts_with("*.");
  if (wildcard) name.remove_prefix(2);
  auto labels = strings::Split(name, ".");
  if (wildcard && labels.size() < 2) return false;
  return std::ranges::all_of(labels, Label);
}

Result<std::vector<std::string>> NormalizeExtraTargets(std::string_view text) {
  std::string joined(text);
  std::ranges::replace(joined, ',', '\n');
  std::vector<std::string> out;
  for (const std::string& entry : SplitLines(joined)) {
    std::string host;
    std::string port_text;
    if (!SplitHostPort(entry, host, port_text) || host.empty() || HasBlank(host) ||
        Has(host, '/') || HasQuote(host)) {
      return Invalidf("extra target {} must be host:port", Quoted(entry));
    }
    auto port = DecimalPort(port_text);
    if (!port) return Invalidf("extra target {} has an invalid port", Quoted(entry));
    std::string norm = (Has(host, ':') ? "[" + host + "]" : host) + ":" + std::to_string(*port);
    if (std::ranges::find(out, norm) == out.end()) out.push_back(std::move(norm));
  }
  if (out.size() > kMaxExtraTargets) return Invalidf("at most {} extra targets", kMaxExtraTargets);
  return out;
}

Result<std::string> NormalizeHeaderLines(std::string_view text, std::string_view kind) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Invalidf("{} header {} must look like \"Name: value\"", kind, Quoted(line));
    }
    std::string name(strings::Trim(std::string_view(line).substr(0, colon)));
    if (!HeaderName(name)) return Invalidf("invalid {} header name {}", kind, Quoted(name));
    std::string value(strings::Trim(std::string_view(line).substr(colon + 1)));
    if (HasLineBreak(value))
      return Invalidf("{} header {} value must be one line", kind, Quoted(name));
    out.push_back(name + ": " + value);
  }
  if (out.size() > kMaxHeaders) return Invalidf("at most {} {} headers", kMaxHeaders, kind);
  return strings::Join(out, "\n");
}

Status ApplyRequest(Route& route, const Route* stored, const RouteRequest& req,
                    const std::optional<ReservedPorts>& reserved, int bcrypt_cost,
                    const NetBirdSealer& seal) {
  std::string mode = Lower(req.Mode);
  if (mode.empty()) mode = std::string(kModeHTTP);
  if (mode != kModeHTTP && mode != kModePassthrough && mode != kModeRedirect &&
      mode != kModeStream) {
    return Fail(Invalid("mode must be http, passthrough, redirect or stream"));
  }
  if (mode != kModeHTTP) {
    std::string exposure = Lower(req.Exposure);
    if (!exposure.empty() && exposure != kExposureGateway) {
      return Fail(Invalid("only http routes can be published through NetBird"));
    }
  }
  auto done = [&](Status st) {
    if (st && mode != kModeHTTP) ClearNetBird(route);
    return st;
  };
  if (mode == kModeStream) return done(ApplyStream(route, req, reserved));

  std::string domain = Lower(req.Domain);
  if (domain.empty() || !IsRouteHostname(domain)) {
    return Fail(Invalid("domain must be a valid hostname (optionally *.wildcard)"));
  }
  const bool passthrough = mode == kModePassthrough;
  if (domain.starts_with("*.") && !passthrough) {
    return Fail(Invalid(
        "wildcard domains need passthrough mode — this gateway serves HTTPS only and HTTP-01 "
        "can't issue a wildcard certificate; delegate it to a proxy that issues its own"));
  }
  std::vector<std::string> aliases;
  for (const std::string& a : SplitCSV(strings::ToLower(req.Aliases))) {
    if (!IsRouteHostname(a)) return Invalidf("alias {} must be a valid hostname", Quoted(a));
    if (a.starts_with("*.") && !passthrough) {
      return Invalidf(
          "wildcard alias {} needs passthrough mode (HTTP-01 can't issue a wildcard "
          "certificate)",
          Quoted(a));
    }
    if (a == domain || std::ranges::find(aliases, a) != aliases.end()) continue;
    aliases.push_back(a);
  }
  if (aliases.size() > kMaxAliases) return Invalidf("at most {} aliases", kMaxAliases);
  if (mode == kModeRedirect) return done(ApplyRedirect(route, req, domain, aliases));
  return done(ApplyProxied(route, stored, req, seal, mode, domain, aliases, bcrypt_cost));
}

// ---- reading a request ---------------------------------------------------------------------

namespace {

struct Reader {
  const nlohmann::json& j;
  std::string bad;
  // How many of the members asked for the body holds (null ones too).
  int known = 0;

  const nlohmann::json* Find(const char* key) {
    auto it = j.find(key);
    if (it != j.end()) ++known;
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Text(const char* key, std::string& out) {
    if (const auto* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (bad.empty()) {
        bad = std::string("json member \"") + key + "\" is not a string";
      }
    }
  }
  void Flag(const char* key, bool& out) {
    if (const auto* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else if (bad.empty()) {
        bad = std::string("json member \"") + key + "\" is not a boolean";
      }
    }
  }
  void Number(const char* key, std::int64_t& out) {
    if (const auto* v = Find(key)) {
      if (v->is_number_integer() &&
          (!v->is_number_unsigned() || v->get<std::uint64_t>() <= INT64_MAX)) {
        out = v->get<std::int64_t>();
      } else if (bad.empty()) {
        bad = std::string("json member \"") + key + "\" is not an integer";
      }
    }
  }
};

}  // namespace

Result<RouteRequest> RouteRequestFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("request body is not a JSON object");
  RouteRequest r;
  Reader in{j, {}};
  in.Text("name", r.Name);
  in.Text("domain", r.Domain);
  in.Text("path_prefix", r.PathPrefix);
  in.Text("target_scheme", r.TargetScheme);
  in.Text("target_host", r.TargetHost);
  in.Number("target_port", r.TargetPort);
  in.Text("target_host_mac", r.TargetHostMAC);
  in.Text("target_label", r.TargetLabel);
  in.Flag("target_insecure_skip_verify", r.TargetInsecureSkipVerify);
  in.Flag("tls", r.TLS);
  in.Text("mode", r.Mode);
  in.Number("target_https_port", r.TargetHTTPSPort);
  in.Text("ip_allow_list", r.IPAllowList);
  in.Number("max_conns_per_ip", r.MaxConnsPerIP);
  in.Number("rate_limit_rps", r.RateLimitRPS);
  in.Flag("read_only", r.ReadOnly);
  in.Number("upstream_timeout_seconds", r.UpstreamTimeoutSeconds);
  in.Number("max_body_bytes", r.MaxBodyBytes);
  if (in.Find("enabled") != nullptr) {
    bool enabled = false;
    in.Flag("enabled", enabled);
    r.Enabled = enabled;
  }
  in.Text("aliases", r.Aliases);
  in.Flag("strip_prefix", r.StripPrefix);
  in.Text("add_prefix", r.AddPrefix);
  in.Text("host_header_mode", r.HostHeaderMode);
  in.Text("host_header_value", r.HostHeaderValue);
  in.Text("target_server_name", r.TargetServerName);
  in.Text("extra_targets", r.ExtraTargets);
  in.Text("health_check_path", r.HealthCheckPath);
  in.Number("health_check_interval_seconds", r.HealthCheckIntervalSeconds);
  in.Flag("sticky", r.Sticky);
  in.Number("retry_attempts", r.RetryAttempts);
  in.Text("request_headers", r.RequestHeaders);
  in.Text("response_headers", r.ResponseHeaders);
  in.Text("forward_auth_url", r.ForwardAuthURL);
  in.Text("forward_auth_response_headers", r.ForwardAuthResponseHeaders);
  in.Flag("forward_auth_trust_forward_header", r.ForwardAuthTrustForwardHeader);
  in.Flag("security_headers", r.SecurityHeaders);
  in.Flag("hsts", r.HSTS);
  in.Flag("hsts_include_subdomains", r.HSTSIncludeSubdomains);
  in.Flag("compress", r.Compress);
  in.Text("redirect_url", r.RedirectURL);
  in.Flag("redirect_permanent", r.RedirectPermanent);
  in.Flag("redirect_preserve_path", r.RedirectPreservePath);
  in.Text("protocol", r.Protocol);
  in.Number("listen_port", r.ListenPort);
  in.Text("exposure", r.Exposure);
  if (const auto* nb = in.Find("netbird")) {
    if (!nb->is_object()) return Failf("json member \"netbird\" is not an object");
    r.NetBird = *nb;
  }
  if (const auto* users = in.Find("basic_auth")) {
    if (!users->is_array()) return Failf("json member \"basic_auth\" is not a list");
    for (const auto& u : *users) {
      if (!u.is_object()) return Failf("json member \"basic_auth\" holds a non-object");
      BasicAuthInput b;
      Reader bu{u, {}};
      bu.Text("user", b.User);
      bu.Text("password", b.Password);
      bu.Text("hash", b.Hash);
      if (!bu.bad.empty()) return Fail(Error(bu.bad));
      r.BasicAuth.push_back(std::move(b));
    }
  }
  if (!in.bad.empty()) return Fail(Error(in.bad));
  return r;
}

Result<Config> ConfigFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("request body is not a JSON object");
  Config c;
  Reader in{j, {}};
  in.Flag("enabled", c.Enabled);
  in.Text("mode", c.Mode);
  in.Text("node_mac", c.NodeMAC);
  in.Text("node_name", c.NodeName);
  in.Text("node_system_id", c.NodeSystemID);
  std::int64_t host_id = 0;
  in.Number("node_host_id", host_id);
  if (host_id < 0) return Failf("json member \"node_host_id\" is out of range");
  c.NodeHostID = static_cast<std::uint64_t>(host_id);
  in.Text("dynamic_dir", c.DynamicDir);
  in.Number("http_port", c.HTTPPort);
  in.Number("https_port", c.HTTPSPort);
  in.Flag("acme_enabled", c.ACMEEnabled);
  in.Text("acme_email", c.ACMEEmail);
  in.Number("request_read_timeout_seconds", c.RequestReadTimeoutSeconds);
  in.Text("alias_headers_strategy", c.AliasHeadersStrategy);
  in.Text("encoded_path_policy", c.EncodedPathPolicy);
  if (const auto* nets = in.Find("docker_networks")) {
    if (!nets->is_array()) return Failf("json member \"docker_networks\" is not a list");
    for (const auto& n : *nets) {
      if (!n.is_string()) return Failf("json member \"docker_networks\" holds a non-string");
      c.DockerNetworks.push_back(n.get<std::string>());
    }
  }
  if (!in.bad.empty()) return Fail(Error(in.bad));
  // A body of other members only is a mistake (a wrong client, a misspelt key), not an
  // administrator turning the gateway off.
  if (in.known == 0) return Failf("request body holds no gateway setting");
  return c;
}

Result<RouteRequest> ParseRouteRequest(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Failf("request body is not JSON");
  return RouteRequestFromJson(j);
}

}  // namespace keldra::gateway::engine
