/*
 * Reads JSON bodies into route requests and gateway settings, and checks and normalises a route
 * request before writing it onto a Route. For a route, ParseRouteRequest parses the text,
 * RouteRequestFromJson fills a RouteRequest, and ApplyRequest picks the mode and hands over to the
 * redirect, stream or proxied path. Redirect and stream build a fresh Route and assign it on
 * success, while the proxied path gathers values in Proxied and then writes the existing Route
 * field by field. The stored route, which may be null, supplies the basic-auth hashes and NetBird
 * secrets that a client leaves out. In ApplyRequest the first failed check ends the call.
 */
#include "gateway/engine/request.h"

#include <algorithm>
#include <charconv>

#include "gateway/engine/errors.h"
#include "gateway/engine/netbird_options.h"
#include "gateway/model/cidr.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/record/json.h"

namespace keldra::gateway::engine {

namespace {

using strings::Quoted;

// The limits on aliases, extra targets and headers are compared with the normalised lists, so
// aliases and extra targets sent twice count once.
constexpr std::size_t kMaxAliases = 16;
constexpr std::size_t kMaxExtraTargets = 16;
constexpr std::size_t kMaxHeaders = 32;
constexpr std::int64_t kMaxHealthInterval = 300;
constexpr std::int64_t kMaxRetries = 10;
constexpr std::int64_t kMaxConnsPerIP = 100000;
constexpr std::int64_t kMaxRateLimit = 1000000;
constexpr std::int64_t kMaxUpstreamTimeout = 86400;
// 2^40 bytes, or 1 TiB. The shift starts from an int64 because shifting a 32-bit int by 40 is
// undefined.
constexpr std::int64_t kMaxBodyBytes = std::int64_t{1} << 40;
// Traefik's ping entry point in the managed stack.
constexpr std::int64_t kPingPort = 8082;

// Finds white space anywhere in the text, so callers trim first if blanks at the ends are to be
// forgiven.
bool HasBlank(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return strings::IsSpace(c); });
}
bool HasQuote(std::string_view s) { return s.find_first_of("`\"'") != std::string_view::npos; }
bool Has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// One dot-separated part of a host name: 1 to 63 characters with no hyphen at either end. Upper
// case fails, so a caller must lower the name before asking.
bool Label(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  return std::ranges::all_of(l, [&](char c) { return alnum(c) || c == '-'; });
}

// Stricter than the HTTP token grammar: letters, digits and hyphens only, starting with a letter
// or digit. X-Real-IP passes, X_Real_IP does not.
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

// Cuts the text at fixed marks rather than parsing it fully. Neither the port nor the characters
// of the host are checked, and an empty host still returns a value, so each caller tests host or
// hostname itself. No result means no scheme, a malformed scheme, or a bracket that is never
// closed.
std::optional<URLParts> ParseURL(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = strings::ToLower(text.substr(0, sep));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    // A scheme starts with a letter; digits and the signs + - . may follow only from the second
    // character on, so h2c passes and 2hc fails.
    bool ok = (c >= 'a' && c <= 'z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash. Without one, find_first_of gives
  // npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user and password in front of the host. Searching from the right means an @ inside the
  // password does not end up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  URLParts u{.scheme = scheme, .host = std::string(authority), .hostname = {}};
  // An IPv6 literal holds colons itself, so its end is the closing bracket and not the first
  // colon: [::1]:8443 gives hostname ::1. Otherwise Web:8443 gives host Web:8443 and hostname Web,
  // case kept.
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
    // The bound is tested before the character after the bracket is read, so [::1] without a port
    // fails instead of reading past the end.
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
  // A colon left in the host means an IPv6 address without brackets. In fe80::1:80 nobody can tell
  // whether 80 is the port or part of the address, so the entry is refused.
  if (Has(host, ':')) return false;
  port = std::string(entry.substr(colon + 1));
  return true;
}

// Accepts 1 to 65535 and nothing around the digits, because from_chars skips no blanks and must
// stop exactly at the end. Leading zeros pass within five characters: 00080 gives 80.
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

// The check the proxy's files make before they carry a route: a host they would leave out is
// refused here, naming it, rather than stored and silently never served.
Status CheckTargetHost(std::string_view host) {
  if (host.empty()) return Fail(Invalid("target host is required"));
  if (!ValidTargetHost(host)) {
    return Invalidf("target host {} is not a host name or an IP address", strings::Quoted(host));
  }
  return Ok();
}

// The users sent are the complete new list, and the result is built from them alone. For each one
// a password is hashed, otherwise a hash is checked and taken, otherwise the stored line is kept.
// With ann and bob stored, a request naming only bob without a password returns bob's old line and
// drops ann. An empty list returns an empty text.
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
    // An entry without a user name is skipped without an error, even if it carries a password.
    if (user.empty()) continue;
    // The stored form is user:hash, and LineUser splits it at the first colon. A name such as a:b
    // would be read back as user a.
    if (Has(user, ':') || HasBlank(user)) {
      return Fail(Invalid("basic-auth user names cannot contain ':' or spaces"));
    }
    // A password wins over a hash sent beside it. It is used exactly as sent, without trimming, so
    // blanks at its ends count.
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
      // Lines are joined with line breaks below, so a break inside a hash would add a further user
      // line.
      if (HasBlank(hash) || strings::HasLineBreak(hash) || !ValidBasicAuthUsers(line)) {
        return Invalidf("invalid basic-auth hash for {}", Quoted(user));
      }
      lines.push_back(std::move(line));
      continue;
    }
    // Neither password nor hash was sent, so the user must already be stored under exactly this
    // name. Case matters here, and with no stored route each user needs one of the two.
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

