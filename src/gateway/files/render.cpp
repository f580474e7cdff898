#include "gateway/files/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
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

std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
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
    auto [cp, len] = DecodeRune(text, i);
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

using ObjectMap = std::map<std::string, Node>;

struct Section {
  ObjectMap routers, services, middlewares, transports;
};

struct Doc {
  Section http;
  std::optional<Section> tcp, udp;
};

// The explicit host names the routes of a file serve, by their parent domain: a wildcard route's
// rule gives way to each explicit name under it that another route serves. The names are the
// callers' and must outlive it.
class ExplicitNames {
 public:
  void Add(std::string_view name) {
    auto dot = name.find('.');
    if (dot != std::string_view::npos && dot > 0)
      by_parent_[name.substr(dot + 1)].push_back(names_.size());
    names_.push_back(name);
  }

  // The names the wildcards among `hosts` give way to, in the order they were added.
  std::vector<std::string> Shadowed(const std::vector<std::string>& hosts) const {
    std::vector<std::size_t> found;
    for (const auto& h : hosts) {
      if (!h.starts_with("*.")) continue;
      auto it = by_parent_.find(std::string_view(h).substr(2));
      if (it == by_parent_.end()) continue;
      for (std::size_t i : it->second) {
        if (std::ranges::find(hosts, names_[i]) == hosts.end()) found.push_back(i);
      }
    }
    std::ranges::sort(found);
    auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    std::vector<std::string> out;
    for (std::size_t i : found) out.emplace_back(names_[i]);
    return out;
  }

 private:
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_parent_;
};

// What one route's objects (or the blocks file's) are written with: the explicit names its
// wildcards give way to, and the comment each object gets.
struct RenderCtx {
  const std::vector<std::string>& shadowed;
  std::unordered_map<std::string, std::string> comments;

