#include "gateway/files/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "gateway/files/rule.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/yaml/load.h"

namespace keldra::gateway::files {

namespace {

// ---- the patterns of router rules ------------------------------------------------------------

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
  std::string tls_options;  // the name under tls.options, when the router names one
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
  // What the route model cannot carry of an otherwise known kind: basicAuth's usersFile and
  // headerField, ipAllowList's ipStrategy, forwardAuth's authResponseHeadersRegex, headers'
  // allowedHosts. Empty when there is none.
  std::string unsupported;
};

// The client-certificate demand of one set of TLS options: clientAuthType, or what Traefik
// takes when only CA files are named; empty when none is asked for.
struct TLSOptions {
  std::string client_auth;
};

struct EntryPoint {
  std::string address;  // ":443", "192.168.1.5:443", "0.0.0.0:53/udp"
  bool tls = false;     // http.tls: every router on it terminates TLS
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
  std::map<std::string, TLSOptions> tls_options;
  // Entry points, when the file carries them (a static section pasted beside the dynamic one).
  std::map<std::string, EntryPoint> entry_points;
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
    std::string regex = Text(*s, "regex", P(path, "redirectRegex.regex"));
    std::string replacement = Text(*s, "replacement", P(path, "redirectRegex.replacement"));
    bool permanent = Bool(*s, "permanent", P(path, "redirectRegex.permanent")).value_or(false);
    if (kind(Kind::kRedirectRegex)) {
      mw.regex = regex;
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
    bool strategy = Present(Member(*s, "ipStrategy"));
    if (kind(Kind::kIPAllowList)) {
      mw.list = ranges;
      if (strategy) {
        mw.unsupported =
            "judges the client by a forwarded header (ipStrategy), and a route judges the "
            "address the connection comes from";
      }
    }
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
    std::string file = Text(*s, "usersFile", P(path, "basicAuth.usersFile"));
    std::string field = Text(*s, "headerField", P(path, "basicAuth.headerField"));
    if (kind(Kind::kBasicAuth)) {
      mw.list = users;
      if (!file.empty()) {
        mw.unsupported =
            fmt::format("reads its users from the file {} (usersFile), which a route cannot",
                        strings::Quoted(file));
      } else if (!field.empty()) {
        mw.unsupported = fmt::format(
            "tells the service who signed in through the header {} (headerField), which a "
            "route cannot",
            field);
      }
    }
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
    std::string pattern =
        Text(*s, "authResponseHeadersRegex", P(path, "forwardAuth.authResponseHeadersRegex"));
    (void)Int(*s, "maxResponseBodySize", P(path, "forwardAuth.maxResponseBodySize"));
    if (kind(Kind::kForwardAuth)) {
      mw.text = address;
      mw.trust_forward_header = trust;
      mw.list = names;
      if (!pattern.empty()) {
        mw.unsupported =
            "passes the sign-in service's headers on by a pattern (authResponseHeadersRegex), "
            "which a route cannot";
      }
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
    auto allowed = Texts(*s, "allowedHosts", P(path, "headers.allowedHosts"));
    if (kind(Kind::kHeaders)) {
      mw.headers = std::move(h);
      if (!allowed.empty()) {
        mw.unsupported = "answers only the hosts it lists (allowedHosts), which a route cannot";
      }
    }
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
  if (m.IsMap()) {
    for (const auto& [k, v] : m.members) {
      if (k->IsScalar()) mw.kinds.push_back(k->scalar);
    }
  }
  if (mw.kind == Kind::kNone && !mw.kinds.empty()) mw.other = mw.kinds[0];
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
      router.tls_options = Text(*tls, "options", P(path, "tls.options"));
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
    std::string path = P("entryPoints", name);
    EntryPoint point{.address = Text(ep, "address", P(path, "address"))};
    if (auto h = Map(ep, "http", P(path, "http"))) point.tls = Present(Member(*h, "tls"));
    d.entry_points.emplace(name, std::move(point));
  }
  auto tls = Map(root, "tls", "tls");
  for (const auto& [name, o] : Objects(tls, "options", "tls.options")) {
    std::string path = P("tls.options", name);
    TLSOptions options;
    if (auto ca = Map(o, "clientAuth", P(path, "clientAuth"))) {
      options.client_auth = Text(*ca, "clientAuthType", P(path, "clientAuth.clientAuthType"));
      auto files = Texts(*ca, "caFiles", P(path, "clientAuth.caFiles"));
      if (options.client_auth.empty() && !files.empty()) {
        options.client_auth = "RequireAndVerifyClientCert";
      }
      if (options.client_auth == "NoClientCert") options.client_auth.clear();
    }
    d.tls_options.emplace(name, std::move(options));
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

// The name a reference gives an object of this file: its own name, or one "@file" qualifies.
// A reference to another provider ("authelia@docker") names an object this file does not hold,
// whatever the file calls its own: empty.
std::string InFile(std::string_view ref) {
  auto at = ref.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(ref);
  if (ref.substr(at + 1) != "file") return {};
  return std::string(ref.substr(0, at));
}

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
                        const std::map<std::string, EntryPoint>* addresses = nullptr) {
  std::int64_t port = 0;
  for (const auto& ep : entry_points) {
    std::smatch m;
    if (std::regex_match(ep, m, StreamEntryPoint())) {
      std::int64_t n = 0;
      if (m[1].str() == protocol && ParseWhole(m[2].str(), n)) port = n;
    } else if (addresses != nullptr) {
      if (auto it = addresses->find(ep); it != addresses->end()) {
        if (std::int64_t n = AddressPort(it->second.address, protocol); n > 0) port = n;
      }
    }
  }
  return port;
}

// Whether an entry point address listens on every address of its machine (":443",
// "0.0.0.0:443", "[::]:443/tcp"), as the gateway's own entry points do.
bool ListensEverywhere(std::string_view address) {
  address = address.substr(0, address.rfind('/'));
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = strings::Trim(address.substr(0, colon));
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::";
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
    KeepExclusionsServed();
    for (Found& f : found_) out_.Routes.push_back(std::move(f.route));
    std::ranges::stable_sort(out_.Routes, [](const Route& a, const Route& b) {
      if (a.Domain != b.Domain) return a.Domain < b.Domain;
      return a.PathPrefix < b.PathPrefix;
    });
    return std::move(out_);
  }

 private:
  // A route read from a router, with what its rule leaves to other routes.
  struct Found {
    Route route;
    std::string router;                 // "router app", as warnings name it
    std::vector<std::string> excluded;  // names its wildcards give way to
  };

  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    out_.Warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  // A router left out: listed with its reason, and warned about.
  void Skip(const std::string& router, std::string reason) {
    Warn("{}: {} — skipped", router, reason);
    out_.Skipped.push_back(SkippedRouter{.Router = router, .Reason = std::move(reason)});
  }

  void Add(Route r, std::string router, std::vector<std::string> excluded = {}) {
    found_.push_back(
        Found{.route = std::move(r), .router = std::move(router), .excluded = std::move(excluded)});
  }

  const Middleware* FindMiddleware(std::string_view ref) const {
    auto it = d_.middlewares.find(InFile(ref));
    return it == d_.middlewares.end() ? nullptr : &it->second;
  }

  bool IsRedirectRouter(const HTTPRouter& r) const {
    if (r.middlewares.size() != 1) return false;
    const Middleware* m = FindMiddleware(r.middlewares[0]);
    return m != nullptr && m->kind == Kind::kRedirectScheme && m->kinds.size() == 1 &&
           Lower(m->scheme) == "https";
  }

  // Whether an "-http" router is the port-80 half of a passthrough pair read with the TCP ones.
  bool IsPassthroughHalf(const std::string& name) const {
    if (!d_.has_tcp || !name.ends_with("-http")) return false;
    auto it = d_.tcp_routers.find(WithoutSuffix(name, "-http") + "-tls");
    return it != d_.tcp_routers.end() && it->second.tls && it->second.passthrough;
  }

  // Why the router is heard where the gateway does not publish its routes: on an entry point
  // the file binds to one address (a LAN or loopback listener), or, when the file does not say
  // where it listens, on any entry point but the gateway's own two. Empty when it is not.
  std::string ListenerRefusal(const std::vector<std::string>& entry_points,
                              bool named_only_when_declared) const {
    if (entry_points.empty() && !d_.entry_points.empty()) {
      // Heard on every entry point the file declares: public when one of them is.
      bool everywhere = std::ranges::any_of(
          d_.entry_points, [](const auto& ep) { return ListensEverywhere(ep.second.address); });
      if (!everywhere) {
        return "names no entry point, and every entry point the file declares listens on one "
               "address only";
      }
    }
    for (const std::string& ep : entry_points) {
      auto it = d_.entry_points.find(ep);
      if (it != d_.entry_points.end() && !it->second.address.empty()) {
        if (!ListensEverywhere(it->second.address)) {
          return fmt::format(
              "entry point {} listens on {} only, and the gateway publishes its routes on "
              "every address",
              ep, it->second.address);
        }
        continue;
      }
      if (!named_only_when_declared && ep != "web" && ep != "websecure") {
        return fmt::format("entry point {} is not one the gateway serves publicly (web, websecure)",
                           ep);
      }
    }
    return {};
  }

  bool TerminatesTLS(const HTTPRouter& router) const {
    if (router.tls) return true;
    for (const std::string& ep : router.entry_points) {
      if (ep == "websecure") return true;
      auto it = d_.entry_points.find(ep);
      if (it != d_.entry_points.end() && it->second.tls) return true;
    }
    return false;
  }

  // Why the router's TLS asks for more than a route can: a client certificate. Empty when it
  // does not.
  std::string TLSRefusal(const std::string& router, const HTTPRouter& r) {
    std::string name = r.tls_options.empty() ? "default" : InFile(r.tls_options);
    auto it = d_.tls_options.find(name);
    if (it == d_.tls_options.end()) {
      if (r.tls_options.empty() || name == "default") return {};
      return fmt::format(
          "tls options {} are not defined in this file, and they may require client "
          "certificates",
          r.tls_options);
    }
    if (!it->second.client_auth.empty()) {
      return fmt::format(
          "tls options {} require client certificates ({}), which a route cannot check", name,
          it->second.client_auth);
    }
    if (name != "default") {
      Warn("{}: tls options {} have no equivalent in the route model — dropped", router, name);
    }
    return {};
  }

  void ReadHTTP() {
    // The route each rule text produced, for joining a plain and a secure router.
    std::map<std::string, std::size_t> by_rule;
    // Routes whose joined router cannot be carried, with that router.
    std::map<std::size_t, std::string> dropped;
    for (const auto& [name, router] : d_.http_routers) {
      if (IsRedirectRouter(router) ||
          strings::Contains(router.rule, "/.well-known/acme-challenge/"))
        continue;
      if (IsPassthroughHalf(name)) continue;
      const std::string label = "router " + name;
      if (std::string why = ListenerRefusal(router.entry_points, false); !why.empty()) {
        Skip(label, std::move(why));
        continue;
      }
      const bool tls = TerminatesTLS(router);
      if (auto it = by_rule.find(router.rule); it != by_rule.end()) {
        // The other router of the pair serves the same rule: its protection joins the route
        // (the stricter side for both), or neither can be imported.
        Route& joined = found_[it->second].route;
        std::string why = tls ? TLSRefusal(label, router) : "";
        Protection seen{.allow_list = !joined.IPAllowList.empty(),
                        .basic_auth = !joined.BasicAuthUsers.empty(),
                        .forward_auth = !joined.ForwardAuthURL.empty(),
                        .only = true};
        for (const auto& ref : router.middlewares) {
          if (!why.empty()) break;
          std::vector<std::string> chains;
          why = ApplyMiddleware(joined, label, ref, ref, seen, chains);
        }
        if (!why.empty()) {
          Skip(label, std::move(why));
          dropped.emplace(it->second, name);
          continue;
        }
        if (tls) joined.TLS = true;
        continue;
      }
      RuleShape shape = JudgeRule(router.rule, false);
      if (!shape.Refusal.empty()) {
        Skip(label, std::move(shape.Refusal));
        continue;
      }
      if (std::string why = tls ? TLSRefusal(label, router) : ""; !why.empty()) {
        Skip(label, std::move(why));
        continue;
      }
      Route r = HTTPTemplate();
      r.RouteID = RouteIDFromName(name);
      if (r.RouteID.empty()) r.Name = name.starts_with("kd-") ? name.substr(3) : name;
      r.Domain = shape.Hosts[0];
      r.Aliases = strings::Join(std::vector(shape.Hosts.begin() + 1, shape.Hosts.end()), ",");
      r.TLS = tls;
      r.PathPrefix = strings::Join(shape.Prefixes, ",");
      r.ReadOnly = shape.ReadOnly;
      // A router whose protection the route cannot carry is left out: imported without it, a
      // private service would be open to everyone.
      Protection seen;
      std::string why;
      for (const auto& ref : router.middlewares) {
        std::vector<std::string> chains;
        why = ApplyMiddleware(r, label, ref, ref, seen, chains);
        if (!why.empty()) break;
      }
      if (why.empty()) why = Finish(r, label, router, seen);
      if (!why.empty()) {
        Skip(label, std::move(why));
        continue;
      }
      by_rule[router.rule] = found_.size();
      Add(std::move(r), label, std::move(shape.Excluded));
    }
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
      Skip(found_[it->first].router,
           fmt::format("router {} serves the same rule and cannot be imported", it->second));
      found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(it->first));
    }
  }