// An empty Exposure means gateway only. The state record and the deleting flag are left alone,
// since they belong to the publishing and Rebuilt carries them over too.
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
  std::string exposure = strings::LowerTrimmed(req.Sent.Exposure);
  if (exposure.empty() && stored != nullptr) {
    // Nothing about NetBird was sent, so the fields are copied as they are, without checking or
    // sealing again.
    if (!req.NetBird && !stored->Exposure.empty()) {
      route.Exposure = stored->Exposure;
      route.NetBird = stored->NetBird;
      route.NetBirdPasswordEnc = stored->NetBirdPasswordEnc;
      route.NetBirdPinEnc = stored->NetBirdPinEnc;
      return Ok();
    }
    // Options came without an exposure: they are applied under the stored one. If the stored one
    // is empty, the branch below clears the NetBird fields and the options sent have no effect.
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
  // A member that is absent or not a string reads as empty, which the secret step below takes as
  // not sent.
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
    // Tested only once there is something new to seal, so a node without a sealer can still save a
    // route whose secret is kept.
    if (!seal) return Fail(Invalid("NetBird secrets can't be stored on this node"));
    auto sealed = seal(plain);
    if (!sealed) return Fail(sealed.error());
    // The sealed secret is encoded as Base64 text because the route keeps it in a string field; a
    // kept value is already in this form.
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

// Builds the new route in a separate object and assigns it at the end, so a refused request leaves
// route untouched. Domain and aliases must arrive in lower case and already checked, as
// ApplyRequest passes them.
Status ApplyRedirect(Route& route, const RouteRequest& req, const std::string& domain,
                     const std::vector<std::string>& aliases) {
  std::string target(strings::Trim(req.Sent.RedirectURL));
  auto u = ParseURL(target);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty() ||
      HasBlank(target) || HasQuote(target) || strings::HasLineBreak(target) || Has(target, '$')) {
    return Fail(Invalid("redirect target must be an http(s) URL"));
  }
  // Host names ignore case, and domain and aliases are lower case already. Port and path take no
  // part in the comparison, so another port or path on one of the route's own names is refused as
  // well.
  std::string host = strings::ToLower(u->hostname);
  if (host == domain)
    return Invalidf("redirect target points back at {} — that would loop", domain);
  for (const std::string& a : aliases) {
    if (host == a) return Invalidf("redirect target points back at {} — that would loop", a);
  }
  Route out = Rebuilt(route);
  out.Name = std::string(strings::Trim(req.Sent.Name));
  if (out.Name.empty()) out.Name = domain + " → " + u->host;
  out.Mode = std::string(kModeRedirect);
  out.Domain = domain;
  out.Aliases = strings::Join(aliases, ",");
  // These get fixed values whatever the URL says: a target with scheme https and port 8443 still
  // stores http and 80 here. The address as sent is kept in RedirectURL.
  out.TargetScheme = "http";
  out.TargetHost = u->hostname;
  out.TargetPort = 80;
  out.TLS = true;
  out.RedirectURL = target;
  out.RedirectPermanent = req.Sent.RedirectPermanent;
  out.RedirectPreservePath = req.Sent.RedirectPreservePath;
  // An absent flag keeps the value that Rebuilt copied from the route.
  if (req.Enabled) out.Enabled = *req.Enabled;
  route = std::move(out);
  return Ok();
}