  void Note(const std::string& key, std::string_view text) { comments[key] = NoBreaks(text); }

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
    for (const std::string& name : shadowed) {
      rule += fmt::format(" && !{}(`{}`)", sni ? "HostSNI" : "Host", name);
    }
    return rule;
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

Node MiddlewareNode(std::string_view kind, Node body) {
  return Node::Map().Set(kind, std::move(body));
}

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
      doc.http.middlewares.emplace(mw, MiddlewareNode(kind, std::move(body)));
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
        MiddlewareNode(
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
  doc.http.middlewares.emplace(mw, MiddlewareNode("redirectRegex", std::move(body)));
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

}  // namespace

std::vector<NamedEntryPoint> EntryPointsNamed(const std::vector<Route>& routes) {
  std::vector<NamedEntryPoint> out{{.Name = "web"}, {.Name = "websecure"}};
  std::vector<Route> published;
  for (const Route& r : routes) {
    if (r.ExposesGateway()) published.push_back(r);
  }
  for (const StreamPort& p : StreamPorts(published)) {
    // Named as the stream's router names it: any protocol but udp is written as tcp.
    std::string protocol = p.Protocol == "udp" ? "udp" : "tcp";
    out.push_back({.Name = fmt::format("kd-{}-{}", protocol, p.Port),
                   .Address = fmt::format(":{}/{}", p.Port, protocol)});
  }
  return out;
}

namespace {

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

// Everything of a route's line in the index after its label, which is padded to the widest
// label of the file.
std::string IndexRest(const Route& r) {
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
  std::string rest = "  " + PadRight(kind, 11) + " → " + target;
  std::string name = OneLine(r.Name);
  if (!name.empty() && name != r.Domain) rest += " · " + name;
  auto extras = RouteExtras(r);
  if (!extras.empty()) rest += " · " + Join(extras, ", ");
  rest += "  [kd-" + r.RouteID + "]";
  if (!r.Enabled) rest += "  (disabled — not rendered)";
  return rest;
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

// ---- pieces and their assembly ------------------------------------------------------------
//
// A file is put together from its objects written one by one: each object's text is what the
// whole document would hold for it, one level under its kind, so that the objects a route wrote
// last time serve again as long as nothing they are made of changed.

// The kinds of object in the order a file holds them, with the lines that open their section
// and themselves; tcp and udp stand only when they route.
struct KindPlace {
  std::string_view section, kind, section_head, kind_head;
};
constexpr KindPlace kKinds[] = {{"http", "routers", "http:\n", "  routers:\n"},
                                {"http", "services", "http:\n", "  services:\n"},
                                {"http", "middlewares", "http:\n", "  middlewares:\n"},
                                {"http", "serversTransports", "http:\n", "  serversTransports:\n"},
                                {"tcp", "routers", "tcp:\n", "  routers:\n"},
                                {"tcp", "services", "tcp:\n", "  services:\n"},
                                {"tcp", "middlewares", "tcp:\n", "  middlewares:\n"},
                                {"udp", "routers", "udp:\n", "  routers:\n"},
                                {"udp", "services", "udp:\n", "  services:\n"},
                                {"udp", "middlewares", "udp:\n", "  middlewares:\n"}};
constexpr std::size_t kKindCount = std::size(kKinds);
constexpr std::size_t kHTTPRouters = 0, kTCPRouters = 4, kUDPRouters = 7;

// One object as its file holds it: its comment line, then its name and body.
struct Piece {
  std::string name;
  std::string text;
  // Whether its name line is one that gets a comment and a blank line before it, and whether
  // its last line belongs to its body (the next object is then set apart by a blank line).
  bool object_line = false;
  bool ends_in_body = false;
};
using KindPieces = std::array<std::vector<Piece>, kKindCount>;

// One object, or several that follow each other in a file, as the file's text takes it: their
// text and how it meets what stands before and after it.
struct Run {
  std::string_view text;
  bool object_line = false;
  bool ends_in_body = false;
};
using KindRefs = std::array<std::vector<Run>, kKindCount>;

Run RunOf(const Piece& p) {
  return {.text = p.text, .object_line = p.object_line, .ends_in_body = p.ends_in_body};
}

void AddText(std::string& out, std::string_view text) { out += text; }
void AddText(PieceText& out, std::string_view text) { out.Add(text); }

// Appends a run after what its kind held so far (`after_body`: whether that ended in a body),
// set apart by a blank line where the file sets objects apart.
template <typename Out>
void AppendRun(Out& out, bool& after_body, const Run& run) {
  if (run.object_line && after_body) AddText(out, "\n");
  AddText(out, run.text);
  after_body = run.ends_in_body;
}

// A kind's objects of one route put together as one run (each object in its own piece would
// make tens of thousands of pieces to walk for a file of thousands of routes); empty when it
// has none.
Piece JoinedRun(const std::vector<Piece>& pieces) {
  Piece run;
  if (pieces.empty()) return run;
  std::size_t size = 0;
  for (const Piece& p : pieces) size += p.text.size() + 1;
  run.text.reserve(size);
  bool after_body = false;
  for (const Piece& p : pieces) AppendRun(run.text, after_body, RunOf(p));
  run.object_line = pieces.front().object_line;
  run.ends_in_body = pieces.back().ends_in_body;
  return run;
}

Status AddPieces(std::vector<Piece>& out, const KindPlace& place, ObjectMap& objects,
                 const RenderCtx& ctx) {
  for (auto& [name, node] : objects) {
    auto yaml = yaml::EmitMember(name, node, 4);
    if (!yaml) return Fail(yaml.error());
    Piece p{.name = name};
    std::string_view first(*yaml);
    first = first.substr(0, first.find('\n'));
    p.object_line = IsObjectLine(first);
    if (p.object_line) {
      auto it = ctx.comments.find(Key(place.section, place.kind, name));
      if (it != ctx.comments.end() && !it->second.empty()) p.text = "    # " + it->second + "\n";
    }
    std::string_view body(*yaml);
    while (body.ends_with('\n')) body.remove_suffix(1);
    auto nl = body.rfind('\n');
    p.ends_in_body = body.substr(nl == std::string_view::npos ? 0 : nl + 1).starts_with("      ");
    p.text += *yaml;
    out.push_back(std::move(p));
  }
  return Ok();
}

// The document's objects, each kind in name order.
Result<KindPieces> PiecesOf(Doc& doc, const RenderCtx& ctx) {
  KindPieces out;
  Section* sections[] = {&doc.http, doc.tcp ? &*doc.tcp : nullptr, doc.udp ? &*doc.udp : nullptr};
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const std::size_t sec = k < kTCPRouters ? 0 : k < kUDPRouters ? 1 : 2;
    Section* s = sections[sec];
    if (s == nullptr) continue;
    const std::string_view kind = kKinds[k].kind;
    ObjectMap& objects = kind == "routers"       ? s->routers
                         : kind == "services"    ? s->services
                         : kind == "middlewares" ? s->middlewares
                                                 : s->transports;
    if (auto st = AddPieces(out[k], kKinds[k], objects, ctx); !st) return Fail(st.error());
  }
  return out;
}

// The YAML of a file from its objects, each kind's in the file's order, appended to `out` as
// the objects' own texts (which must outlive it) between the lines that head them.
void AppendDoc(PieceText& out, const KindRefs& kinds) {
  std::string_view section;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const KindPlace& place = kKinds[k];
    if (kinds[k].empty()) continue;
    if (place.section == "tcp" && kinds[kTCPRouters].empty()) continue;
    if (place.section == "udp" && kinds[kUDPRouters].empty()) continue;
    if (place.section != section) {
      section = place.section;
      out.Add(place.section_head);
    }
    out.Add(place.kind_head);
    bool after_body = false;
    for (const Run& run : kinds[k]) AppendRun(out, after_body, run);
  }
}

KindRefs RefsOf(const KindPieces& pieces) {
  KindRefs out;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    for (const Piece& p : pieces[k]) out[k].push_back(RunOf(p));
  }
  return out;
}

