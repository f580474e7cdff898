#include "gateway/files/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/yaml/load.h"

namespace keldra::gateway::files {

namespace {

// ---- the patterns of router rules ------------------------------------------------------------

const std::regex& HostMatcher() {
  static const std::regex re(R"(\b(HostSNIRegexp|HostSNI|HostRegexp|Host)\(([^)]*)\))",
                             std::regex::icase);
  return re;
}
const std::regex& PathPrefixMatcher() {
  static const std::regex re(R"(\bPathPrefix\(`([^`]*)`\))", std::regex::icase);
  return re;
}
const std::regex& PathMatcher() {
  static const std::regex re(R"(\bPath\(`([^`]*)`\))", std::regex::icase);
  return re;
}
const std::regex& MethodMatcher() {
  static const std::regex re(R"(\bMethod\(`([^`]*)`\))", std::regex::icase);
  return re;
}
const std::regex& QuotedArgument() {
  static const std::regex re("`([^`]*)`");
  return re;
}
// A host expression that accepts exactly one label in front of a domain, as the routes file
// writes a wildcard: ^[^.]+\. then the escaped domain and $.
const std::regex& OneLabelPattern() {
  static const std::regex re(R"(^\^\[\^\.\]\+\\\.(.+)\$$)");
  return re;
}
const std::regex& StreamEntryPoint() {
  static const std::regex re(R"(^kd-(tcp|udp)-(\d+)$)");
  return re;
}

std::string Lower(std::string_view s) { return strings::ToLower(s); }

bool ParseWhole(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// ---- decoding: lenient about keys, strict about types ----------------------------------------

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An alias may be used many times; the loader bounds how much the document may expand to, so
// that a few hundred bytes of nested aliases cannot make the reader walk billions of nodes.
constexpr yaml::Limits kLimits{.max_nodes = 200000, .max_depth = 64};

using Value = yaml::Value;

bool Present(const Value* n) { return n != nullptr && !n->IsNull(); }

// The member `key` of a mapping, matched exactly; null when absent.
const Value* Member(const Value& map, std::string_view key) {
  return map.IsMap() ? map.Member(key) : nullptr;
}

[[noreturn]] void WrongType(const Value& n, std::string_view path, std::string_view want) {
  throw DecodeError(fmt::format("{}{} must be {}", n.Where(), path, want));
}

// A mapping member (null or absent: none).
const Value* Map(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return nullptr;
  if (!n->IsMap()) WrongType(*n, path, "a mapping");
  return n;
}

// Any scalar reads as text, the way the proxy itself reads its files.
std::string Text(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return {};
  if (!n->IsScalar()) WrongType(*n, path, "a text");
  return n->scalar;
}

std::int64_t Int(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return 0;
  if (!n->IsScalar() || !n->plain) WrongType(*n, path, "a whole number");
  std::string_view s = n->scalar;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  if (!ParseWhole(s, v)) WrongType(*n, path, "a whole number");
  return negative ? -v : v;
}

std::optional<bool> Bool(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  if (!Present(n)) return std::nullopt;
  if (n->IsScalar() && n->plain) {
    static const std::set<std::string> yes{"true", "True", "TRUE", "yes", "Yes",
                                           "YES",  "on",   "On",   "ON"};
    static const std::set<std::string> no{"false", "False", "FALSE", "no", "No",
                                          "NO",    "off",   "Off",   "OFF"};
    if (yes.contains(n->scalar)) return true;
    if (no.contains(n->scalar)) return false;
  }
  WrongType(*n, path, "true or false");
}

std::vector<std::string> Texts(const Value& parent, std::string_view key, std::string_view path) {
  const Value* n = Member(parent, key);
  std::vector<std::string> out;
  if (!Present(n)) return out;
  if (!n->IsSeq()) WrongType(*n, path, "a list");
  for (const auto& item : n->items) {
    if (item->IsNull()) {
      out.emplace_back();
    } else if (item->IsScalar()) {
      out.push_back(item->scalar);
    } else {
      WrongType(*item, path, "a list of texts");
    }
  }
  return out;
}

// A mapping of names to texts (header lists), in ascending order of the names.
std::map<std::string, std::string> TextMap(const Value& parent, std::string_view key,
                                           std::string_view path) {
  std::map<std::string, std::string> out;
  const Value* m = Map(parent, key, path);
  if (m == nullptr) return out;
  for (const auto& [k, v] : m->members) {
    if (!k->IsScalar()) WrongType(*k, path, "a mapping of texts");
    if (v->IsNull()) {
      out[k->scalar] = "";
    } else if (v->IsScalar()) {
      out[k->scalar] = v->scalar;
    } else {
      WrongType(*v, path, "a mapping of texts");
    }
  }
  return out;
}

// Named objects of one kind (routers, services, ...) in ascending order of their names; each
// must be a mapping (null counts as an empty one).
std::map<std::string, std::reference_wrapper<const Value>> Objects(const Value* section,
                                                                   std::string_view key,
                                                                   std::string_view path) {
  std::map<std::string, std::reference_wrapper<const Value>> out;
  if (section == nullptr) return out;
  const Value* m = Map(*section, key, path);
  if (m == nullptr) return out;
  for (const auto& [k, v] : m->members) {
    if (!k->IsScalar()) WrongType(*k, path, "a mapping by name");
    if (Present(v.get()) && !v->IsMap()) {
      WrongType(*v, fmt::format("{}.{}", path, k->scalar), "a mapping");
    }
    out.emplace(k->scalar, std::cref(*v));
  }
  return out;
}

// ---- the decoded file ------------------------------------------------------------------------

struct HTTPRouter {
  std::string rule, service;
  std::vector<std::string> entry_points, middlewares;
  bool tls = false;
};

struct HTTPService {
  std::vector<std::string> urls;
  std::optional<bool> pass_host_header;
  std::string servers_transport;
  std::string health_path, health_interval;
  bool sticky = false;
};

struct Headers {
  std::map<std::string, std::string> request, response;
  std::string frame_options, referrer_policy;
  bool nosniff = false, xss_filter = false;
  std::int64_t sts_seconds = 0;
  bool sts_include_subdomains = false;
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
  std::string replacement;            // redirectRegex
  bool permanent = false;             // redirectRegex
  std::vector<std::string> list;      // sourceRange, users, prefixes, authResponseHeaders
  std::int64_t number = 0;            // average, amount, maxRequestBodyBytes, attempts
  std::string text;                   // forwardAuth address, addPrefix prefix
  bool trust_forward_header = false;  // forwardAuth
  Headers headers;
  // kNone: the kind as the file names it ("digestAuth", "plugin"), when it names one.
  std::string other;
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
  // Entry point addresses, when the file carries them (a static section pasted beside the
  // dynamic one): ":5432", "0.0.0.0:53/udp".
  std::map<std::string, std::string> entry_point_addresses;
};

std::string P(std::string_view a, std::string_view b) { return fmt::format("{}.{}", a, b); }

std::vector<std::string> Addresses(const Value& service, const std::string& path) {
  std::vector<std::string> out;
  const Value* lb = Map(service, "loadBalancer", P(path, "loadBalancer"));
  if (lb == nullptr) return out;
  const Value* servers = Member(*lb, "servers");
  if (!Present(servers)) return out;
  if (!servers->IsSeq()) WrongType(*servers, P(path, "loadBalancer.servers"), "a list");
  for (const auto& s : servers->items) {
    if (Present(s.get()) && !s->IsMap())
      WrongType(*s, P(path, "loadBalancer.servers"), "a list of mappings");
    out.push_back(Text(*s, "address", P(path, "loadBalancer.servers.address")));
  }
  return out;
}

Middleware DecodeMiddleware(const Value& m, const std::string& path) {
  Middleware mw;
  // Every member the model knows is decoded (so a wrong type anywhere fails the file); the first
  // kind present decides what the middleware is.
  auto kind = [&](Kind k) {
    if (mw.kind == Kind::kNone) mw.kind = k;
    return mw.kind == k;
  };
  if (auto s = Map(m, "redirectRegex", P(path, "redirectRegex"))) {
    (void)Text(*s, "regex", P(path, "redirectRegex.regex"));
    std::string replacement = Text(*s, "replacement", P(path, "redirectRegex.replacement"));
    bool permanent = Bool(*s, "permanent", P(path, "redirectRegex.permanent")).value_or(false);
    if (kind(Kind::kRedirectRegex)) {
      mw.replacement = replacement;
      mw.permanent = permanent;
    }
  }
  if (auto s = Map(m, "redirectScheme", P(path, "redirectScheme"))) {
    std::string scheme = Text(*s, "scheme", P(path, "redirectScheme.scheme"));
    (void)Bool(*s, "permanent", P(path, "redirectScheme.permanent"));
    if (kind(Kind::kRedirectScheme)) mw.scheme = scheme;
  }
  if (auto s = Map(m, "ipAllowList", P(path, "ipAllowList"))) {
    auto ranges = Texts(*s, "sourceRange", P(path, "ipAllowList.sourceRange"));
    if (kind(Kind::kIPAllowList)) mw.list = ranges;
  }
  if (auto s = Map(m, "rateLimit", P(path, "rateLimit"))) {
    std::int64_t average = Int(*s, "average", P(path, "rateLimit.average"));
    (void)Int(*s, "burst", P(path, "rateLimit.burst"));
    if (kind(Kind::kRateLimit)) mw.number = average;
  }
  if (auto s = Map(m, "inFlightReq", P(path, "inFlightReq"))) {
    std::int64_t amount = Int(*s, "amount", P(path, "inFlightReq.amount"));
    if (kind(Kind::kInFlightReq)) mw.number = amount;
  }
  if (auto s = Map(m, "basicAuth", P(path, "basicAuth"))) {
    auto users = Texts(*s, "users", P(path, "basicAuth.users"));
    if (kind(Kind::kBasicAuth)) mw.list = users;
  }
  if (auto s = Map(m, "buffering", P(path, "buffering"))) {
    std::int64_t max = Int(*s, "maxRequestBodyBytes", P(path, "buffering.maxRequestBodyBytes"));
    if (kind(Kind::kBuffering)) mw.number = max;
  }
  if (auto s = Map(m, "forwardAuth", P(path, "forwardAuth"))) {
    std::string address = Text(*s, "address", P(path, "forwardAuth.address"));
    bool trust =
        Bool(*s, "trustForwardHeader", P(path, "forwardAuth.trustForwardHeader")).value_or(false);
    auto names = Texts(*s, "authResponseHeaders", P(path, "forwardAuth.authResponseHeaders"));
    (void)Int(*s, "maxResponseBodySize", P(path, "forwardAuth.maxResponseBodySize"));
    if (kind(Kind::kForwardAuth)) {
      mw.text = address;
      mw.trust_forward_header = trust;
      mw.list = names;
    }
  }
  if (auto s = Map(m, "headers", P(path, "headers"))) {
    Headers h;
    h.request = TextMap(*s, "customRequestHeaders", P(path, "headers.customRequestHeaders"));
    h.response = TextMap(*s, "customResponseHeaders", P(path, "headers.customResponseHeaders"));
    h.frame_options =
        Text(*s, "customFrameOptionsValue", P(path, "headers.customFrameOptionsValue"));
    h.referrer_policy = Text(*s, "referrerPolicy", P(path, "headers.referrerPolicy"));
    h.nosniff =
        Bool(*s, "contentTypeNosniff", P(path, "headers.contentTypeNosniff")).value_or(false);
    h.xss_filter =
        Bool(*s, "browserXssFilter", P(path, "headers.browserXssFilter")).value_or(false);
    h.sts_seconds = Int(*s, "stsSeconds", P(path, "headers.stsSeconds"));
    h.sts_include_subdomains =
        Bool(*s, "stsIncludeSubdomains", P(path, "headers.stsIncludeSubdomains")).value_or(false);
    if (kind(Kind::kHeaders)) mw.headers = std::move(h);
  }
  if (auto s = Map(m, "stripPrefix", P(path, "stripPrefix"))) {
    auto prefixes = Texts(*s, "prefixes", P(path, "stripPrefix.prefixes"));
    if (kind(Kind::kStripPrefix)) mw.list = prefixes;
  }
  if (auto s = Map(m, "addPrefix", P(path, "addPrefix"))) {
    std::string prefix = Text(*s, "prefix", P(path, "addPrefix.prefix"));
    if (kind(Kind::kAddPrefix)) mw.text = prefix;
  }
  if (Map(m, "compress", P(path, "compress"))) kind(Kind::kCompress);
  if (auto s = Map(m, "retry", P(path, "retry"))) {
    std::int64_t attempts = Int(*s, "attempts", P(path, "retry.attempts"));
    if (kind(Kind::kRetry)) mw.number = attempts;
  }
  if (auto s = Map(m, "chain", P(path, "chain"))) {
    auto names = Texts(*s, "middlewares", P(path, "chain.middlewares"));
    if (kind(Kind::kChain)) mw.list = names;
  }
  if (mw.kind == Kind::kNone && m.IsMap() && !m.members.empty() && m.members[0].first->IsScalar()) {
    mw.other = m.members[0].first->scalar;
  }
  return mw;
}

HTTPService DecodeHTTPService(const Value& s, const std::string& path) {
  HTTPService service;
  if (auto lb = Map(s, "loadBalancer", P(path, "loadBalancer"))) {
    std::string lbp = P(path, "loadBalancer");
    const Value* servers = Member(*lb, "servers");
    if (Present(servers)) {
      if (!servers->IsSeq()) WrongType(*servers, P(lbp, "servers"), "a list");
      for (const auto& one : servers->items) {
        if (Present(one.get()) && !one->IsMap()) {
          WrongType(*one, P(lbp, "servers"), "a list of mappings");
        }
        service.urls.push_back(Text(*one, "url", P(lbp, "servers.url")));
      }
    }
    service.pass_host_header = Bool(*lb, "passHostHeader", P(lbp, "passHostHeader"));
    service.servers_transport = Text(*lb, "serversTransport", P(lbp, "serversTransport"));
    if (auto hc = Map(*lb, "healthCheck", P(lbp, "healthCheck"))) {
      service.health_path = Text(*hc, "path", P(lbp, "healthCheck.path"));
      service.health_interval = Text(*hc, "interval", P(lbp, "healthCheck.interval"));
      (void)Text(*hc, "timeout", P(lbp, "healthCheck.timeout"));
    }
    if (auto sticky = Map(*lb, "sticky", P(lbp, "sticky"))) {
      service.sticky = true;
      if (auto cookie = Map(*sticky, "cookie", P(lbp, "sticky.cookie"))) {
        (void)Text(*cookie, "name", P(lbp, "sticky.cookie.name"));
        (void)Bool(*cookie, "secure", P(lbp, "sticky.cookie.secure"));
        (void)Bool(*cookie, "httpOnly", P(lbp, "sticky.cookie.httpOnly"));
      }
    }
  }
  return service;
}

Dynamic Decode(const Value& root) {
  Dynamic d;
  if (root.IsNull()) return d;
  if (!root.IsMap()) WrongType(root, "the document", "a mapping");

  auto http = Map(root, "http", "http");
  for (const auto& [name, r] : Objects(http, "routers", "http.routers")) {
    std::string path = P("http.routers", name);
    HTTPRouter router{.rule = Text(r, "rule", P(path, "rule")),
                      .service = Text(r, "service", P(path, "service")),
                      .entry_points = Texts(r, "entryPoints", P(path, "entryPoints")),
                      .middlewares = Texts(r, "middlewares", P(path, "middlewares"))};
    (void)Int(r, "priority", P(path, "priority"));
    if (auto tls = Map(r, "tls", P(path, "tls"))) {
      router.tls = true;
      (void)Text(*tls, "certResolver", P(path, "tls.certResolver"));
    }
    d.http_routers.emplace(name, std::move(router));
  }
  for (const auto& [name, s] : Objects(http, "services", "http.services")) {
    d.http_services.emplace(name, DecodeHTTPService(s, P("http.services", name)));
  }
  for (const auto& [name, m] : Objects(http, "middlewares", "http.middlewares")) {
    d.middlewares.emplace(name, DecodeMiddleware(m, P("http.middlewares", name)));
  }
  for (const auto& [name, t] : Objects(http, "serversTransports", "http.serversTransports")) {
    std::string path = P("http.serversTransports", name);
    Transport transport{
        .insecure_skip_verify =
            Bool(t, "insecureSkipVerify", P(path, "insecureSkipVerify")).value_or(false),
        .server_name = Text(t, "serverName", P(path, "serverName"))};
    if (auto ft = Map(t, "forwardingTimeouts", P(path, "forwardingTimeouts"))) {
      transport.has_forwarding_timeouts = true;
      transport.response_header_timeout =
          Text(*ft, "responseHeaderTimeout", P(path, "forwardingTimeouts.responseHeaderTimeout"));
    }
    d.transports.emplace(name, std::move(transport));
  }

  auto tcp = Map(root, "tcp", "tcp");
  d.has_tcp = tcp != nullptr;
  for (const auto& [name, r] : Objects(tcp, "routers", "tcp.routers")) {
    std::string path = P("tcp.routers", name);
    TCPRouter router{.rule = Text(r, "rule", P(path, "rule")),
                     .service = Text(r, "service", P(path, "service")),
                     .entry_points = Texts(r, "entryPoints", P(path, "entryPoints")),
                     .middlewares = Texts(r, "middlewares", P(path, "middlewares"))};
    (void)Int(r, "priority", P(path, "priority"));
    if (auto tls = Map(r, "tls", P(path, "tls"))) {
      router.tls = true;
      router.passthrough = Bool(*tls, "passthrough", P(path, "tls.passthrough")).value_or(false);
      (void)Text(*tls, "certResolver", P(path, "tls.certResolver"));
    }
    d.tcp_routers.emplace(name, std::move(router));
  }
  for (const auto& [name, s] : Objects(tcp, "services", "tcp.services")) {
    d.tcp_services.emplace(name, Addresses(s, P("tcp.services", name)));
  }

  auto udp = Map(root, "udp", "udp");
  for (const auto& [name, r] : Objects(udp, "routers", "udp.routers")) {
    std::string path = P("udp.routers", name);
    d.udp_routers.emplace(
        name, UDPRouter{.service = Text(r, "service", P(path, "service")),
                        .entry_points = Texts(r, "entryPoints", P(path, "entryPoints"))});
  }
  for (const auto& [name, s] : Objects(udp, "services", "udp.services")) {
    d.udp_services.emplace(name, Addresses(s, P("udp.services", name)));
  }
  for (const auto& [name, ep] : Objects(&root, "entryPoints", "entryPoints")) {
    d.entry_point_addresses.emplace(name,
                                    Text(ep, "address", P(P("entryPoints", name), "address")));
  }
  return d;
}

// ---- turning routers into routes -------------------------------------------------------------

Route HTTPTemplate() { return Route{.Mode = std::string(kModeHTTP), .Enabled = true}; }
Route PassthroughTemplate() {
  return Route{.Mode = std::string(kModePassthrough),
               .TargetScheme = "http",
               .TargetPort = 80,
               .Enabled = true};
}
Route StreamTemplate(std::string_view protocol) {
  return Route{.Mode = std::string(kModeStream),
               .TargetScheme = std::string(protocol),
               .Protocol = std::string(protocol),
               .Enabled = true};
}

std::string Q(std::string_view s) { return strings::Quoted(s); }

// The port of an entry point address (":5432", "0.0.0.0:53/udp", "[::]:8443/tcp") when it
// listens for `protocol` (tcp when the address names none); 0 otherwise.
std::int64_t AddressPort(std::string_view address, std::string_view protocol) {
  std::string_view listens = "tcp";
  if (auto slash = address.rfind('/'); slash != std::string_view::npos) {
    listens = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  auto colon = address.rfind(':');
  std::int64_t n = 0;
  if (Lower(listens) != protocol || colon == std::string_view::npos ||
      !ParseWhole(address.substr(colon + 1), n) || n < 1 || n > 65535) {
    return 0;
  }
  return n;
}

// The listen port of a stream from the router's entry points (the last matching one wins):
// this system's own names carry it ("kd-tcp-5432"); with `addresses`, any other entry point
// gives the port of its address when the file declares one.
std::int64_t StreamPort(const std::vector<std::string>& entry_points, std::string_view protocol,
                        const std::map<std::string, std::string>* addresses = nullptr) {
  std::int64_t port = 0;
  for (const auto& ep : entry_points) {
    std::smatch m;
    if (std::regex_match(ep, m, StreamEntryPoint())) {
      std::int64_t n = 0;
      if (m[1].str() == protocol && ParseWhole(m[2].str(), n)) port = n;
    } else if (addresses != nullptr) {
      if (auto it = addresses->find(ep); it != addresses->end()) {
        if (std::int64_t n = AddressPort(it->second, protocol); n > 0) port = n;
      }
    }
  }
  return port;
}

std::string WithoutSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

void ApplyHeaders(Route& r, const Headers& h) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : h.request) {
    if (Lower(name) == "host") {
      r.HostHeaderMode = "custom";
      r.HostHeaderValue = value;
    } else {
      lines.push_back(name + ": " + value);
    }
  }
  r.RequestHeaders = strings::Join(lines, "\n");
  lines.clear();
  for (const auto& [name, value] : h.response) lines.push_back(name + ": " + value);
  r.ResponseHeaders = strings::Join(lines, "\n");
  if (!h.frame_options.empty() || !h.referrer_policy.empty() || h.nosniff || h.xss_filter) {
    r.SecurityHeaders = true;
  }
  if (h.sts_seconds > 0) {
    r.HSTS = true;
    r.HSTSIncludeSubdomains = h.sts_include_subdomains;
  }
}

// Carries a middleware that protects nothing into the route's own setting for it.
void ApplySetting(Route& r, const Middleware& m) {
  switch (m.kind) {
    case Kind::kRedirectRegex:
      r.Mode = std::string(kModeRedirect);
      r.RedirectPermanent = m.permanent;
      r.RedirectURL = m.replacement;
      if (r.RedirectURL.ends_with("${1}")) {
        r.RedirectURL.resize(r.RedirectURL.size() - 4);
        r.RedirectPreservePath = true;
      }
      break;
    case Kind::kRedirectScheme:
      r.TLS = true;
      break;
    case Kind::kRateLimit:
      r.RateLimitRPS = m.number;
      break;
    case Kind::kInFlightReq:
      r.MaxConnsPerIP = m.number;
      break;
    case Kind::kBuffering:
      r.MaxBodyBytes = m.number;
      break;
    case Kind::kHeaders:
      ApplyHeaders(r, m.headers);
      break;
    case Kind::kStripPrefix:
      r.StripPrefix = true;
      if (r.PathPrefix.empty()) r.PathPrefix = strings::Join(m.list, ",");
      break;
    case Kind::kAddPrefix:
      r.AddPrefix = m.text;
      break;
    case Kind::kCompress:
      r.Compress = true;
      break;
    case Kind::kRetry:
      r.RetryAttempts = m.number;
      break;
    default:  // the protective kinds, which ApplyMiddleware weighs itself
      break;
  }
}

class Reader {
 public:
  explicit Reader(const Dynamic& d) : d_(d) {}