// Checks everything before it builds the new route, so a failure leaves route as it was. Domain
// and aliases are not set, as a stream is found by its port alone. Without reserved ports the
// conflict checks are skipped and only the range is tested.
Status ApplyStream(Route& route, const RouteRequest& req,
                   const std::optional<ReservedPorts>& reserved) {
  std::string protocol = strings::LowerTrimmed(req.Sent.Protocol);
  if (protocol.empty()) protocol = "tcp";
  if (protocol != "tcp" && protocol != "udp") {
    return Fail(Invalid("stream protocol must be tcp or udp"));
  }
  if (req.Sent.ListenPort < 1 || req.Sent.ListenPort > 65535) {
    return Fail(Invalid("public port must be 1-65535"));
  }
  // Ports are compared by number without the protocol, so a udp stream is refused on the http port
  // as well.
  if (reserved && (req.Sent.ListenPort == reserved->http ||
                   req.Sent.ListenPort == reserved->https || req.Sent.ListenPort == kPingPort)) {
    return Invalidf("port {} is used by the gateway itself (http/https/ping)", req.Sent.ListenPort);
  }
  if (reserved) {
    if (std::string owner = StackPortOwner(reserved->stack, req.Sent.ListenPort); !owner.empty()) {
      return Invalidf("public port {} is taken by {} on the gateway node", req.Sent.ListenPort,
                      owner);
    }
  }
  std::string host(strings::Trim(req.Sent.TargetHost));
  if (auto st = CheckTargetHost(host); !st) return st;
  if (req.Sent.TargetPort < 1 || req.Sent.TargetPort > 65535) {
    return Fail(Invalid("target port must be 1-65535"));
  }
  auto extra = NormalizeExtraTargets(req.Sent.ExtraTargets);
  if (!extra) return Fail(extra.error());
  Route out = Rebuilt(route);
  out.Name = std::string(strings::Trim(req.Sent.Name));
  // A stream has no domain to be named after, so the fallback is built from protocol and port,
  // such as tcp/5432.
  if (out.Name.empty()) out.Name = protocol + "/" + std::to_string(req.Sent.ListenPort);
  out.Mode = std::string(kModeStream);
  out.Protocol = protocol;
  out.ListenPort = req.Sent.ListenPort;
  // A stream has no separate upstream scheme; the field repeats the protocol.
  out.TargetScheme = protocol;
  out.TargetHost = host;
  out.TargetPort = req.Sent.TargetPort;
  out.TargetHostMAC = strings::LowerTrimmed(req.Sent.TargetHostMAC);
  out.TargetLabel = std::string(strings::Trim(req.Sent.TargetLabel));
  out.ExtraTargets = strings::Join(*extra, "\n");
  if (req.Enabled) out.Enabled = *req.Enabled;
  route = std::move(out);
  return Ok();
}

// The values of an http or passthrough route in their normal forms, once checked.
struct Proxied {
  bool passthrough = false;
  std::vector<std::string> prefixes;
  std::string scheme, host;
  // After ReadUpstream port lies within 1 to 65535. https_port may still be 0, which
  // WritePassthrough turns into 443 and WriteHTTP ignores.
  std::int64_t port = 0, https_port = 0;
  // An empty header_mode stands for client, and header_value is filled only in custom mode.
  std::string add_prefix, header_mode, header_value, sni, health;
  std::vector<std::string> extra;
  std::string request_headers, response_headers;
  std::string forward_auth;
  std::vector<std::string> fa_headers, allow;
  std::string basic_auth;
};