// ---- one route ----------------------------------------------------------------------------

// One route as a render meets it, and what it wrote the last time: kept while neither the route
// nor anything else its text is made of changes.
struct RouteSlot {
  const Route* row = nullptr;
  // Taken from the row once.
  bool derived = false;
  std::string sort_key;
  std::vector<std::string> hostnames;
  bool wildcard = false;
  // What its text was made of besides the row.
  bool rendered = false;
  std::string target_host;
  std::vector<std::string> shadowed;
  bool managed = false;
  bool acme = false;
  // What it wrote: its line in the index (for the label width it was padded to) and its objects.
  std::string label;
  std::size_t label_chars = 0;
  std::string index_rest;
  std::size_t index_width = std::string::npos;
  std::string index_line;
  bool skipped = false;
  // Its objects of each kind as one run. A route of the id "acme" keeps its HTTP routers one by
  // one too: the ACME challenge router may have to stand among them.
  std::array<Piece, kKindCount> runs;
  std::vector<Piece> acme_routers;
};

void Derive(RouteSlot& s) {
  if (s.derived) return;
  s.sort_key = SortDomainKey(s.row->Domain);
  s.hostnames = s.row->Hostnames();
  s.wildcard = std::ranges::any_of(s.hostnames, [](const auto& h) { return h.starts_with("*."); });
  s.derived = true;
}