  DynamicRoutes Run() {
    ReadHTTP();
    ReadTCP();
    ReadUDP();
    std::ranges::stable_sort(out_.Routes, [](const Route& a, const Route& b) {
      if (a.Domain != b.Domain) return a.Domain < b.Domain;
      return a.PathPrefix < b.PathPrefix;
    });
    return std::move(out_);
  }

 private:
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    out_.Warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  const Middleware* FindMiddleware(std::string_view ref) const {
    auto it = d_.middlewares.find(StripProvider(ref));
    return it == d_.middlewares.end() ? nullptr : &it->second;
  }

  bool IsRedirectRouter(const HTTPRouter& r) const {
    if (r.middlewares.size() != 1) return false;
    const Middleware* m = FindMiddleware(r.middlewares[0]);
    return m != nullptr && m->kind == Kind::kRedirectScheme && Lower(m->scheme) == "https";
  }

  // Whether an "-http" router is the port-80 half of a passthrough pair read with the TCP ones.
  bool IsPassthroughHalf(const std::string& name) const {
    if (!d_.has_tcp || !name.ends_with("-http")) return false;
    auto it = d_.tcp_routers.find(WithoutSuffix(name, "-http") + "-tls");
    return it != d_.tcp_routers.end() && it->second.tls && it->second.passthrough;
  }