// What a passthrough route cannot carry: the proxy only sees the TLS handshake.
Status CheckPassthrough(const RouteRequest& req) {
  std::int64_t https_port = req.Sent.TargetHTTPSPort;
  // Zero passes and means the default. Only passthrough routes use this port, so its range is
  // checked only here.
  if (https_port < 0 || https_port > 65535) {
    return Fail(Invalid("target https port must be 1-65535"));
  }
  std::string_view prefix = strings::Trim(req.Sent.PathPrefix);
  if (!prefix.empty() && prefix != "/") {
    return Fail(Invalid("passthrough routes can't have a path prefix (TLS is routed by SNI only)"));
  }
  if (!req.BasicAuth.empty() || !strings::Trim(req.Sent.IPAllowList).empty()) {
    return Fail(Invalid(
        "passthrough routes can't carry basic auth / IP allow lists — the traffic is encrypted "
        "end-to-end; configure access control on the other proxy"));
  }
  return Ok();
}

// The path prefixes and the upstream: scheme, host and ports.
Status ReadUpstream(const RouteRequest& req, Proxied& p) {
  for (std::string& prefix : SplitCSV(req.Sent.PathPrefix)) {
    // A lone slash matches every path, the same as having no prefix, so it is dropped. The list
    // /api,/,/api becomes just /api.
    if (prefix == "/") continue;
    if (!prefix.starts_with('/') || HasBlank(prefix) || HasQuote(prefix)) {
      return Fail(Invalid("path prefix must start with / and contain no spaces or quotes"));
    }
    if (std::ranges::find(p.prefixes, prefix) == p.prefixes.end()) {
      p.prefixes.push_back(std::move(prefix));
    }
  }
  p.scheme = strings::LowerTrimmed(req.Sent.TargetScheme);
  if (p.scheme.empty()) p.scheme = "http";
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "h2c") {
    return Fail(Invalid("target scheme must be http, https or h2c (gRPC / HTTP/2 cleartext)"));
  }
  if (p.passthrough && p.scheme == "h2c") {
    return Fail(Invalid("passthrough routes forward raw TLS — the target scheme does not apply"));
  }
  p.host = std::string(strings::Trim(req.Sent.TargetHost));
  if (auto st = CheckTargetHost(p.host); !st) return st;
  p.port = req.Sent.TargetPort;
  // Only passthrough has a default port. An http route that sends 0 fails the range check on the
  // next line.
  if (p.passthrough && p.port == 0) p.port = 80;
  if (p.port < 1 || p.port > 65535) return Fail(Invalid("target port must be 1-65535"));
  p.https_port = req.Sent.TargetHTTPSPort;
  return Ok();
}

// What the proxy changes on the way: prefixes, the Host header, the upstream's name, further
// upstreams, health checks, retries and header lines.
Status ReadForwarding(const RouteRequest& req, Proxied& p) {
  p.add_prefix = std::string(strings::Trim(req.Sent.AddPrefix));
  if (p.add_prefix == "/") p.add_prefix.clear();
  if (!p.add_prefix.empty() && (!p.add_prefix.starts_with('/') || HasBlank(p.add_prefix) ||
                                HasQuote(p.add_prefix) || Has(p.add_prefix, ','))) {
    return Fail(Invalid("add-prefix must start with / and contain no spaces or quotes"));
  }
  p.header_mode = strings::LowerTrimmed(req.Sent.HostHeaderMode);
  if (p.header_mode.empty() || p.header_mode == "client") {
    // Client is the default and is stored as empty, so both ways of asking for it give the same
    // route. A header value sent with client or upstream is not read.
    p.header_mode.clear();
  } else if (p.header_mode == "custom") {
    p.header_value = std::string(strings::Trim(req.Sent.HostHeaderValue));
    const std::string& v = p.header_value;
    if (v.empty() || HasBlank(v) || Has(v, '/') || HasQuote(v) || strings::HasLineBreak(v)) {
      return Fail(Invalid("custom Host header needs a hostname value"));
    }
  } else if (p.header_mode != "upstream") {
    return Fail(Invalid("host header mode must be client, upstream or custom"));
  }
  p.sni = std::string(strings::Trim(req.Sent.TargetServerName));
  // Only the check uses lower case; the name is kept as it was written.
  if (!p.sni.empty() && !IsRouteHostname(strings::ToLower(p.sni))) {
    return Fail(Invalid("upstream SNI server name must be a hostname"));
  }
  auto extra = NormalizeExtraTargets(req.Sent.ExtraTargets);
  if (!extra) return Fail(extra.error());
  p.extra = std::move(*extra);
  p.health = std::string(strings::Trim(req.Sent.HealthCheckPath));
  if (!p.health.empty() &&
      (!p.health.starts_with('/') || HasBlank(p.health) || HasQuote(p.health))) {
    return Fail(Invalid("health-check path must start with /"));
  }
  // Checked even without a health-check path, though WriteHTTP then stores 0.
  std::int64_t interval = req.Sent.HealthCheckIntervalSeconds;
  if (interval < 0 || interval > kMaxHealthInterval) {
    return Invalidf("health-check interval must be 0 (default) to {} seconds", kMaxHealthInterval);
  }
  if (req.Sent.RetryAttempts < 0 || req.Sent.RetryAttempts > kMaxRetries) {
    return Invalidf("retry attempts must be 0 (off) to {}", kMaxRetries);
  }
  auto request_headers = NormalizeHeaderLines(req.Sent.RequestHeaders, "request");
  if (!request_headers) return Fail(request_headers.error());
  p.request_headers = std::move(*request_headers);
  auto response_headers = NormalizeHeaderLines(req.Sent.ResponseHeaders, "response");
  if (!response_headers) return Fail(response_headers.error());
  p.response_headers = std::move(*response_headers);
  return Ok();
}