// Renders one route's line and objects; `target_host` is the host the proxy dials.
Status RenderSlot(RouteSlot& s, const std::string& target_host, std::vector<std::string> shadowed,
                  const Config& config) {
  s.rendered = false;
  Route local;
  const Route* route = s.row;
  if (target_host != route->TargetHost) {
    local = *route;
    local.TargetHost = target_host;
    route = &local;
  }
  const Route& r = *route;
  s.target_host = target_host;
  s.shadowed = std::move(shadowed);
  s.managed = Managed(config);
  s.acme = config.ACMEEnabled;
  s.label = Label(r);
  s.label_chars = Chars(s.label);
  s.index_rest = IndexRest(r);
  s.index_width = std::string::npos;
  s.skipped = false;
  s.runs = {};
  s.acme_routers.clear();
  if (r.Enabled && !r.RouteID.empty()) {
    Doc doc;
    RenderCtx ctx{.shadowed = s.shadowed};
    const std::string name = "kd-" + r.RouteID;
    const std::string& label = s.label;
    if (r.IsStream()) {
      if (!r.TargetHost.empty() && r.TargetPort > 0 && r.ListenPort > 0 && Writable(r)) {
        RenderStream(doc, ctx, name, label, r);
      } else {
        s.skipped = true;
      }
    } else if (r.IsRedirect()) {
      if (!r.Domain.empty() && !strings::Trim(r.RedirectURL).empty() && RedirectWritable(r)) {
        RenderRedirect(doc, ctx, name, label, r, config);
      } else {
        s.skipped = true;
      }
    } else if (!r.Domain.empty() && !r.TargetHost.empty() && r.TargetPort > 0 && Writable(r)) {
      if (r.IsPassthrough()) {
        RenderPassthrough(doc, ctx, name, label, r, config);
      } else {
        RenderHTTP(doc, ctx, name, label, r, config);
      }
    } else {
      s.skipped = true;
    }
    auto pieces = PiecesOf(doc, ctx);
    if (!pieces) return Fail(pieces.error());
    for (std::size_t k = 0; k < kKindCount; ++k) s.runs[k] = JoinedRun((*pieces)[k]);
    if (r.RouteID == "acme") s.acme_routers = std::move((*pieces)[kHTTPRouters]);
  }
  s.rendered = true;
  return Ok();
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

std::string BlocksDoc(const KindPieces& pieces) {
  PieceText out;
  AppendDoc(out, RefsOf(pieces));
  return out.Joined();
}

Result<std::string> RenderBlocks(const std::vector<Block>& active, bool tcp_routes) {
  const std::vector<std::string> none;
  RenderCtx ctx{.shadowed = none};
  Doc doc;
  std::vector<std::string> clauses;
  for (const Block& b : active) clauses.push_back(fmt::format("ClientIP(`{}`)", b.CIDR));
  std::string client = Join(clauses, " || ");
  doc.http.middlewares.emplace(
      "kd-blocked",
      MiddlewareNode("ipAllowList",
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
  auto pieces = PiecesOf(doc, ctx);
  if (!pieces) return Fail(pieces.error());
  return "# Generated by keldra (gateway) — do NOT edit by hand; changes are overwritten.\n"
         "# Blocked clients — every listed IP/CIDR gets 403 above every route (Gateway → Blocked "
         "clients).\n" +
         BlockIndex(active) + BlocksDoc(*pieces);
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
    auto [cp, len] = DecodeRune(text, i);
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

namespace {

// The routes file's objects, kind by kind in the file's order, into `out`: the routes' in the
// order of the routes, and the challenge router among them where its name ranks it (with a route
// of the id "acme", else last).
void RouteObjects(KindRefs& out, const std::vector<RouteSlot*>& sorted, const Piece* challenge,
                  std::int64_t challenge_rank) {
  for (std::size_t k = 0; k < kKindCount; ++k) {
    out[k].clear();
    out[k].reserve(sorted.size() + 1);
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t k = 0; k < kKindCount; ++k) {
      if (k == kHTTPRouters && challenge != nullptr &&
          static_cast<std::int64_t>(i) == challenge_rank) {
        const std::vector<Piece>& pieces = sorted[i]->acme_routers;
        auto at =
            std::ranges::find_if(pieces, [&](const Piece& p) { return challenge->name < p.name; });
        for (auto it = pieces.begin(); it != at; ++it) out[k].push_back(RunOf(*it));
        out[k].push_back(RunOf(*challenge));
        for (auto it = at; it != pieces.end(); ++it) out[k].push_back(RunOf(*it));
        continue;
      }
      const Piece& run = sorted[i]->runs[k];
      if (!run.text.empty()) out[k].push_back(RunOf(run));
    }
  }
  if (challenge != nullptr && challenge_rank == kUnranked) {
    out[kHTTPRouters].push_back(RunOf(*challenge));
  }
}

// The routes a file lists, in its order: by domain as InFileOrder's key sorts it, path prefix
// and id.
std::vector<RouteSlot*> InFileOrder(const std::vector<RouteSlot*>& slots) {
  std::vector<RouteSlot*> list;
  for (RouteSlot* s : slots) {
    Derive(*s);
    if (s->row->ExposesGateway()) list.push_back(s);
  }
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const Route& ra = *list[a]->row;
    const Route& rb = *list[b]->row;
    if (ra.Domain != rb.Domain) {
      if (list[a]->sort_key != list[b]->sort_key) return list[a]->sort_key < list[b]->sort_key;
      return ra.Domain < rb.Domain;
    }
    if (ra.PathPrefix != rb.PathPrefix) return ra.PathPrefix < rb.PathPrefix;
    if (ra.RouteID != rb.RouteID) return ra.RouteID < rb.RouteID;
    return a < b;
  });
  std::vector<RouteSlot*> sorted;
  sorted.reserve(list.size());
  for (std::size_t i : order) sorted.push_back(list[i]);
  return sorted;
}

// The index of the routes file, appended to `out`: one line per route, labels padded to
// `width`.
void AppendIndex(PieceText& out, const std::vector<RouteSlot*>& sorted, std::size_t width,
                 std::size_t active_blocks) {
  out.Own("#\n" + fmt::format("# Routes ({}):\n", sorted.size()));
  for (RouteSlot* s : sorted) {
    if (s->index_width != width) {
      s->index_line = NoBreaks("#   " + PadRight(s->label, width) + s->index_rest) + "\n";
      s->index_width = width;
    }
    out.Add(s->index_line);
  }
  if (active_blocks > 0) {
    out.Own(fmt::format("# Blocked clients: {} → {}\n", active_blocks, kBlocksFile));
  }
  out.Add("#\n");
}

// What a render puts the routes file together in: the text, which points into the slots and the
// challenge router's object, and the objects kind by kind. A table keeps it from one render to
// the next, so that the room these take for thousands of routes is not mapped afresh each time.
struct RenderRoom {
  std::optional<Piece> challenge;
  KindRefs objects;
  PieceText text;
};

// Renders both files from the routes a file lists, in its order (InFileOrder), of which those
// not rendered since they last changed are rendered now, the others' objects taken as they are.
Result<TableFiles> RenderSlots(const std::vector<RouteSlot*>& sorted,
                               const std::vector<Block>& blocks, const Config& config,
                               TimePoint now, const TargetOverride& target, RenderRoom& room) {
  std::int64_t challenge_rank = kUnranked;
  // The domains wildcards stand for: only names directly under one can be given way to.
  std::unordered_set<std::string_view> wildcard_parents;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    Derive(*sorted[i]);
    const Route& r = *sorted[i]->row;
    if (r.RouteID == "acme") challenge_rank = static_cast<std::int64_t>(i);
    if (!sorted[i]->wildcard || !r.Enabled || r.IsStream()) continue;
    for (const std::string& h : sorted[i]->hostnames) {
      if (h.starts_with("*.")) wildcard_parents.insert(std::string_view(h).substr(2));
    }
  }
  ExplicitNames names;
  std::unordered_set<std::string_view> explicit_seen;
  for (std::size_t i = 0; i < sorted.size() && !wildcard_parents.empty(); ++i) {
    const Route& r = *sorted[i]->row;
    if (!r.Enabled || r.RouteID.empty() || r.IsStream()) continue;
    for (const std::string& h : sorted[i]->hostnames) {
      const std::size_t dot = h.find('.');
      if (h.starts_with("*.") || dot == std::string::npos ||
          !wildcard_parents.contains(std::string_view(h).substr(dot + 1))) {
        continue;
      }
      if (explicit_seen.insert(h).second) names.Add(h);
    }
  }

  std::size_t width = 0;
  std::vector<std::string> skipped;
  for (RouteSlot* s : sorted) {
    const Route& r = *s->row;
    std::optional<std::string> local = target ? target(r) : std::nullopt;
    const std::string& host = local ? *local : r.TargetHost;
    std::vector<std::string> shadowed;
    if (s->wildcard && r.Enabled && !r.IsStream()) shadowed = names.Shadowed(s->hostnames);
    if (!s->rendered || s->target_host != host || s->shadowed != shadowed ||
        s->managed != Managed(config) || s->acme != config.ACMEEnabled) {
      if (auto st = RenderSlot(*s, host, std::move(shadowed), config); !st) return Fail(st.error());
    }
    width = std::max(width, s->label_chars);
    if (s->skipped) skipped.push_back(r.RouteID);
  }
  width = std::min(width, kMaxLabelWidth);

  KindRefs& objects = room.objects;
  std::optional<Piece>& challenge = room.challenge;
  RouteObjects(objects, sorted, nullptr, kUnranked);
  challenge.reset();
  if (Managed(config) && config.ACMEEnabled && !objects[kHTTPRouters].empty()) {
    const std::vector<std::string> none;
    RenderCtx ctx{.shadowed = none};
    Doc doc;
    doc.http.routers.emplace("kd-acme-challenge",
                             Router(kACMEPath, "acme-http@internal", {"web"}, {}, kACMEPriority));
    ctx.Note("http.routers/kd-acme-challenge",
             "ACME HTTP-01 challenges → Traefik's own solver (every host except passthrough ones, "
             "which answer their own)");
    auto pieces = PiecesOf(doc, ctx);
    if (!pieces) return Fail(pieces.error());
    challenge = std::move((*pieces)[kHTTPRouters].front());
    RouteObjects(objects, sorted, &*challenge, challenge_rank);
  }
  std::vector<Block> active = ActiveBlocks(blocks, now);
  const bool tcp_routes = !objects[kTCPRouters].empty();

  TableFiles files;
  files.Skipped = std::move(skipped);
  if (!objects[kHTTPRouters].empty() || tcp_routes || !objects[kUDPRouters].empty()) {
    PieceText& text = room.text;
    text.Clear();
    files.Routes = &text;
    text.Add(
        "# Generated by keldra (gateway) — do NOT edit by hand; changes are overwritten.\n"
        "# Manage routes in the keldra admin panel → Gateway.\n");
    if (Managed(config)) {
      text.Own(fmt::format("# keldra-gateway: http_port={} https_port={}\n",
                           config.HTTPPort == 0 ? 80 : config.HTTPPort,
                           config.HTTPSPort == 0 ? 443 : config.HTTPSPort));
    }
    AppendIndex(text, sorted, width, active.size());
    AppendDoc(text, objects);
  }
  if (!active.empty()) {
    auto text = RenderBlocks(active, tcp_routes);
    if (!text) return Fail(text.error());
    files.Blocks = std::move(*text);
  }
  return files;
}

// Whether two rows render alike: every member compared, but the publishing options and state,
// which no file holds.
bool SameRow(const Route& a, const Route& b) {
  bool same = true;
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (std::equality_comparable<M>) same = same && a.*(f.member) == b.*(f.member);
  });
  return same;
}

