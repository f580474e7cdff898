#include "gateway/files/decoded.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "lib/base/strings.h"
#include "lib/yaml/load.h"

// Decoding the file is lenient about keys and strict about types: a key the reader does not
// know is passed over, one it knows with a value of the wrong type refuses the whole file.

namespace keldra::gateway::files::decoded {

namespace {

using Value = yaml::Value;

// The path of a member, for what a refusal names.
std::string P(std::string_view a, std::string_view b) { return fmt::format("{}.{}", a, b); }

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
  for (std::string_view kind : {"weighted", "mirroring", "failover", "highestRandomWeight"}) {
    if (service.other.empty() && Present(Member(s, kind))) service.other = kind;
  }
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

}  // namespace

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
    if (Present(Member(r, "priority"))) router.priority = Int(r, "priority", P(path, "priority"));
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
    EntryPoint point{.address = Text(ep, "address", P(path, "address")),
                     .as_default = Bool(ep, "asDefault", P(path, "asDefault")).value_or(false)};
    if (auto h = Map(ep, "http", P(path, "http"))) {
      point.middlewares = Texts(*h, "middlewares", P(path, "http.middlewares"));
      point.tls = Present(Member(*h, "tls"));
      if (auto tls = Map(*h, "tls", P(path, "http.tls"))) {
        point.tls_options = Text(*tls, "options", P(path, "http.tls.options"));
      }
    }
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

}  // namespace keldra::gateway::files::decoded