// Who may pass and how much: forward auth, limits, the allow list and basic-auth users.
Status ReadProtection(const RouteRequest& req, const Route* stored, int cost, Proxied& p) {
  p.forward_auth = std::string(strings::Trim(req.Sent.ForwardAuthURL));
  if (!p.forward_auth.empty()) {
    auto u = ParseURL(p.forward_auth);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return Fail(Invalid("forward-auth address must be an http(s) URL"));
    }
  }
  p.fa_headers = SplitCSV(req.Sent.ForwardAuthResponseHeaders);
  // The names are checked even when no forward-auth address is sent; WriteHTTP drops them in that
  // case.
  for (const std::string& h : p.fa_headers) {
    if (!HeaderName(h)) return Invalidf("invalid forward-auth response header name {}", Quoted(h));
  }
  if (req.Sent.MaxConnsPerIP < 0 || req.Sent.MaxConnsPerIP > kMaxConnsPerIP) {
    return Invalidf("max concurrent requests per IP must be 0 (off) to {}", kMaxConnsPerIP);
  }
  if (req.Sent.RateLimitRPS < 0 || req.Sent.RateLimitRPS > kMaxRateLimit) {
    return Invalidf("rate limit must be 0 (off) to {} req/s", kMaxRateLimit);
  }
  if (req.Sent.UpstreamTimeoutSeconds < 0 ||
      req.Sent.UpstreamTimeoutSeconds > kMaxUpstreamTimeout) {
    return Invalidf("upstream response timeout must be 0 (off) to {} seconds", kMaxUpstreamTimeout);
  }
  if (req.Sent.MaxBodyBytes < 0 || req.Sent.MaxBodyBytes > kMaxBodyBytes) {
    return Invalidf("max request body must be 0 (unlimited) to {} bytes", kMaxBodyBytes);
  }
  p.allow = SplitCSV(req.Sent.IPAllowList);
  for (const std::string& entry : p.allow) {
    // A single address is accepted beside a CIDR range. The entry is stored as sent, not in a
    // parsed form.
    if (!ParseCIDR(entry) && !ParseIP(entry)) {
      return Invalidf("invalid CIDR {} in IP allow list", Quoted(entry));
    }
  }
  // Hashing passwords is the costly step, with work that doubles for each step of the bcrypt cost.
  // Coming last, it is not reached by a request that fails a check above.
  auto basic_auth = BasicAuthLines(stored, req.BasicAuth, cost);
  if (!basic_auth) return Fail(basic_auth.error());
  p.basic_auth = std::move(*basic_auth);
  return Ok();
}

// A passthrough route keeps its upstream only: everything the proxy would do to the traffic is
// cleared.
void WritePassthrough(Route& r, const RouteRequest& req, const Proxied& p) {
  r.PathPrefix.clear();
  r.TargetHTTPSPort = p.https_port == 0 ? 443 : p.https_port;
  r.TLS = req.Sent.TLS;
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
}