// Whether two rows of the same id stand in the same place of a file, whatever the others are
// (InFileOrder's keys, and whether the file lists them at all).
bool SamePlace(const Route& a, const Route& b) {
  return a.Domain == b.Domain && a.PathPrefix == b.PathPrefix && a.RouteID == b.RouteID &&
         a.ExposesGateway() == b.ExposesGateway();
}

}  // namespace

Result<Files> RenderFiles(const std::vector<Route>& routes, const std::vector<Block>& blocks,
                          const Config& config, TimePoint now) {
  std::vector<RouteSlot> slots(routes.size());
  std::vector<RouteSlot*> refs;
  refs.reserve(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    slots[i].row = &routes[i];
    refs.push_back(&slots[i]);
  }
  RenderRoom room;
  auto rendered = RenderSlots(InFileOrder(refs), blocks, config, now, nullptr, room);
  if (!rendered) return Fail(rendered.error());
  Files files{.Blocks = std::move(rendered->Blocks), .Skipped = std::move(rendered->Skipped)};
  if (rendered->Routes) files.Routes = rendered->Routes->Joined();
  return files;
}

std::string PieceText::Joined() const {
  std::string out;
  out.reserve(size_);
  for (std::string_view p : pieces_) out += p;
  return out;
}

struct RouteTable::Impl {
  struct Held {
    Route row;
    RouteSlot slot;
  };
  std::map<std::uint64_t, Held> rows;
  RenderRoom room;
  // The routes the files list, in their order, while no row came, went or moved in it: a
  // change of anything else (a target, say) needs no sort of thousands of routes.
  std::optional<std::vector<RouteSlot*>> in_file_order;