  void ReadHTTP() {
    // The index of the route each rule text produced, for joining a plain and a secure router.
    std::map<std::string, std::size_t> by_rule;
    // Routes whose joined router brought protection they cannot carry.
    std::set<std::size_t> dropped;
    for (const auto& [name, router] : d_.http_routers) {
      if (IsRedirectRouter(router) ||
          strings::Contains(router.rule, "/.well-known/acme-challenge/"))
        continue;
      if (IsPassthroughHalf(name)) continue;
      RuleHosts hosts = HostsFromRule(router.rule, false);
      for (const auto& u : hosts.Unsupported) {
        Warn("router {}: unsupported host matcher {} — skipped", name, u);
      }
      if (hosts.Hosts.empty()) {
        Warn("router {}: no Host() in rule {} — skipped", name, Q(router.rule));
        continue;
      }
      bool tls = router.tls ||
                 std::ranges::find(router.entry_points, "websecure") != router.entry_points.end();
      if (auto it = by_rule.find(router.rule); it != by_rule.end()) {
        Route& joined = out_.Routes[it->second];
        if (tls) joined.TLS = true;
        // The other router of the pair guards the same rule: its protection joins the route
        // (the stricter side for both), or the route cannot be imported at all.
        Protection seen{.allow_list = !joined.IPAllowList.empty(),
                        .basic_auth = !joined.BasicAuthUsers.empty(),
                        .forward_auth = !joined.ForwardAuthURL.empty(),
                        .only = true};
        for (const auto& ref : router.middlewares) {
          std::vector<std::string> chains;
          if (!ApplyMiddleware(joined, name, ref, ref, seen, chains)) {
            dropped.insert(it->second);
            break;
          }
        }
        continue;
      }
      Route r = HTTPTemplate();
      r.RouteID = RouteIDFromName(name);
      if (r.RouteID.empty()) r.Name = name.starts_with("kd-") ? name.substr(3) : name;
      r.Domain = hosts.Hosts[0];
      r.Aliases = strings::Join(std::vector(hosts.Hosts.begin() + 1, hosts.Hosts.end()), ",");
      r.TLS = tls;
      r.PathPrefix = strings::Join(PathPrefixesFromRule(router.rule), ",");
      ApplyMethods(r, router.rule);
      // A router whose protection the route cannot carry is left out: imported without it, a
      // private service would be open to everyone.
      Protection seen;
      bool carried = true;
      for (const auto& ref : router.middlewares) {
        std::vector<std::string> chains;
        if (!ApplyMiddleware(r, name, ref, ref, seen, chains)) {
          carried = false;
          break;
        }
      }
      if (!carried || !Finish(r, name, router)) continue;
      by_rule[router.rule] = out_.Routes.size();
      out_.Routes.push_back(std::move(r));
    }
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
      out_.Routes.erase(out_.Routes.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }

  static void ApplyMethods(Route& r, const std::string& rule) {
    bool any = false, all_read = true;
    for (std::sregex_iterator it(rule.begin(), rule.end(), MethodMatcher()), end; it != end; ++it) {
      any = true;
      std::string m = strings::ToLower((*it)[1].str());
      if (m != "get" && m != "head" && m != "options") all_read = false;
    }
    if (any) r.ReadOnly = all_read;
  }

  // The protective settings a router has collected so far. Traefik runs every middleware, so two
  // allow lists (or two sign-ins) must both pass; the route holds one of each, so a second one
  // that differs cannot be carried.
  struct Protection {
    bool allow_list = false, basic_auth = false, forward_auth = false;
    // Only the protection is taken (the second router of a joined pair): the rest of the route
    // stays as the first router made it, and nothing is warned about twice.
    bool only = false;
  };

  // Middlewares that change how a request is served but never who may make it: dropped with a
  // warning. Any other kind the route model does not know may be what guards the route.
  static bool Harmless(std::string_view kind) {
    static constexpr std::string_view kKinds[] = {
        "circuitBreaker", "contentType",      "errors",           "grpcWeb",
        "replacePath",    "replacePathRegex", "stripPrefixRegex", "passTLSClientCert"};
    return kind.empty() || std::ranges::find(kKinds, kind) != std::end(kKinds);
  }

  // Applies one middleware reference (`shown` names it in warnings, with the chain it sits in;
  // `chains` are the chains being applied around it); false when the router must not be
  // imported, with the reason already warned.
  bool ApplyMiddleware(Route& r, const std::string& router, const std::string& ref,
                       const std::string& shown, Protection& seen,
                       std::vector<std::string>& chains) {
    const Middleware* m = FindMiddleware(ref);
    if (m == nullptr) {
      Warn(
          "router {}: middleware {} not defined in this file, and it may be what protects the "
          "route — skipped",
          router, shown);
      return false;
    }
    // Carries one protective setting; a second, different one cannot be.
    auto protect = [&](bool& already, std::string& field, std::string value,
                       std::string_view what) {
      if (already && field != value) {
        Warn(
            "router {}: middleware {} adds a second {}, which the route cannot hold beside the "
            "first — skipped",
            router, shown, what);
        return false;
      }
      already = true;
      field = std::move(value);
      return true;
    };
    const bool protective = m->kind == Kind::kIPAllowList || m->kind == Kind::kBasicAuth ||
                            m->kind == Kind::kForwardAuth || m->kind == Kind::kChain ||
                            (m->kind == Kind::kNone && !Harmless(m->other));
    if (seen.only && !protective) return true;
    switch (m->kind) {
      case Kind::kIPAllowList:
        return protect(seen.allow_list, r.IPAllowList, strings::Join(m->list, ","), "allow list");
      case Kind::kBasicAuth:
        return protect(seen.basic_auth, r.BasicAuthUsers, strings::Join(m->list, "\n"),
                       "basic auth");
      case Kind::kForwardAuth: {
        if (!protect(seen.forward_auth, r.ForwardAuthURL, m->text, "forward auth")) return false;
        r.ForwardAuthResponseHeaders = strings::Join(m->list, ",");
        r.ForwardAuthTrustForwardHeader = m->trust_forward_header;
        break;
      }
      case Kind::kChain: {
        // A chain that names itself, directly or further down, has no end: Traefik refuses it.
        const std::string self = StripProvider(ref);
        if (std::ranges::find(chains, self) != chains.end()) {
          Warn("router {}: middleware {} is a chain that contains itself — skipped", router, shown);
          return false;
        }
        chains.push_back(self);
        for (const std::string& inner : m->list) {
          std::string inner_shown = fmt::format("{} (in chain {})", inner, ref);
          if (!ApplyMiddleware(r, router, inner, inner_shown, seen, chains)) return false;
        }
        chains.pop_back();
        break;
      }
      case Kind::kNone:
        if (!Harmless(m->other)) {
          Warn(
              "router {}: middleware {} ({}) may protect the route and has no equivalent in the "
              "route model — skipped",
              router, shown, m->other);
          return false;
        }
        Warn("router {}: middleware {} has no equivalent in the route model — dropped", router,
             shown);
        break;
      default:
        ApplySetting(r, *m);
        break;
    }
    return true;
  }

  // The route's target from its service; false when nothing is produced.
  bool Finish(Route& r, const std::string& name, const HTTPRouter& router) {
    if (r.IsRedirect()) {
      if (r.RedirectURL.empty()) {
        Warn("router {}: redirect without a replacement URL — skipped", name);
        return false;
      }
      r.TargetScheme = "http";
      r.TargetHost = "redirect";
      r.TargetPort = 80;
      return true;
    }
    auto it = d_.http_services.find(StripProvider(router.service));
    if (it == d_.http_services.end()) {
      if (router.service == "noop@internal") {
        Warn("router {}: noop service without a redirect — skipped", name);
      } else {
        Warn("router {}: service {} not defined in this file — skipped", name, router.service);
      }
      return false;
    }
    const HTTPService& svc = it->second;
    if (svc.urls.empty()) {
      Warn("router {}: service {} has no servers — skipped", name, it->first);
      return false;
    }
    auto first = ParseServerURL(svc.urls[0]);
    if (!first) {
      Warn("router {}: server url {} not understood — skipped", name, Q(svc.urls[0]));
      return false;
    }
    r.TargetScheme = first->Scheme;
    r.TargetHost = first->Host;
    r.TargetPort = first->Port;
    std::vector<std::string> extra;
    for (std::size_t i = 1; i < svc.urls.size(); i++) {
      auto u = ParseServerURL(svc.urls[i]);
      if (!u) {
        Warn("router {}: extra server {} not understood — dropped", name, Q(svc.urls[i]));
      } else if (u->Scheme != first->Scheme) {
        Warn("router {}: extra server {} uses another scheme — dropped", name, Q(svc.urls[i]));
      } else {
        // An IPv6 host keeps its brackets: "fd00::7:8443" would name another address.
        extra.push_back(fmt::format("{}:{}", HostForAddress(u->Host), u->Port));
      }
    }
    r.ExtraTargets = strings::Join(extra, "\n");
    if (svc.pass_host_header == false) r.HostHeaderMode = "upstream";
    if (!svc.health_path.empty()) {
      r.HealthCheckPath = svc.health_path;
      r.HealthCheckIntervalSeconds = ParseSeconds(svc.health_interval);
    }
    r.Sticky = svc.sticky;
    if (!svc.servers_transport.empty()) {
      auto t = d_.transports.find(StripProvider(svc.servers_transport));
      if (t == d_.transports.end()) {
        Warn("router {}: serversTransport {} not defined in this file — ignored", name,
             svc.servers_transport);
      } else {
        if (r.TargetScheme == "https") {
          r.TargetInsecureSkipVerify = t->second.insecure_skip_verify;
          r.TargetServerName = t->second.server_name;
        }
        if (t->second.has_forwarding_timeouts) {
          r.UpstreamTimeoutSeconds = ParseSeconds(t->second.response_header_timeout);
        }
      }
    }
    return true;
  }

  // The first upstream of a TCP or UDP service; warns and answers nullopt when there is none.
  std::optional<std::pair<HostPort, std::vector<std::string>>> Upstream(
      const std::map<std::string, std::vector<std::string>>& services, std::string_view kind,
      const std::string& name, const std::string& service) {
    auto it = services.find(StripProvider(service));
    if (it == services.end() || it->second.empty()) {
      Warn("{} router {}: service {} has no servers — skipped", kind, name, service);
      return std::nullopt;
    }
    auto first = SplitHostPort(it->second[0]);
    if (!first) {
      Warn("{} router {}: address {} not understood — skipped", kind, name, Q(it->second[0]));
      return std::nullopt;
    }
    return std::pair{*first, std::vector(it->second.begin() + 1, it->second.end())};
  }

  void ReadTCP() {
    for (const auto& [name, router] : d_.tcp_routers) {
      if (!router.middlewares.empty()) {
        // TCP middlewares (an allow list, a connection cap) have no place on a stream or a
        // passthrough route; imported without them, the service would be open to everyone.
        Warn("tcp router {}: middlewares {} have no equivalent for tcp routes — skipped", name,
             strings::Join(router.middlewares, ", "));
        continue;
      }
      auto up = Upstream(d_.tcp_services, "tcp", name, router.service);
      if (!up) continue;
      auto& [first, rest] = *up;
      std::int64_t port = StreamPort(router.entry_points, "tcp");
      if (port > 0 || (!router.tls && strings::Contains(router.rule, "HostSNI(`*`)"))) {
        // A catch-all on an entry point of its own listens where that entry point does.
        if (port == 0) port = StreamPort(router.entry_points, "tcp", &d_.entry_point_addresses);
        if (port == 0) {
          Warn(
              "tcp router {}: catch-all on a non keldra entrypoint — set its public port after "
              "import",
              name);
        }
        out_.Routes.push_back(Stream("tcp", name, port, first, rest));
        continue;
      }
      if (!router.tls || !router.passthrough) {
        Warn("tcp router {}: TLS-terminating tcp routers have no equivalent — skipped", name);
        continue;
      }
      RuleHosts hosts = HostsFromRule(router.rule, true);
      for (const auto& u : hosts.Unsupported) {
        Warn("tcp router {}: unsupported SNI matcher {} — skipped", name, u);
      }
      if (hosts.Hosts.empty()) {
        Warn("tcp router {}: no HostSNI() in rule {} — skipped", name, Q(router.rule));
        continue;
      }
      Route r = PassthroughTemplate();
      r.RouteID = RouteIDFromName(name);
      if (r.RouteID.empty()) r.Name = WithoutSuffix(name, "-tls");
      r.Domain = hosts.Hosts[0];
      r.Aliases = strings::Join(std::vector(hosts.Hosts.begin() + 1, hosts.Hosts.end()), ",");
      r.TargetHost = first.Host;
      r.TargetHTTPSPort = first.Port;
      // The plain-HTTP half names the port the target answers HTTP on.
      if (auto h = d_.http_routers.find(WithoutSuffix(name, "-tls") + "-http");
          h != d_.http_routers.end()) {
        auto svc = d_.http_services.find(StripProvider(h->second.service));
        if (svc != d_.http_services.end() && !svc->second.urls.empty()) {
          if (auto u = ParseServerURL(svc->second.urls[0])) r.TargetPort = u->Port;
        }
      }
      out_.Routes.push_back(std::move(r));
    }
  }

  void ReadUDP() {
    for (const auto& [name, router] : d_.udp_routers) {
      auto up = Upstream(d_.udp_services, "udp", name, router.service);
      if (!up) continue;
      std::int64_t port = StreamPort(router.entry_points, "udp", &d_.entry_point_addresses);
      if (port == 0) {
        Warn("udp router {}: not on a keldra entrypoint — set its public port after import", name);
      }
      out_.Routes.push_back(Stream("udp", name, port, up->first, up->second));
    }
  }

  static Route Stream(std::string_view protocol, const std::string& name, std::int64_t port,
                      const HostPort& first, const std::vector<std::string>& rest) {
    Route r = StreamTemplate(protocol);
    r.RouteID = RouteIDFromName(name);
    if (r.RouteID.empty()) r.Name = name;
    r.ListenPort = port;
    r.TargetHost = first.Host;
    r.TargetPort = first.Port;
    r.ExtraTargets = strings::Join(rest, "\n");
    return r;
  }

  const Dynamic& d_;
  DynamicRoutes out_;
};

}  // namespace

std::string StripProvider(std::string_view name) {
  auto at = name.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(name);
  return std::string(name.substr(0, at));
}

std::string RouteIDFromName(std::string_view name) {
  if (!name.starts_with("kd-")) return {};
  std::string_view rest = name.substr(3);
  if (auto dash = rest.find('-'); dash != std::string_view::npos && dash != 0) {
    rest = rest.substr(0, dash);
  }
  if (rest.size() != 12) return {};
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(rest);
}

RuleHosts HostsFromRule(std::string_view rule_view, bool sni) {
  RuleHosts out;
  std::string rule(rule_view);
  auto add = [](std::vector<std::string>& list, std::string v) {
    if (std::ranges::find(list, v) == list.end()) list.push_back(std::move(v));
  };
  for (std::sregex_iterator it(rule.begin(), rule.end(), HostMatcher()), end; it != end; ++it) {
    const std::smatch& m = *it;
    std::string_view before = strings::TrimRight(std::string_view(rule).substr(0, m.position(0)));
    if (before.ends_with('!')) continue;
    std::string kind = Lower(m[1].str());
    if (kind.starts_with("hostsni") != sni) continue;
    bool regexp = kind.ends_with("regexp");
    std::string args = m[2].str();
    for (std::sregex_iterator a(args.begin(), args.end(), QuotedArgument()); a != end; ++a) {
      std::string arg = (*a)[1].str();
      if (!regexp) {
        std::string host = Lower(strings::Trim(arg));
        if (!host.empty()) add(out.Hosts, std::move(host));
        continue;
      }
      std::smatch one;
      if (std::regex_match(arg, one, OneLabelPattern())) {
        std::string domain = one[1].str();
        std::string plain;
        for (std::size_t i = 0; i < domain.size(); i++) {
          if (domain[i] == '\\' && i + 1 < domain.size() && domain[i + 1] == '.') {
            plain += '.';
            i++;
          } else {
            plain += domain[i];
          }
        }
        add(out.Hosts, Lower(strings::Trim("*." + plain)));
      } else {
        out.Unsupported.push_back(m[0].str());
      }
    }
  }
  return out;
}

std::vector<std::string> PathPrefixesFromRule(std::string_view rule_view) {
  std::vector<std::string> out;
  std::string rule(rule_view);
  for (const std::regex* re : {&PathPrefixMatcher(), &PathMatcher()}) {
    for (std::sregex_iterator it(rule.begin(), rule.end(), *re), end; it != end; ++it) {
      out.push_back((*it)[1].str());
    }
  }
  return out;
}

std::optional<ServerURL> ParseServerURL(std::string_view text) {
  std::string_view s = strings::Trim(text);
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ServerURL u{.Scheme = Lower(s.substr(0, sep))};
  if (u.Scheme != "http" && u.Scheme != "https" && u.Scheme != "h2c") return std::nullopt;
  std::string_view authority = s.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.Host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    u.Host = std::string(authority);
  }
  if (u.Host.empty()) return std::nullopt;
  std::int64_t n = 0;
  if (ParseWhole(port, n) && n > 0) {
    u.Port = n;
  } else {
    u.Port = u.Scheme == "https" ? 443 : 80;
  }
  return u;
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  HostPort hp;
  if (!ParseWhole(text.substr(colon + 1), hp.Port) || hp.Port <= 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  hp.Host = std::string(host);
  return hp;
}

std::int64_t ParseSeconds(std::string_view text) {
  std::string_view s = strings::Trim(text);
  std::int64_t n = 0;
  if (s.empty() || s.ends_with("ms")) return 0;
  if (ParseWhole(s, n)) return n;
  char unit = s.back();
  if (!ParseWhole(s.substr(0, s.size() - 1), n)) return 0;
  switch (unit) {
    case 's':
      return n;
    case 'm':
      return n * 60;
    case 'h':
      return n * 3600;
    default:
      return 0;
  }
}

Result<DynamicRoutes> ParseDynamic(std::string_view data) {
  auto fail = [](std::string_view why) { return Failf("not a Traefik dynamic config: {}", why); };
  if (data.size() > kMaxDynamicBytes) {
    return fail(fmt::format("document over {} bytes", kMaxDynamicBytes));
  }
  auto root = yaml::Load(data, kLimits);
  if (!root) return fail(root.error().Message());
  return DecodeDynamic(**root);
}

Result<DynamicRoutes> DecodeDynamic(const yaml::Value& root) {
  Dynamic d;
  try {
    d = Decode(root);
  } catch (const DecodeError& e) {
    return Failf("not a Traefik dynamic config: {}", e.what());
  }
  if (d.http_routers.empty() && d.tcp_routers.empty() && d.udp_routers.empty()) {
    return Failf("no routers found (expected http/tcp/udp sections)");
  }
  return Reader(d).Run();
}

}  // namespace keldra::gateway::files