// Settings that mean nothing without another one are dropped rather than refused: prefix stripping
// without a prefix, a server name without https, an interval without a health-check path,
// forward-auth details without its address, and HSTS subdomains without HSTS.
void WriteHTTP(Route& r, const RouteRequest& req, const Proxied& p) {
  const Route& in = req.Sent;
  r.PathPrefix = strings::Join(p.prefixes, ",");
  r.TargetHTTPSPort = 0;
  r.TLS = true;
  r.BasicAuthUsers = p.basic_auth;
  r.IPAllowList = strings::Join(p.allow, ",");
  r.MaxConnsPerIP = in.MaxConnsPerIP;
  r.RateLimitRPS = in.RateLimitRPS;
  r.ReadOnly = in.ReadOnly;
  r.UpstreamTimeoutSeconds = in.UpstreamTimeoutSeconds;
  r.MaxBodyBytes = in.MaxBodyBytes;
  r.StripPrefix = in.StripPrefix && !p.prefixes.empty();
  r.AddPrefix = p.add_prefix;
  r.HostHeaderMode = p.header_mode;
  r.HostHeaderValue = p.header_value;
  r.TargetServerName = p.scheme == "https" ? p.sni : std::string();
  r.ExtraTargets = strings::Join(p.extra, "\n");
  r.HealthCheckPath = p.health;
  r.HealthCheckIntervalSeconds = p.health.empty() ? 0 : in.HealthCheckIntervalSeconds;
  r.Sticky = in.Sticky;
  r.RetryAttempts = in.RetryAttempts;
  r.RequestHeaders = p.request_headers;
  r.ResponseHeaders = p.response_headers;
  r.ForwardAuthURL = p.forward_auth;
  r.ForwardAuthResponseHeaders =
      p.forward_auth.empty() ? std::string() : strings::Join(p.fa_headers, ",");
  r.ForwardAuthTrustForwardHeader = !p.forward_auth.empty() && in.ForwardAuthTrustForwardHeader;
  r.SecurityHeaders = in.SecurityHeaders;
  r.Compress = in.Compress;
  r.HSTS = in.HSTS;
  r.HSTSIncludeSubdomains = in.HSTS && in.HSTSIncludeSubdomains;
}

// Runs all Read functions before the first write to the route. CheckPassthrough goes ahead of them
// because ReadUpstream takes the https port over without a range check.
Status ApplyProxied(Route& route, const Route* stored, const RouteRequest& req,
                    const NetBirdSealer& seal, const std::string& mode, const std::string& domain,
                    const std::vector<std::string>& aliases, int cost) {
  Proxied p{.passthrough = mode == kModePassthrough};
  if (p.passthrough) {
    if (auto st = CheckPassthrough(req); !st) return st;
  }
  if (auto st = ReadUpstream(req, p); !st) return st;
  if (auto st = ReadForwarding(req, p); !st) return st;
  if (auto st = ReadProtection(req, stored, cost, p); !st) return st;

  // From here on the route itself is changed, field by field and not through Rebuilt, so a field
  // that none of these lines or the Write functions set keeps its former value.
  Route& r = route;
  r.Name = std::string(strings::Trim(req.Sent.Name));
  if (r.Name.empty()) r.Name = domain;
  r.Mode = mode;
  r.Domain = domain;
  r.Aliases = strings::Join(aliases, ",");
  r.TargetScheme = p.scheme;
  r.TargetHost = p.host;
  r.TargetPort = p.port;
  r.TargetHostMAC = strings::LowerTrimmed(req.Sent.TargetHostMAC);
  r.TargetLabel = std::string(strings::Trim(req.Sent.TargetLabel));
  // Skipping certificate checks has a meaning only for an https upstream; for http and h2c the
  // flag is stored as off.
  r.TargetInsecureSkipVerify = req.Sent.TargetInsecureSkipVerify && p.scheme == "https";
  // Clears what a redirect or stream may have left behind when the route changes its mode.
  r.RedirectURL.clear();
  r.RedirectPermanent = false;
  r.RedirectPreservePath = false;
  r.Protocol.clear();
  r.ListenPort = 0;
  if (req.Enabled) r.Enabled = *req.Enabled;
  if (p.passthrough) {
    WritePassthrough(r, req, p);
    return Ok();
  }
  WriteHTTP(r, req, p);
  // Comes last because NormalizeNetBirdOptions is handed the route with its new fields in place.
  // If it fails, those fields are already written, so after an error the route must not be saved.
  return ApplyExposure(r, stored, req, seal);
}

}  // namespace