  void Put(Route row) {
    auto [it, added] = rows.try_emplace(row.ID);
    Held& held = it->second;
    if (!added && SameRow(held.row, row)) {
      held.row = std::move(row);
      return;
    }
    if (added || !SamePlace(held.row, row)) in_file_order.reset();
    held.row = std::move(row);
    held.slot = RouteSlot{};
    held.slot.row = &held.row;
  }

  void Remove(std::uint64_t id) {
    if (rows.erase(id) > 0) in_file_order.reset();
  }

  const std::vector<RouteSlot*>& InOrder() {
    if (!in_file_order) {
      std::vector<RouteSlot*> slots;
      slots.reserve(rows.size());
      for (auto& [_, held] : rows) slots.push_back(&held.slot);
      in_file_order = InFileOrder(slots);
    }
    return *in_file_order;
  }
};

RouteTable::RouteTable() : impl_(std::make_unique<Impl>()) {}
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

void RouteTable::Reset(std::vector<Route> rows) {
  std::unordered_set<std::uint64_t> ids;
  for (const Route& r : rows) ids.insert(r.ID);
  if (std::erase_if(impl_->rows, [&](const auto& entry) { return !ids.contains(entry.first); }) >
      0) {
    impl_->in_file_order.reset();
  }
  for (Route& r : rows) impl_->Put(std::move(r));
}

void RouteTable::Put(Route row) { impl_->Put(std::move(row)); }

void RouteTable::Remove(std::uint64_t id) { impl_->Remove(id); }

const Route* RouteTable::Find(std::uint64_t id) const {
  auto it = impl_->rows.find(id);
  return it == impl_->rows.end() ? nullptr : &it->second.row;
}

std::vector<const Route*> RouteTable::Rows() const {
  std::vector<const Route*> out;
  out.reserve(impl_->rows.size());
  for (const auto& [_, held] : impl_->rows) out.push_back(&held.row);
  return out;
}

Result<TableFiles> RouteTable::Render(const std::vector<Block>& blocks, const Config& config,
                                      TimePoint now, const TargetOverride& target) {
  return RenderSlots(impl_->InOrder(), blocks, config, now, target, impl_->room);
}

}  // namespace keldra::gateway::files
