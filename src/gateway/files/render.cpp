#include "gateway/files/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "gateway/model/cidr.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/yaml/emitter.h"

namespace keldra::gateway::files {

namespace {

using yaml::Node;

constexpr std::int64_t kUnranked = std::int64_t{1} << 30;
constexpr std::size_t kMaxBlocks = 1024;
constexpr std::size_t kMaxLabelWidth = 48;
constexpr std::int64_t kBlocklistPriority = 1000000;
constexpr std::int64_t kACMEPriority = 1000000000;
constexpr std::int64_t kPassthroughACMEPriority = 1000000001;
constexpr std::string_view kACMEPath = "PathPrefix(`/.well-known/acme-challenge/`)";

// ---- text helpers -------------------------------------------------------------------------

std::pair<long, std::size_t> Decode(std::string_view s, std::size_t i) {
  auto r = strings::DecodeRune(s, i);
  return {r.cp, r.len};
}

// White space as Unicode counts it (the line separators among it).
bool IsUnicodeSpace(long cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// What ends a comment line for a YAML reader.
bool IsLineBreak(long cp) {
  return cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// A comment's text with every line break made a blank: whatever a route holds, its comment stays
// one comment line and can add nothing to the YAML, nor to the template pass the proxy makes
// over the whole file first.
std::string NoBreaks(std::string_view raw) {
  const std::string text = CommentSafe(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = Decode(text, i);
    if (IsLineBreak(cp)) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = Chars(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return strings::Join(parts, sep);
}

// The domain with its labels reversed, so that names under one parent sort together: the parent
// first, its named sub-domains after it, its wildcard ("~") after all of them.
std::string SortDomainKey(std::string_view domain) {
  bool wildcard = domain.starts_with("*.");
  if (wildcard) domain.remove_prefix(2);
  auto labels = strings::Split(domain, ".");
  std::string out;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  if (wildcard) out += ".~";
  return out;
}

// Header names sorted as people read them: letters by their codes, runs of digits by their value,
// other characters before letters.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  bool in_digits = false;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      in_digits = digit(a[i]);
      continue;
    }
    bool al = letter(a[i]), bl = letter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return in_digits ? al : bl;
    // Two runs of digits (or other characters): compare the numbers that start here.
    std::size_t ai = i, bi = i;
    long long an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (std::size_t j = i; j-- > 0 && digit(a[j]);) {
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    for (; ai < a.size() && digit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && digit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

Node HeaderMap(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> names;
  for (const auto& [name, _] : headers) names.push_back(name);
  std::ranges::sort(names, NaturalLess);
  Node m = Node::Map();
  for (const std::string& n : names) m.Set(n, Node::Text(headers.at(n)));
  return m;
}

std::string Label(const Route& r) {
  if (r.Mode == kModeStream) {
    return fmt::format("{}/{}", r.Protocol.empty() ? "tcp" : r.Protocol, r.ListenPort);
  }
  std::string label = r.Domain;
  std::string_view prefix = strings::Trim(r.PathPrefix);
  if (!prefix.empty() && prefix != "/") label += prefix;
  return OneLine(label);
}

bool WantsACME(const Config& cfg, const Route& r) {
  return cfg.ACMEEnabled && !ParseIP(r.Domain).has_value();
}

bool Managed(const Config& cfg) { return cfg.Mode == kGatewayManaged; }

// ---- the document -------------------------------------------------------------------------

using Objects = std::map<std::string, Node>;

struct Section {
  Objects routers, services, middlewares, transports;
};

struct Doc {
  Section http;
  std::optional<Section> tcp, udp;
};

// The state of rendering one document.
struct RenderCtx {
  std::unordered_map<std::string, std::int64_t> rank;
  std::unordered_map<std::string, std::string> comments;
  std::vector<std::string> explicit_names;

  void Note(const std::string& key, std::string_view text) { comments[key] = NoBreaks(text); }

  // The explicit names by their parent (all but the first label), with their place in the list.
  std::unordered_map<std::string, std::vector<std::size_t>> by_parent;

  void AddExplicit(const std::string& name) {
    auto dot = name.find('.');
    if (dot != std::string::npos && dot > 0)
      by_parent[name.substr(dot + 1)].push_back(explicit_names.size());
    explicit_names.push_back(name);
  }

  std::vector<std::string> Shadowed(const std::vector<std::string>& hosts) const {
    std::vector<std::size_t> found;
    for (const auto& h : hosts) {
      if (!h.starts_with("*.")) continue;
      auto it = by_parent.find(h.substr(2));
      if (it == by_parent.end()) continue;
      for (std::size_t i : it->second) {
        if (std::ranges::find(hosts, explicit_names[i]) == hosts.end()) found.push_back(i);
      }
    }
    std::ranges::sort(found);
    auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    std::vector<std::string> out;
    for (std::size_t i : found) out.push_back(explicit_names[i]);
    return out;
  }

  std::string HostsRule(const Route& r, bool sni) const {
    auto hosts = r.Hostnames();
    auto one = [&](const std::string& h) {
      if (h.starts_with("*.")) {
        std::string escaped;
        for (char c : std::string_view(h).substr(2)) {
          if (std::string_view(".\\+*?()|[]{}^$").find(c) != std::string_view::npos)
            escaped += '\\';
          escaped += c;
        }
        return fmt::format("{}(`^[^.]+\\.{}$`)", sni ? "HostSNIRegexp" : "HostRegexp", escaped);
      }
      return fmt::format("{}(`{}`)", sni ? "HostSNI" : "Host", h);
    };
    std::string rule;
    if (hosts.size() == 1) {
      rule = one(hosts[0]);
    } else {
      std::vector<std::string> parts;
      for (const auto& h : hosts) parts.push_back(one(h));
      rule = "(" + Join(parts, " || ") + ")";
    }
    for (const std::string& name : Shadowed(hosts)) {
      rule += fmt::format(" && !{}(`{}`)", sni ? "HostSNI" : "Host", name);
    }
    return rule;
  }

  std::int64_t RankOf(std::string_view name) const {
    if (name.starts_with("kd-")) name.remove_prefix(3);
    if (auto dash = name.find('-'); dash != std::string_view::npos && dash != 0) {
      name = name.substr(0, dash);
    }
    auto it = rank.find(std::string(name));
    return it == rank.end() ? kUnranked : it->second;
  }

  // Moves the objects out: each map is written once.
  Node Ordered(Objects& objects) const {
    std::vector<std::pair<std::int64_t, const std::string*>> keys;
    for (const auto& [name, _] : objects) keys.emplace_back(RankOf(name), &name);
    std::ranges::sort(keys, [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    Node m = Node::Map();
    for (const auto& [_, name] : keys) m.Set(*name, std::move(objects.at(*name)));
    return m;
  }
};

Node Router(std::string_view rule, std::string_view service, std::vector<std::string> entry,
            std::vector<std::string> middlewares = {}, std::int64_t priority = 0,
            std::optional<Node> tls = std::nullopt) {
  Node r = Node::Map();
  r.Set("rule", Node::Text(rule));
  r.Set("service", Node::Text(service));
  r.Set("entryPoints", Node::Texts(entry));
  if (!middlewares.empty()) r.Set("middlewares", Node::Texts(middlewares));
  if (priority != 0) r.Set("priority", Node::Int(priority));
  if (tls) r.Set("tls", std::move(*tls));
  return r;
}

Node CertTLS(bool acme) {
  Node tls = Node::Map();
  if (acme) tls.Set("certResolver", Node::Text("le"));
  return tls;
}

Node LoadBalancer(Node servers) {
  Node lb = Node::Map();
  lb.Set("servers", std::move(servers));
  return lb;
}

Node Service(Node lb) { return Node::Map().Set("loadBalancer", std::move(lb)); }

Node AddressServers(const std::vector<std::string>& addresses) {
  Node servers = Node::Seq();
  for (const auto& a : addresses) servers.Push(Node::Map().Set("address", Node::Text(a)));
  return servers;
}

Node Middleware(std::string_view kind, Node body) { return Node::Map().Set(kind, std::move(body)); }

std::string Key(std::string_view section, std::string_view kind, std::string_view name) {
  return fmt::format("{}.{}/{}", section, kind, name);
}

// Whether a text of the route holds what the proxy's template pass over the whole file would act
// on. Quoting cannot hide it (the pass reads the file's text before any YAML reader), so such a
// route is not written; other characters a YAML file cannot hold raw are escaped by the writer.
bool HoldsTemplate(const Route& r) {
  bool found = false;
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, std::string>) {
      const std::string& text = r.*(f.member);
      found = found || text.find("{{") != std::string::npos || text.find("}}") != std::string::npos;
    }
  });
  return found;
}

// Whether every value of the route that goes into a rule, an address or a name is one the
// gateway service accepts: anything else could widen a rule (a back-quote in a host name), break
// the proxy's reading of the whole file, or open a route whose protection cannot be written.
bool Writable(const Route& r) {
  if (!ValidID(r.RouteID) || HoldsTemplate(r)) return false;
  if (!ValidTargetHost(r.TargetHost) || !ValidPort(r.TargetPort)) return false;
  for (const std::string& s : r.ExtraServers()) {
    if (!ValidServer(s)) return false;
  }
  if (r.IsStream()) return ValidPort(r.ListenPort);
  for (const std::string& h : r.Hostnames()) {
    if (!ValidHostname(h, true)) return false;
  }
  for (const std::string& p : r.PathPrefixes()) {
    if (!p.starts_with("/")) return false;
    for (char c : p) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '`' || c == '"' || c == '\'') {
        return false;
      }
    }
  }
  if (r.IsPassthrough()) return r.TargetHTTPSPort <= 0 || ValidPort(r.TargetHTTPSPort);
  if (!ValidBasicAuthUsers(r.BasicAuthUsers)) return false;
  for (const std::string& range : SplitCSV(r.IPAllowList)) {
    if (!ParseRange(range)) return false;
  }
  return true;
}

bool RedirectWritable(const Route& r) {
  if (!ValidID(r.RouteID) || HoldsTemplate(r)) return false;
  for (const std::string& h : r.Hostnames()) {
    if (!ValidHostname(h, true)) return false;
  }
  return true;
}

// ---- route kinds --------------------------------------------------------------------------

std::pair<std::optional<Node>, std::vector<std::string>> HeadersMiddleware(const Route& r) {
  Node h = Node::Map();
  std::vector<std::string> notes;
  auto request = ParseHeaderLines(r.RequestHeaders);
  if (!request.empty()) notes.push_back(fmt::format("{} request header(s)", request.size()));
  std::string_view host = strings::Trim(r.HostHeaderValue);
  if (r.HostHeaderMode == "custom" && !host.empty()) {
    request["Host"] = std::string(host);
    notes.push_back("Host: " + std::string(host));
  }
  if (!request.empty()) h.Set("customRequestHeaders", HeaderMap(request));
  auto response = ParseHeaderLines(r.ResponseHeaders);
  if (!response.empty()) {
    h.Set("customResponseHeaders", HeaderMap(response));
    notes.push_back(fmt::format("{} response header(s)", response.size()));
  }
  if (r.SecurityHeaders) {
    h.Set("customFrameOptionsValue", Node::Text("SAMEORIGIN"));
    h.Set("contentTypeNosniff", Node::Bool(true));
    h.Set("browserXssFilter", Node::Bool(true));
    h.Set("referrerPolicy", Node::Text("strict-origin-when-cross-origin"));
    notes.push_back("security headers");
  }
  if (r.HSTS && r.TLS) {
    h.Set("stsSeconds", Node::Int(63072000));
    if (r.HSTSIncludeSubdomains) h.Set("stsIncludeSubdomains", Node::Bool(true));
    notes.push_back("HSTS");
  }
  if (notes.empty()) return {std::nullopt, {}};
  return {std::move(h), std::move(notes)};
}

// One http route's objects, written step by step: its service (with its transport), its rule,
// its middleware chain, its routers.
struct HTTPWriter {
  Doc& doc;
  RenderCtx& ctx;
  const std::string& name;
  const std::string& label;
  const Route& r;

  void Note(std::string_view kind, const std::string& object, std::string_view text) {
    ctx.Note(Key("http", kind, object), label + " — " + std::string(text));
  }

  // The service and, when the route sets one, its servers transport.
  void WriteService() {
    std::string scheme = r.TargetScheme.empty() ? std::string("http") : r.TargetScheme;
    std::string url = fmt::format("{}://{}:{}", scheme, HostForAddress(r.TargetHost), r.TargetPort);
    Node servers = Node::Seq();
    servers.Push(Node::Map().Set("url", Node::Text(url)));
    auto extra = r.ExtraServers();
    for (const std::string& s : extra) {
      servers.Push(Node::Map().Set("url", Node::Text(scheme + "://" + s)));
    }
    Node lb = LoadBalancer(std::move(servers));
    if (r.HostHeaderMode == "upstream") lb.Set("passHostHeader", Node::Bool(false));
    WriteTransport(scheme, lb);
    std::int64_t interval = r.EffectiveHealthCheckInterval();
    if (interval > 0) {
      lb.Set("healthCheck", Node::Map()
                                .Set("path", Node::Text(strings::Trim(r.HealthCheckPath)))
                                .Set("interval", Node::Text(fmt::format("{}s", interval)))
                                .Set("timeout", Node::Text("5s")));
    }
    if (r.Sticky) {
      Node cookie = Node::Map();
      cookie.Set("name", Node::Text(name));
      if (r.TLS) cookie.Set("secure", Node::Bool(true));
      cookie.Set("httpOnly", Node::Bool(true));
      lb.Set("sticky", Node::Map().Set("cookie", std::move(cookie)));
    }
    doc.http.services.emplace(name, Service(std::move(lb)));
    std::size_t count = 1 + extra.size();
    if (count == 1) {
      Note("services", name, "upstream " + url);
    } else {
      std::string text = fmt::format("{} upstreams, {} first", count, url);
      if (interval > 0) text += ", health check " + std::string(strings::Trim(r.HealthCheckPath));
      if (r.Sticky) text += ", sticky";
      Note("services", name, text);
    }
  }

  void WriteTransport(const std::string& scheme, Node& lb) {
    bool skip = scheme == "https" && r.TargetInsecureSkipVerify;
    std::string server_name =
        scheme == "https" ? std::string(strings::Trim(r.TargetServerName)) : std::string();
    std::int64_t timeout = r.UpstreamTimeoutSeconds;
    if (!skip && server_name.empty() && timeout <= 0) return;
    std::string transport = name + "-transport";
    Node t = Node::Map();
    t.Set("insecureSkipVerify", Node::Bool(skip));
    if (!server_name.empty()) t.Set("serverName", Node::Text(server_name));
    std::vector<std::string> notes;
    if (skip) notes.push_back("skip upstream cert verification");
    if (!server_name.empty()) notes.push_back("SNI " + server_name);
    if (timeout > 0) {
      t.Set("forwardingTimeouts",
            Node::Map().Set("responseHeaderTimeout", Node::Text(fmt::format("{}s", timeout))));
      notes.push_back(fmt::format("upstream response timeout {}s", timeout));
    }
    doc.http.transports.emplace(transport, std::move(t));
    Note("serversTransports", transport, Join(notes, ", "));
    lb.Set("serversTransport", Node::Text(transport));
  }

  std::string Rule(const std::vector<std::string>& prefixes) const {
    std::string rule = ctx.HostsRule(r, false);
    if (prefixes.size() == 1) {
      rule += fmt::format(" && PathPrefix(`{}`)", prefixes[0]);
    } else if (prefixes.size() > 1) {
      std::vector<std::string> parts;
      for (const auto& p : prefixes) parts.push_back(fmt::format("PathPrefix(`{}`)", p));
      rule += " && (" + Join(parts, " || ") + ")";
    }
    if (r.ReadOnly) rule += " && (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`))";
    return rule;
  }

  // The middleware chain, in its fixed order.
  std::vector<std::string> Chain(const std::vector<std::string>& prefixes) {
    std::vector<std::string> chain;
    auto add = [&](std::string_view suffix, std::string_view kind, Node body,
                   std::string_view text) {
      std::string mw = name + std::string(suffix);
      doc.http.middlewares.emplace(mw, Middleware(kind, std::move(body)));
      Note("middlewares", mw, text);
      chain.push_back(mw);
    };
    if (!r.IPAllowList.empty()) {
      add("-ipallow", "ipAllowList",
          Node::Map().Set("sourceRange", Node::Texts(SplitCSV(r.IPAllowList))), "IP allow list");
    }
    if (r.RateLimitRPS > 0) {
      add("-ratelimit", "rateLimit",
          Node::Map()
              .Set("average", Node::Int(r.RateLimitRPS))
              .Set("burst", Node::Int(2 * r.RateLimitRPS)),
          fmt::format("rate limit {} req/s per IP (burst {})", r.RateLimitRPS, 2 * r.RateLimitRPS));
    }
    if (r.MaxConnsPerIP > 0) {
      add("-inflight", "inFlightReq", Node::Map().Set("amount", Node::Int(r.MaxConnsPerIP)),
          fmt::format("max {} concurrent requests per IP", r.MaxConnsPerIP));
    }
    std::string_view auth_url = strings::Trim(r.ForwardAuthURL);
    if (!auth_url.empty()) {
      Node fa = Node::Map();
      fa.Set("address", Node::Text(auth_url));
      if (r.ForwardAuthTrustForwardHeader) fa.Set("trustForwardHeader", Node::Bool(true));
      auto copied = SplitCSV(r.ForwardAuthResponseHeaders);
      if (!copied.empty()) fa.Set("authResponseHeaders", Node::Texts(copied));
      fa.Set("maxResponseBodySize", Node::Int(1048576));
      add("-fwdauth", "forwardAuth", std::move(fa), "forward auth → " + std::string(auth_url));
    }
    if (!r.BasicAuthUsers.empty()) {
      add("-auth", "basicAuth", Node::Map().Set("users", Node::Texts(SplitLines(r.BasicAuthUsers))),
          "basic auth");
    }
    if (auto [headers, notes] = HeadersMiddleware(r); headers) {
      add("-headers", "headers", std::move(*headers), Join(notes, ", "));
    }
    if (r.StripPrefix && !prefixes.empty()) {
      add("-strip", "stripPrefix", Node::Map().Set("prefixes", Node::Texts(prefixes)),
          "strip " + Join(prefixes, ", ") + " before forwarding");
    }
    std::string_view add_prefix = strings::Trim(r.AddPrefix);
    if (!add_prefix.empty() && add_prefix != "/") {
      add("-addprefix", "addPrefix", Node::Map().Set("prefix", Node::Text(add_prefix)),
          "prepend " + std::string(add_prefix));
    }
    if (r.Compress) add("-compress", "compress", Node::Map(), "compress responses");
    if (r.MaxBodyBytes > 0) {
      add("-body", "buffering", Node::Map().Set("maxRequestBodyBytes", Node::Int(r.MaxBodyBytes)),
          fmt::format("max request body {} (buffered)", HumanBytes(r.MaxBodyBytes)));
    }
    if (r.RetryAttempts > 0) {
      add("-retry", "retry", Node::Map().Set("attempts", Node::Int(r.RetryAttempts)),
          fmt::format("retry up to {} times on another upstream", r.RetryAttempts));
    }
    return chain;
  }

  void WriteRouters(const std::string& rule, const std::vector<std::string>& chain,
                    const Config& cfg) {
    if (!r.TLS) {
      doc.http.routers.emplace(name, Router(rule, name, {"web"}, chain));
      Note("routers", name, "http router");
      return;
    }
    doc.http.routers.emplace(
        name, Router(rule, name, {"websecure"}, chain, 0, CertTLS(WantsACME(cfg, r))));
    Note("routers", name, "https router");
    std::string redirect = name + "-redirect";
    doc.http.middlewares.emplace(
        redirect,
        Middleware(
            "redirectScheme",
            Node::Map().Set("scheme", Node::Text("https")).Set("permanent", Node::Bool(true))));
    Note("middlewares", redirect, "http → https redirect");
    doc.http.routers.emplace(name + "-http", Router(rule, name, {"web"}, {redirect}));
    Note("routers", name + "-http", "http router (redirects to https)");
  }
};

void RenderHTTP(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                const Route& r, const Config& cfg) {
  HTTPWriter w{.doc = doc, .ctx = ctx, .name = name, .label = label, .r = r};
  w.WriteService();
  auto prefixes = r.PathPrefixes();
  std::string rule = w.Rule(prefixes);
  auto chain = w.Chain(prefixes);
  w.WriteRouters(rule, chain, cfg);
}

void RenderRedirect(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                    const Route& r, const Config& cfg) {
  std::string target(strings::Trim(r.RedirectURL));
  std::string mw = name + "-redirect";
  Node body = Node::Map();
  if (r.RedirectPreservePath) {
    std::string base = target;
    while (base.ends_with('/')) base.pop_back();
    body.Set("regex", Node::Text("^https?://[^/]+(/.*)?$"));
    body.Set("replacement", Node::Text(base + "${1}"));
  } else {
    body.Set("regex", Node::Text("^.*$"));
    body.Set("replacement", Node::Text(target));
  }
  body.Set("permanent", Node::Bool(r.RedirectPermanent));
  doc.http.middlewares.emplace(mw, Middleware("redirectRegex", std::move(body)));
  ctx.Note(Key("http", "middlewares", mw),
           fmt::format("{} — {} → {}{}", label, r.RedirectPermanent ? "301" : "302", target,
                       r.RedirectPreservePath ? " (path kept)" : ""));
  std::string rule = ctx.HostsRule(r, false);
  doc.http.routers.emplace(name, Router(rule, "noop@internal", {"web"}, {mw}));
  ctx.Note(Key("http", "routers", name), label + " — redirect on :80");
  if (r.TLS) {
    doc.http.routers.emplace(name + "-tls", Router(rule, "noop@internal", {"websecure"}, {mw}, 0,
                                                   CertTLS(WantsACME(cfg, r))));
    ctx.Note(Key("http", "routers", name + "-tls"),
             label + " — redirect on :443 (with certificate)");
  }
}

void RenderPassthrough(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                       const Route& r, const Config& cfg) {
  if (!doc.tcp) doc.tcp.emplace();
  std::string host = HostForAddress(r.TargetHost);
  std::string address =
      fmt::format("{}:{}", host, r.TargetHTTPSPort > 0 ? r.TargetHTTPSPort : std::int64_t{443});
  std::string tls = name + "-tls";
  doc.tcp->services.emplace(tls, Service(LoadBalancer(AddressServers({address}))));
  ctx.Note(Key("tcp", "services", tls), label + " — raw TLS to the other proxy at " + address);
  Node router = Node::Map();
  router.Set("rule", Node::Text(ctx.HostsRule(r, true)));
  router.Set("service", Node::Text(tls));
  router.Set("entryPoints", Node::Texts({"websecure"}));
  router.Set("tls", Node::Map().Set("passthrough", Node::Bool(true)));
  doc.tcp->routers.emplace(tls, std::move(router));
  ctx.Note(Key("tcp", "routers", tls),
           label + " — passthrough — :443 routed by SNI, TLS untouched");

  std::string http = name + "-http";
  std::string url = fmt::format("http://{}:{}", host, r.TargetPort);
  Node servers = Node::Seq();
  servers.Push(Node::Map().Set("url", Node::Text(url)));
  doc.http.services.emplace(http, Service(LoadBalancer(std::move(servers))));
  ctx.Note(Key("http", "services", http), label + " — http upstream " + url);
  std::string rule = ctx.HostsRule(r, false);
  doc.http.routers.emplace(http, Router(rule, http, {"web"}));
  ctx.Note(Key("http", "routers", http), label + " — passthrough — :80 proxied as HTTP to " + url +
                                             " (ACME challenges, redirects)");
  if (Managed(cfg) && cfg.ACMEEnabled) {
    std::string acme = name + "-acme";
    doc.http.routers.emplace(acme, Router("(" + rule + ") && " + std::string(kACMEPath), http,
                                          {"web"}, {}, kPassthroughACMEPriority));
    ctx.Note(Key("http", "routers", acme),
             label +
                 " — passthrough — its ACME challenges go to the other proxy, not to this "
                 "Traefik's solver");
  }
}

void RenderStream(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                  const Route& r) {
  // Only the two protocols the proxy knows name an entry point; any other reads as tcp.
  bool udp = r.Protocol == "udp";
  std::string protocol = udp ? "udp" : "tcp";
  std::string entry = fmt::format("kd-{}-{}", protocol, r.ListenPort);
  std::vector<std::string> upstreams = {
      fmt::format("{}:{}", HostForAddress(r.TargetHost), r.TargetPort)};
  for (const std::string& s : r.ExtraServers()) upstreams.push_back(s);
  std::string summary = fmt::format("{} :{} → {}", r.Protocol.empty() ? "tcp" : r.Protocol,
                                    r.ListenPort, Join(upstreams, ", "));
  if (udp) {
    if (!doc.udp) doc.udp.emplace();
    doc.udp->services.emplace(name, Service(LoadBalancer(AddressServers(upstreams))));
    ctx.Note(Key("udp", "services", name), label + " — udp upstream(s)");
    doc.udp->routers.emplace(
        name,
        Node::Map().Set("entryPoints", Node::Texts({entry})).Set("service", Node::Text(name)));
    ctx.Note(Key("udp", "routers", name), label + " — " + summary);
    return;
  }
  if (!doc.tcp) doc.tcp.emplace();
  doc.tcp->services.emplace(name, Service(LoadBalancer(AddressServers(upstreams))));
  ctx.Note(Key("tcp", "services", name), label + " — tcp upstream(s)");
  doc.tcp->routers.emplace(name, Node::Map()
                                     .Set("rule", Node::Text("HostSNI(`*`)"))
                                     .Set("service", Node::Text(name))
                                     .Set("entryPoints", Node::Texts({entry})));
  ctx.Note(Key("tcp", "routers", name), label + " — " + summary);
}

// ---- index and annotation -----------------------------------------------------------------

std::vector<std::string> RouteExtras(const Route& r) {
  std::vector<std::string> out;
  if (r.IsPassthrough() || r.IsStream() || r.IsRedirect()) return out;
  auto hosts = r.Hostnames();
  if (hosts.size() > 1) out.push_back(fmt::format("{} aliases", hosts.size() - 1));
  if (!r.ForwardAuthURL.empty()) out.push_back("forward auth");
  if (!r.BasicAuthUsers.empty()) {
    out.push_back(fmt::format("basic auth ({})", SplitLines(r.BasicAuthUsers).size()));
  }
  if (!r.IPAllowList.empty()) out.push_back("ip allow list");
  if (r.TargetInsecureSkipVerify && r.TargetScheme == "https") out.push_back("skip-verify");
  if (r.MaxConnsPerIP > 0) out.push_back(fmt::format("{} concurrent/ip", r.MaxConnsPerIP));
  if (r.RateLimitRPS > 0) out.push_back(fmt::format("{} req/s/ip", r.RateLimitRPS));
  if (r.UpstreamTimeoutSeconds > 0) {
    out.push_back(fmt::format("{}s upstream", r.UpstreamTimeoutSeconds));
  }
  if (r.ReadOnly) out.push_back("read-only");
  if (r.MaxBodyBytes > 0) out.push_back("≤ " + HumanBytes(r.MaxBodyBytes) + " body");
  if (r.StripPrefix && !r.PathPrefixes().empty()) out.push_back("strip prefix");
  if (r.HostHeaderMode == "upstream" || r.HostHeaderMode == "custom") {
    out.push_back("host header: " + r.HostHeaderMode);
  }
  if (r.SecurityHeaders) out.push_back("security headers");
  if (r.HSTS && r.TLS) out.push_back("hsts");
  if (r.Compress) out.push_back("compress");
  return out;
}

// The routes a render writes, in the files' order; they point into the caller's list, which
// thousands of routes make costly to copy.
using RouteRefs = std::vector<std::reference_wrapper<const Route>>;

std::string RouteIndex(const RouteRefs& routes, std::size_t active_blocks) {
  std::vector<std::string> labels;
  std::size_t width = 0;
  for (const Route& r : routes) {
    labels.push_back(Label(r));
    width = std::max(width, Chars(labels.back()));
  }
  width = std::min(width, kMaxLabelWidth);
  std::string out = "#\n" + fmt::format("# Routes ({}):\n", routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    std::string kind = r.IsStream() || r.IsRedirect() || r.IsPassthrough() ? r.Mode
                       : r.TLS                                             ? "https"
                                                                           : "http";
    std::string target;
    auto extra = r.ExtraServers();
    if (r.IsStream()) {
      target = fmt::format("{}:{}", r.TargetHost, r.TargetPort);
    } else if (r.IsRedirect()) {
      target = std::string(strings::Trim(r.RedirectURL));
    } else if (r.IsPassthrough()) {
      target = fmt::format("{}:{} (tls, sni) · :{} (http)", r.TargetHost,
                           r.TargetHTTPSPort > 0 ? r.TargetHTTPSPort : std::int64_t{443},
                           r.TargetPort > 0 ? r.TargetPort : std::int64_t{80});
    } else {
      target = fmt::format("{}://{}:{}", r.TargetScheme.empty() ? "http" : r.TargetScheme,
                           r.TargetHost, r.TargetPort);
    }
    target = OneLine(target);
    if ((r.IsStream() || (!r.IsRedirect() && !r.IsPassthrough())) && !extra.empty()) {
      target += fmt::format(" (+{})", extra.size());
    }
    std::string line =
        "#   " + PadRight(labels[i], width) + "  " + PadRight(kind, 11) + " → " + target;
    std::string name = OneLine(r.Name);
    if (!name.empty() && name != r.Domain) line += " · " + name;
    auto extras = RouteExtras(r);
    if (!extras.empty()) line += " · " + Join(extras, ", ");
    line += "  [kd-" + r.RouteID + "]";
    if (!r.Enabled) line += "  (disabled — not rendered)";
    out += NoBreaks(line) + "\n";
  }
  if (active_blocks > 0) {
    out += fmt::format("# Blocked clients: {} → {}\n", active_blocks, kBlocksFile);
  }
  out += "#\n";
  return out;
}

bool IsSectionLine(std::string_view l) {
  if (l.size() < 2 || l.back() != ':') return false;
  for (char c : l.substr(0, l.size() - 1)) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

bool IsKindLine(std::string_view l) {
  if (l.size() < 4 || !l.starts_with("  ") || l.back() != ':') return false;
  for (char c : l.substr(2, l.size() - 3)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool IsObjectLine(std::string_view l) {
  if (!l.starts_with("    kd-") || l.size() < 9 || l.back() != ':') return false;
  for (char c : l.substr(7, l.size() - 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

std::string Annotate(std::string_view yaml, const RenderCtx& ctx) {
  while (yaml.ends_with('\n')) yaml.remove_suffix(1);
  std::string out;
  out.reserve(yaml.size() + yaml.size() / 4);
  std::string section, kind;
  std::string_view previous;
  std::size_t start = 0;
  while (start <= yaml.size()) {
    auto end = yaml.find('\n', start);
    if (end == std::string_view::npos) end = yaml.size();
    std::string_view line = yaml.substr(start, end - start);
    if (IsSectionLine(line)) {
      section = line.substr(0, line.size() - 1);
      kind.clear();
    } else if (IsKindLine(line)) {
      kind = line.substr(2, line.size() - 3);
    } else if (IsObjectLine(line)) {
      if (previous.size() >= 6 && previous.starts_with("      ")) out += '\n';
      std::string name(line.substr(4, line.size() - 5));
      auto it = ctx.comments.find(section + "." + kind + "/" + name);
      if (it != ctx.comments.end() && !it->second.empty()) {
        out += "    # " + it->second + "\n";
      }
    }
    out.append(line);
    out += '\n';
    previous = line;
    start = end + 1;
  }
  return out;
}

Node SectionNode(const RenderCtx& ctx, Section& s, bool transports) {
  Node m = Node::Map();
  if (!s.routers.empty()) m.Set("routers", ctx.Ordered(s.routers));
  if (!s.services.empty()) m.Set("services", ctx.Ordered(s.services));
  if (!s.middlewares.empty()) m.Set("middlewares", ctx.Ordered(s.middlewares));
  if (transports && !s.transports.empty()) m.Set("serversTransports", ctx.Ordered(s.transports));
  return m;
}

Result<std::string> EmitDoc(Doc& doc, const RenderCtx& ctx) {
  Node root = Node::Map();
  Node http = SectionNode(ctx, doc.http, true);
  if (!http.empty()) root.Set("http", std::move(http));
  if (doc.tcp && !doc.tcp->routers.empty()) root.Set("tcp", SectionNode(ctx, *doc.tcp, false));
  if (doc.udp && !doc.udp->routers.empty()) root.Set("udp", SectionNode(ctx, *doc.udp, false));
  auto text = yaml::Emit(root);
  if (!text) return Fail(text.error());
  return Annotate(*text, ctx);
}

// ---- blocks -------------------------------------------------------------------------------

std::vector<Block> ActiveBlocks(const std::vector<Block>& blocks, TimePoint now) {
  std::vector<Block> out;
  std::unordered_set<std::string> seen;
  for (const Block& b : blocks) {
    if (b.Expired(now) || b.CIDR.empty()) continue;
    // The range goes into the proxy's rule text: only a blockable range, in its canonical form, is
    // written (a stored text with a back-quote, or a range wider than a block may be, is left out).
    auto canonical = NormalizeBlockCIDR(b.CIDR);
    if (!canonical || !seen.insert(*canonical).second) continue;
    out.push_back(b);
    out.back().CIDR = std::move(*canonical);
  }
  std::ranges::stable_sort(out, [](const Block& a, const Block& b) { return a.CIDR < b.CIDR; });
  if (out.size() > kMaxBlocks) out.resize(kMaxBlocks);
  return out;
}

std::string BlockIndex(const std::vector<Block>& active) {
  std::size_t width = 0;
  for (const Block& b : active) width = std::max(width, b.CIDR.size());
  std::string out = "#\n" + fmt::format("# Blocked clients ({}):\n", active.size());
  for (const Block& b : active) {
    std::string expiry = "permanent";
    if (b.ExpiresAt && *b.ExpiresAt != TimePoint{}) {
      std::time_t t = std::chrono::system_clock::to_time_t(
          std::chrono::floor<std::chrono::seconds>(*b.ExpiresAt));
      std::tm utc{};
      gmtime_r(&t, &utc);
      expiry = fmt::format("until {:04}-{:02}-{:02} {:02}:{:02} UTC", utc.tm_year + 1900,
                           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
    }
    std::string line = "#   " + PadRight(b.CIDR, width) + "  " + expiry;
    std::string reason = OneLine(b.Reason), by = OneLine(b.CreatedBy);
    if (!reason.empty()) line += " · " + reason;
    if (!by.empty()) line += " · by " + by;
    out += NoBreaks(line) + "\n";
  }
  out += "#\n";
  return out;
}

Result<std::string> RenderBlocks(const std::vector<Block>& active, bool tcp_routes) {
  RenderCtx ctx;
  Doc doc;
  std::vector<std::string> clauses;
  for (const Block& b : active) clauses.push_back(fmt::format("ClientIP(`{}`)", b.CIDR));
  std::string client = Join(clauses, " || ");
  doc.http.middlewares.emplace(
      "kd-blocked",
      Middleware("ipAllowList",
                 Node::Map().Set("sourceRange", Node::Texts({"255.255.255.255/32"}))));
  ctx.Note("http.middlewares/kd-blocked",
           "blocklist — an allow list nothing matches: every blocked client gets 403");
  Node servers = Node::Seq();
  servers.Push(Node::Map().Set("url", Node::Text("http://127.0.0.1:9")));
  doc.http.services.emplace("kd-blackhole", Service(LoadBalancer(std::move(servers))));
  ctx.Note("http.services/kd-blackhole", "blocklist — placeholder upstream, never dialed");
  doc.http.routers.emplace("kd-blocklist-http", Router(client, "kd-blackhole", {"web"},
                                                       {"kd-blocked"}, kBlocklistPriority));
  ctx.Note("http.routers/kd-blocklist-http",
           "blocklist — catches blocked client IPs on :80 before any route");
  doc.http.routers.emplace("kd-blocklist-https",
                           Router(client, "kd-blackhole", {"websecure"}, {"kd-blocked"},
                                  kBlocklistPriority, Node::Map()));
  ctx.Note("http.routers/kd-blocklist-https", "blocklist — same on :443");
  if (tcp_routes) {
    doc.tcp.emplace();
    doc.tcp->services.emplace("kd-blackhole",
                              Service(LoadBalancer(AddressServers({"127.0.0.1:9"}))));
    Node router = Node::Map();
    router.Set("rule", Node::Text("HostSNI(`*`) && (" + client + ")"));
    router.Set("service", Node::Text("kd-blackhole"));
    router.Set("entryPoints", Node::Texts({"websecure"}));
    router.Set("priority", Node::Int(kBlocklistPriority));
    router.Set("tls", Node::Map().Set("passthrough", Node::Bool(true)));
    doc.tcp->routers.emplace("kd-blocklist", std::move(router));
    ctx.Note("tcp.routers/kd-blocklist",
             "blocklist — TLS passthrough connections from blocked IPs are reset (no 403 possible "
             "on raw TLS)");
  }
  auto yaml = EmitDoc(doc, ctx);
  if (!yaml) return yaml;
  return "# Generated by keldra (gateway) — do NOT edit by hand; changes are overwritten.\n"
         "# Blocked clients — every listed IP/CIDR gets 403 above every route (Gateway → Blocked "
         "clients).\n" +
         BlockIndex(active) + *yaml;
}

}  // namespace

std::map<std::string, std::string> ParseHeaderLines(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : SplitLines(text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name(strings::Trim(std::string_view(line).substr(0, colon)));
    if (name.empty()) continue;
    out[name] = std::string(strings::Trim(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = Decode(text, i);
    if (IsUnicodeSpace(cp)) {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string HumanBytes(std::int64_t n) {
  constexpr std::int64_t kGiB = 1073741824, kMiB = 1048576, kKiB = 1024;
  if (n >= kGiB && n % kGiB == 0) return fmt::format("{} GiB", n / kGiB);
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n >= kKiB && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
  return fmt::format("{} B", n);
}

Result<Files> RenderFiles(const std::vector<Route>& routes, const std::vector<Block>& blocks,
                          const Config& config, TimePoint now) {
  // Selection and order.
  RouteRefs list;
  for (const Route& r : routes) {
    if (r.ExposesGateway()) list.emplace_back(r);
  }
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    keyed.emplace_back(SortDomainKey(list[i].get().Domain), i);
  std::ranges::sort(keyed, [&](const auto& a, const auto& b) {
    const Route& ra = list[a.second];
    const Route& rb = list[b.second];
    if (ra.Domain != rb.Domain) {
      if (a.first != b.first) return a.first < b.first;
      return ra.Domain < rb.Domain;
    }
    if (ra.PathPrefix != rb.PathPrefix) return ra.PathPrefix < rb.PathPrefix;
    if (ra.RouteID != rb.RouteID) return ra.RouteID < rb.RouteID;
    return a.second < b.second;
  });
  RouteRefs sorted;
  sorted.reserve(list.size());
  for (const auto& [_, i] : keyed) sorted.push_back(list[i]);

  RenderCtx ctx;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    ctx.rank[sorted[i].get().RouteID] = static_cast<std::int64_t>(i);
  }
  std::unordered_set<std::string> explicit_seen;
  for (const Route& r : sorted) {
    if (!r.Enabled || r.RouteID.empty() || r.IsStream()) continue;
    for (const std::string& h : r.Hostnames()) {
      if (!h.starts_with("*.") && explicit_seen.insert(h).second) ctx.AddExplicit(h);
    }
  }

  Doc doc;
  std::vector<std::string> skipped;
  for (const Route& r : sorted) {
    if (!r.Enabled || r.RouteID.empty()) continue;
    std::string name = "kd-" + r.RouteID;
    std::string label = Label(r);
    if (r.IsStream()) {
      if (!r.TargetHost.empty() && r.TargetPort > 0 && r.ListenPort > 0 && Writable(r)) {
        RenderStream(doc, ctx, name, label, r);
      } else {
        skipped.push_back(r.RouteID);
      }
    } else if (r.IsRedirect()) {
      if (!r.Domain.empty() && !strings::Trim(r.RedirectURL).empty() && RedirectWritable(r)) {
        RenderRedirect(doc, ctx, name, label, r, config);
      } else {
        skipped.push_back(r.RouteID);
      }
    } else if (!r.Domain.empty() && !r.TargetHost.empty() && r.TargetPort > 0 && Writable(r)) {
      if (r.IsPassthrough()) {
        RenderPassthrough(doc, ctx, name, label, r, config);
      } else {
        RenderHTTP(doc, ctx, name, label, r, config);
      }
    } else {
      skipped.push_back(r.RouteID);
    }
  }
  if (Managed(config) && config.ACMEEnabled && !doc.http.routers.empty()) {
    doc.http.routers.emplace("kd-acme-challenge",
                             Router(kACMEPath, "acme-http@internal", {"web"}, {}, kACMEPriority));
    ctx.Note("http.routers/kd-acme-challenge",
             "ACME HTTP-01 challenges → Traefik's own solver (every host except passthrough ones, "
             "which answer their own)");
  }
  std::vector<Block> active = ActiveBlocks(blocks, now);
  bool tcp_routes = doc.tcp && !doc.tcp->routers.empty();

  Files files;
  files.Skipped = std::move(skipped);
  bool any = !doc.http.routers.empty() || tcp_routes || (doc.udp && !doc.udp->routers.empty());
  if (any) {
    auto yaml = EmitDoc(doc, ctx);
    if (!yaml) return Fail(yaml.error());
    std::string header =
        "# Generated by keldra (gateway) — do NOT edit by hand; changes are overwritten.\n"
        "# Manage routes in the keldra admin panel → Gateway.\n";
    if (Managed(config)) {
      header += fmt::format("# keldra-gateway: http_port={} https_port={}\n",
                            config.HTTPPort == 0 ? 80 : config.HTTPPort,
                            config.HTTPSPort == 0 ? 443 : config.HTTPSPort);
    }
    files.Routes = header + RouteIndex(sorted, active.size()) + *yaml;
  }
  if (!active.empty()) {
    auto text = RenderBlocks(active, tcp_routes);
    if (!text) return Fail(text.error());
    files.Blocks = std::move(*text);
  }
  return files;
}

}  // namespace keldra::gateway::files