// Expects lower case. A wildcard is allowed only as the whole first label and needs two labels
// after it: *.a.test passes, *.test does not. A name of one label without a wildcard, such as
// localhost, passes.
bool IsRouteHostname(std::string_view name) {
  bool wildcard = name.starts_with("*.");
  if (wildcard) name.remove_prefix(2);
  auto labels = strings::Split(name, ".");
  if (wildcard && labels.size() < 2) return false;
  return std::ranges::all_of(labels, Label);
}

// Takes entries separated by commas or line breaks and returns them in the order sent, each as
// host:port without repeats. For web:080,web:80 the result is web:80 once, because the port is
// rebuilt from its number before the comparison. Host names keep their case, so Web:80 would be a
// second entry.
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
    // SplitHostPort removed the brackets, so an IPv6 host gets them back. Without them ::1 and
    // port 80 would join to ::1:80, which SplitHostPort refuses.
    std::string norm = (Has(host, ':') ? "[" + host + "]" : host) + ":" + std::to_string(*port);
    if (std::ranges::find(out, norm) == out.end()) out.push_back(std::move(norm));
  }
  if (out.size() > kMaxExtraTargets) return Invalidf("at most {} extra targets", kMaxExtraTargets);
  return out;
}

// Rebuilds each line as name, colon, one blank and value. Names may repeat and an empty value is
// allowed. The kind appears only in the messages.
Result<std::string> NormalizeHeaderLines(std::string_view text, std::string_view kind) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(text)) {
    // The first colon ends the name, so a value may hold more of them: X-Time:10:30 becomes
    // X-Time: 10:30.
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Invalidf("{} header {} must look like \"Name: value\"", kind, Quoted(line));
    }
    std::string name(strings::Trim(std::string_view(line).substr(0, colon)));
    if (!HeaderName(name)) return Invalidf("invalid {} header name {}", kind, Quoted(name));
    std::string value(strings::Trim(std::string_view(line).substr(colon + 1)));
    if (strings::HasLineBreak(value))
      return Invalidf("{} header {} value must be one line", kind, Quoted(name));
    out.push_back(name + ": " + value);
  }
  if (out.size() > kMaxHeaders) return Invalidf("at most {} {} headers", kMaxHeaders, kind);
  return strings::Join(out, "\n");
}

// Entry point for applying a request. Settings common to the modes are checked here first, then
// one Apply function does the rest. The stored route is only read, for secrets that the request
// leaves out.
Status ApplyRequest(Route& route, const Route* stored, const RouteRequest& req,
                    const std::optional<ReservedPorts>& reserved, int bcrypt_cost,
                    const NetBirdSealer& seal) {
  // Every text of the request may end up in the proxy's files, where one control character or
  // template brace breaks them all: refused here with the member's name.
  if (std::string why = UnwritableMember(req.Sent); !why.empty()) return Fail(Invalid(why));
  // The password is not among the texts checked, because it enters the route only as a hash made
  // from it.
  for (const BasicAuthInput& u : req.BasicAuth) {
    for (const std::string* text : {&u.User, &u.Hash}) {
      if (std::string why = UnwritableText(*text); !why.empty()) {
        return Invalidf("basic_auth {}", why);
      }
    }
  }
  std::string mode = strings::LowerTrimmed(req.Sent.Mode);
  if (mode.empty()) mode = std::string(kModeHTTP);
  if (mode != kModeHTTP && mode != kModePassthrough && mode != kModeRedirect &&
      mode != kModeStream) {
    return Fail(Invalid("mode must be http, passthrough, redirect or stream"));
  }
  if (mode != kModeHTTP) {
    std::string exposure = strings::LowerTrimmed(req.Sent.Exposure);
    // Asking for gateway explicitly is accepted in each mode, since it is what a route without
    // NetBird does anyway.
    if (!exposure.empty() && exposure != kExposureGateway) {
      return Fail(Invalid("only http routes can be published through NetBird"));
    }
  }
  // On success a route of another mode than http loses its NetBird settings. After a failure
  // nothing is cleared, and http routes are left to ApplyExposure, which decides whether to keep
  // them.
  auto done = [&](Status st) {
    if (st && mode != kModeHTTP) ClearNetBird(route);
    return st;
  };
  // Streams leave before the domain is read, so a domain or alias sent with one is neither checked
  // nor stored.
  if (mode == kModeStream) return done(ApplyStream(route, req, reserved));

  std::string domain = strings::LowerTrimmed(req.Sent.Domain);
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
  // Lowering the whole list first makes the check by label and the search for repeats work
  // regardless of case.
  for (const std::string& a : SplitCSV(strings::ToLower(req.Sent.Aliases))) {
    if (!IsRouteHostname(a)) return Invalidf("alias {} must be a valid hostname", Quoted(a));
    if (a.starts_with("*.") && !passthrough) {
      return Invalidf(
          "wildcard alias {} needs passthrough mode (HTTP-01 can't issue a wildcard "
          "certificate)",
          Quoted(a));
    }
    // Repeats and the route's own domain are dropped without an error. Domain a.test with aliases
    // B.test,a.test,b.test keeps just b.test.
    if (a == domain || std::ranges::find(aliases, a) != aliases.end()) continue;
    aliases.push_back(a);
  }
  if (aliases.size() > kMaxAliases) return Invalidf("at most {} aliases", kMaxAliases);
  if (mode == kModeRedirect) return done(ApplyRedirect(route, req, domain, aliases));
  return done(ApplyProxied(route, stored, req, seal, mode, domain, aliases, bcrypt_cost));
}