  // A wildcard that gave way to a name keeps doing so only while a route of its own serves
  // that name; otherwise the wildcard would take over what another router guarded.
  void KeepExclusionsServed() {
    for (bool again = true; again;) {
      again = false;
      for (std::size_t i = 0; i < found_.size(); i++) {
        for (const std::string& name : found_[i].excluded) {
          bool served = false;
          for (std::size_t j = 0; j < found_.size() && !served; j++) {
            if (j == i) continue;
            auto hosts = found_[j].route.Hostnames();
            served = std::ranges::find(hosts, name) != hosts.end();
          }
          if (served) continue;
          Skip(found_[i].router,
               fmt::format("its rule gives way to {}, which no imported route serves", name));
          found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(i));
          again = true;
          break;
        }
        if (again) break;
      }
    }
  }

  // The protective settings a router has collected so far. Traefik runs every middleware, so two
  // allow lists (or two sign-ins) must both pass; the route holds one of each, so a second one
  // that differs cannot be carried.
  struct Protection {
    bool allow_list = false, basic_auth = false, forward_auth = false;
    // Only the protection is taken (the second router of a joined pair): the rest of the route
    // stays as the first router made it, and nothing is warned about twice.
    bool only = false;
    // The redirectRegex middleware that made the route a redirect, as shown, with its regex.
    std::string redirect, redirect_regex;
  };

  // Middlewares that change how a request is served but never who may make it, nor which of the
  // service's paths it reaches: dropped with a warning. Any other kind the route model does not
  // know may be what guards the route.
  static bool Harmless(std::string_view kind) {
    static constexpr std::string_view kKinds[] = {"circuitBreaker", "contentType", "errors",
                                                  "grpcWeb", "passTLSClientCert"};
    return kind.empty() || std::ranges::find(kKinds, kind) != std::end(kKinds);
  }

  // What a middleware declares that no route carries; empty when nothing.
  static std::string Uncarried(const Middleware& m, const std::string& shown) {
    if (m.kinds.size() > 1) {
      return fmt::format(
          "middleware {} declares more than one kind ({}), which Traefik does not build", shown,
          strings::Join(m.kinds, ", "));
    }
    std::string_view kind = m.kinds.empty() ? std::string_view() : m.kinds[0];
    if (!m.unsupported.empty())
      return fmt::format("middleware {} ({}) {}", shown, kind, m.unsupported);
    switch (m.kind) {
      case Kind::kBasicAuth:
        if (m.list.empty()) {
          return fmt::format("middleware {} (basicAuth) lists no users, so no one can sign in",
                             shown);
        }
        break;
      case Kind::kIPAllowList:
        if (m.list.empty()) {
          return fmt::format(
              "middleware {} (ipAllowList) lists no address ranges, so it lets no client through",
              shown);
        }
        break;
      case Kind::kForwardAuth:
        if (strings::Trim(m.text).empty()) {
          return fmt::format(
              "middleware {} (forwardAuth) names no address, so it lets no request through", shown);
        }
        break;
      default:
        break;
    }
    return {};
  }

  // Applies one middleware reference (`shown` names it in reasons, with the chain it sits in;
  // `chains` are the chains being applied around it); the reason the router must not be
  // imported, or empty.
  std::string ApplyMiddleware(Route& r, const std::string& router, const std::string& ref,
                              const std::string& shown, Protection& seen,
                              std::vector<std::string>& chains) {
    const Middleware* m = FindMiddleware(ref);
    if (m == nullptr) {
      return fmt::format(
          "middleware {} not defined in this file, and it may be what protects the route", shown);
    }
    if (std::string why = Uncarried(*m, shown); !why.empty()) return why;
    // Carries one protective setting; a second, different one cannot be.
    auto protect = [&](bool& already, std::string& field, std::string value,
                       std::string_view what) -> std::string {
      if (already && field != value) {
        return fmt::format(
            "middleware {} adds a second {}, which the route cannot hold beside the first", shown,
            what);
      }
      already = true;
      field = std::move(value);
      return {};
    };
    const bool protective = m->kind == Kind::kIPAllowList || m->kind == Kind::kBasicAuth ||
                            m->kind == Kind::kForwardAuth || m->kind == Kind::kChain ||
                            (m->kind == Kind::kNone && !Harmless(m->other));
    if (seen.only && !protective) return {};
    switch (m->kind) {
      case Kind::kIPAllowList:
        return protect(seen.allow_list, r.IPAllowList, strings::Join(m->list, ","), "allow list");
      case Kind::kBasicAuth:
        return protect(seen.basic_auth, r.BasicAuthUsers, strings::Join(m->list, "\n"),
                       "basic auth");
      case Kind::kForwardAuth: {
        std::string why = protect(seen.forward_auth, r.ForwardAuthURL, m->text, "forward auth");
        if (!why.empty()) return why;
        r.ForwardAuthResponseHeaders = strings::Join(m->list, ",");
        r.ForwardAuthTrustForwardHeader = m->trust_forward_header;
        break;
      }
      case Kind::kChain: {
        // A chain that names itself, directly or further down, has no end: Traefik refuses it.
        const std::string self = StripProvider(ref);
        if (std::ranges::find(chains, self) != chains.end()) {
          return fmt::format("middleware {} is a chain that contains itself", shown);
        }
        chains.push_back(self);
        for (const std::string& inner : m->list) {
          std::string inner_shown = fmt::format("{} (in chain {})", inner, ref);
          std::string why = ApplyMiddleware(r, router, inner, inner_shown, seen, chains);
          if (!why.empty()) return why;
        }
        chains.pop_back();
        break;
      }
      case Kind::kNone:
        if (!Harmless(m->other)) {
          return fmt::format(
              "middleware {} ({}) may protect the route and has no equivalent in the route model",
              shown, m->other);
        }
        Warn("{}: middleware {} has no equivalent in the route model — dropped", router, shown);
        break;
      case Kind::kRedirectRegex:
        seen.redirect = shown;
        seen.redirect_regex = m->regex;
        ApplySetting(r, *m);
        break;
      default:
        ApplySetting(r, *m);
        break;
    }
    return {};
  }

  // The route's target from its service; the reason nothing is produced, or empty.
  std::string Finish(Route& r, const std::string& label, const HTTPRouter& router,
                     const Protection& seen) {
    if (r.IsRedirect()) {
      if (r.RedirectURL.empty()) return "redirect without a replacement URL";
      // A redirect back to the router's own host can only be meant for some of its requests
      // (the root, an old path): a redirect route sends every request of its hosts away.
      std::string target = RedirectHost(r.RedirectURL);
      auto hosts = r.Hostnames();
      if (!target.empty() && std::ranges::find(hosts, target) != hosts.end()) {
        return fmt::format(
            "middleware {} (redirectRegex) redirects what {} matches within {} itself, and a "
            "redirect route sends every request of its hosts elsewhere",
            seen.redirect, Q(seen.redirect_regex), target);
      }
      r.TargetScheme = "http";
      r.TargetHost = "redirect";
      r.TargetPort = 80;
      return {};
    }
    auto it = d_.http_services.find(InFile(router.service));
    if (it == d_.http_services.end()) {
      if (router.service == "noop@internal") return "noop service without a redirect";
      return fmt::format("service {} not defined in this file", router.service);
    }
    const HTTPService& svc = it->second;
    if (svc.urls.empty()) return fmt::format("service {} has no servers", it->first);
    auto first = ParseServerURL(svc.urls[0]);
    if (!first) return fmt::format("server url {} not understood", Q(svc.urls[0]));
    r.TargetScheme = first->Scheme;
    r.TargetHost = first->Host;
    r.TargetPort = first->Port;
    std::vector<std::string> extra;
    for (std::size_t i = 1; i < svc.urls.size(); i++) {
      auto u = ParseServerURL(svc.urls[i]);
      if (!u) {
        Warn("{}: extra server {} not understood — dropped", label, Q(svc.urls[i]));
      } else if (u->Scheme != first->Scheme) {
        Warn("{}: extra server {} uses another scheme — dropped", label, Q(svc.urls[i]));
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
      auto t = d_.transports.find(InFile(svc.servers_transport));
      if (t == d_.transports.end()) {
        Warn("{}: serversTransport {} not defined in this file — ignored", label,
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
    return {};
  }

  // The host a redirect URL names, lower case; empty when it names none.
  static std::string RedirectHost(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.rfind(':'));
    return Lower(rest);
  }

  // The first upstream of a TCP or UDP service and the others; the reason there is none in
  // `why`.
  std::optional<std::pair<HostPort, std::vector<std::string>>> Upstream(
      const std::map<std::string, std::vector<std::string>>& services, const std::string& service,
      std::string& why) {
    auto it = services.find(InFile(service));
    if (it == services.end() || it->second.empty()) {
      why = fmt::format("service {} has no servers", service);
      return std::nullopt;
    }
    auto first = SplitHostPort(it->second[0]);
    if (!first) {
      why = fmt::format("address {} not understood", Q(it->second[0]));
      return std::nullopt;
    }
    return std::pair{*first, std::vector(it->second.begin() + 1, it->second.end())};
  }

  void ReadTCP() {
    for (const auto& [name, router] : d_.tcp_routers) {
      const std::string label = "tcp router " + name;
      if (!router.middlewares.empty()) {
        // TCP middlewares (an allow list, a connection cap) have no place on a stream or a
        // passthrough route; imported without them, the service would be open to everyone.
        Skip(label, fmt::format("middlewares {} have no equivalent for tcp routes",
                                strings::Join(router.middlewares, ", ")));
        continue;
      }
      std::string why;
      auto up = Upstream(d_.tcp_services, router.service, why);
      if (!up) {
        Skip(label, std::move(why));
        continue;
      }
      auto& [first, rest] = *up;
      RuleShape shape = JudgeRule(router.rule, true);
      std::int64_t port = StreamPort(router.entry_points, "tcp");
      if (port > 0 || (!router.tls && shape.CatchAll)) {
        // A stream takes every connection on its port: a rule that picks some cannot come along.
        if (!shape.CatchAll) {
          Skip(label, shape.Refusal.empty()
                          ? fmt::format("rule {} picks connections by name, and a stream route "
                                        "takes every connection on its port",
                                        Q(router.rule))
                          : std::move(shape.Refusal));
          continue;
        }
        if (std::string on = ListenerRefusal(router.entry_points, true); !on.empty()) {
          Skip(label, std::move(on));
          continue;
        }
        // A catch-all on an entry point of its own listens where that entry point does.
        if (port == 0) port = StreamPort(router.entry_points, "tcp", &d_.entry_points);
        if (port == 0) {
          Warn("{}: catch-all on a non keldra entrypoint — set its public port after import",
               label);
        }
        Add(Stream("tcp", name, port, first, rest), label);
        continue;
      }
      if (!router.tls || !router.passthrough) {
        Skip(label, "TLS-terminating tcp routers have no equivalent");
        continue;
      }
      if (shape.CatchAll) {
        Skip(label,
             "HostSNI(`*`) passes every TLS connection on, and a passthrough route picks "
             "them by name");
        continue;
      }
      if (!shape.Refusal.empty()) {
        Skip(label, std::move(shape.Refusal));
        continue;
      }
      if (std::string on = ListenerRefusal(router.entry_points, false); !on.empty()) {
        Skip(label, std::move(on));
        continue;
      }
      Route r = PassthroughTemplate();
      r.RouteID = RouteIDFromName(name);
      if (r.RouteID.empty()) r.Name = WithoutSuffix(name, "-tls");
      r.Domain = shape.Hosts[0];
      r.Aliases = strings::Join(std::vector(shape.Hosts.begin() + 1, shape.Hosts.end()), ",");
      r.TargetHost = first.Host;
      r.TargetHTTPSPort = first.Port;
      // The plain-HTTP half names the port the target answers HTTP on.
      if (auto h = d_.http_routers.find(WithoutSuffix(name, "-tls") + "-http");
          h != d_.http_routers.end()) {
        auto svc = d_.http_services.find(InFile(h->second.service));
        if (svc != d_.http_services.end() && !svc->second.urls.empty()) {
          if (auto u = ParseServerURL(svc->second.urls[0])) r.TargetPort = u->Port;
        }
      }
      Add(std::move(r), label, std::move(shape.Excluded));
    }
  }

  void ReadUDP() {
    for (const auto& [name, router] : d_.udp_routers) {
      const std::string label = "udp router " + name;
      std::string why;
      auto up = Upstream(d_.udp_services, router.service, why);
      if (!up) {
        Skip(label, std::move(why));
        continue;
      }
      if (std::string on = ListenerRefusal(router.entry_points, true); !on.empty()) {
        Skip(label, std::move(on));
        continue;
      }
      std::int64_t port = StreamPort(router.entry_points, "udp", &d_.entry_points);
      if (port == 0) {
        Warn("{}: not on a keldra entrypoint — set its public port after import", label);
      }
      Add(Stream("udp", name, port, up->first, up->second), label);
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
  std::vector<Found> found_;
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