// ---- reading a request ---------------------------------------------------------------------

namespace {

// Reads optional members of one JSON object. A member that is absent or null leaves the output as
// it was, so defaults stay. A wrong type leaves it too and records a message, and since only the
// first message is kept, callers can read all members and look at bad once at the end. It holds a
// reference, so the JSON must outlive it.
struct Reader {
  const nlohmann::json& j;
  std::string bad;
  // How many of the members asked for the body holds (null ones too).
  int known = 0;

  const nlohmann::json* Find(const char* key) {
    auto it = j.find(key);
    // Counted before the null test, so that a member sent as null still shows the body was meant
    // for this reader.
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
      // Non-negative integers are held as unsigned, so a value above INT64_MAX would turn negative
      // when read as int64: 9223372036854775808 is refused. Numbers with a fraction part, such as
      // 1.0, are no integers here.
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

// Checks shape and types only; ranges and meaning are left to ApplyRequest. Plain members go
// through DecodeField, while enabled, netbird and basic_auth are read by hand because being absent
// differs from being empty or needs a nested form.
Result<RouteRequest> RouteRequestFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("request body is not a JSON object");
  RouteRequest r;
  Status st = Ok();
  ForEachRequestMember([&](const auto& f) {
    // After the first failure the remaining members are skipped, so the error returned is that of
    // the first bad one.
    if (st) st = record::DecodeField(j, r.Sent, f);
  });
  if (!st) return Fail(st.error());
  Reader in{j, {}};
  // Enabled is set only when the member is there and not null, because the Apply functions keep
  // the route's flag when it is unset. If it is no boolean, Flag records that and the check of bad
  // at the end refuses the request.
  if (in.Find("enabled") != nullptr) {
    bool enabled = false;
    in.Flag("enabled", enabled);
    r.Enabled = enabled;
  }
  if (const auto* nb = in.Find("netbird")) {
    if (!nb->is_object()) return Failf("json member \"netbird\" is not an object");
    r.NetBird = *nb;
  }
  if (const auto* users = in.Find("basic_auth")) {
    if (!users->is_array()) return Failf("json member \"basic_auth\" is not a list");
    for (const auto& u : *users) {
      if (!u.is_object()) return Failf("json member \"basic_auth\" holds a non-object");
      BasicAuthInput b;
      // Each user gets a reader of its own, so its error is returned at once and doesn't mix with
      // the outer one.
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

// Members that are absent or null keep the defaults of Config. A new setting has to be read
// through the Reader, as a body holding only that setting would otherwise be refused as holding
// none.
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
  // The id is read as signed and stored as unsigned; without this test -1 would become
  // 18446744073709551615.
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
  // The last argument turns exceptions off, so malformed text comes back as a discarded value that
  // the next line tests.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Failf("request body is not JSON");
  return RouteRequestFromJson(j);
}

// Returns the name of the first entry on the port, or an empty text when the port is free. An
// entry whose own name is empty would therefore look free to ApplyStream.
std::string StackPortOwner(const std::vector<StackPort>& stack, std::int64_t port) {
  for (const StackPort& p : stack) {
    if (p.port == port) return p.what;
  }
  return {};
}

}  // namespace keldra::gateway::engine
