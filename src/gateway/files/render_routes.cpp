/*
 * Turns a single route into Traefik objects in a Doc, and notes a comment for each object in the
 * RenderCtx under its section, kind and name. RenderSlot picks the render function by the route's
 * mode after checking that the needed fields are there, so the functions here do not check them
 * again. PiecesOf then emits the Doc as YAML and looks the comments up by the same key, so a note
 * whose key differs from its object's name is lost. Object names are the caller's kd- name, alone
 * or with a suffix, and routers refer to services and middlewares by those names. IndexRest and
 * EntryPointsNamed stand apart from the Doc: one words the route's line in the index, the other
 * lists the entry points that the stream routers refer to.
 */
#include <fmt/format.h>

#include "gateway/files/render.h"
#include "gateway/files/rendering.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"

// Each kind of route as the objects it writes: an http route's service, transport, rule,
// middleware chain and routers; a redirect's; a passthrough's TCP and HTTP halves; a stream's
// entry point, router and service; and its line in the file's index.
namespace keldra::gateway::files {

namespace rendering {

namespace {

// Builds the body of the headers middleware and the words that describe it. Each setting that
// writes a key also adds a note, so empty notes mean an empty body, and nullopt then tells Chain
// to write no middleware. A new setting must add its note too, or a route with only that setting
// would lose it.
std::pair<std::optional<Node>, std::vector<std::string>> HeadersMiddleware(const Route& r) {
  Node h = Node::Map();
  std::vector<std::string> notes;
  auto request = ParseHeaderLines(r.RequestHeaders);
  if (!request.empty()) notes.push_back(fmt::format("{} request header(s)", request.size()));
  std::string_view host = strings::Trim(r.HostHeaderValue);
  if (r.HostHeaderMode == "custom" && !host.empty()) {
    // Set after the count was noted, so the count covers only the lines of RequestHeaders. A Host
    // entry parsed from those lines is overwritten: the custom mode wins.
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
  // Browsers ignore HSTS received over plain HTTP, so it is written only for a route with TLS.
  // 63072000 seconds are 730 days of 86400 seconds.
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
  // References only: the writer must not outlive the arguments of RenderHTTP, where it is made and
  // used.
  Doc& doc;
  RenderCtx& ctx;
  const std::string& name;
  const std::string& label;
  const Route& r;

  // The kind and object given here must be those the object was stored under, as the comment is
  // found again only by that key. The label goes into the comment alone, not into a name.
  void Note(std::string_view kind, const std::string& object, std::string_view text) {
    ctx.Note(Key("http", kind, object), label + " — " + std::string(text));
  }

  // The service and, when the route sets one, its servers transport.
  void WriteService() {
    // An empty scheme reads as http. The extra servers have no scheme of their own and take this
    // one, so one route cannot mix http and https upstreams.
    std::string scheme = r.TargetScheme.empty() ? std::string("http") : r.TargetScheme;
    std::string url = fmt::format("{}://{}:{}", scheme, HostForAddress(r.TargetHost), r.TargetPort);
    Node servers = Node::Seq();
    servers.Push(Node::Map().Set("url", Node::Text(url)));
    auto extra = r.ExtraServers();
    for (const std::string& s : extra) {
      servers.Push(Node::Map().Set("url", Node::Text(scheme + "://" + s)));
    }
    Node lb = LoadBalancer(std::move(servers));
    // Traefik passes the client's Host on by default; with false the upstream sees the host of its
    // own URL. The custom mode is handled by HeadersMiddleware instead.
    if (r.HostHeaderMode == "upstream") lb.Set("passHostHeader", Node::Bool(false));
    // Has to come before the load balancer is moved into the service below, since it may add the
    // serversTransport reference to it.
    WriteTransport(scheme, lb);
    std::int64_t interval = r.EffectiveHealthCheckInterval();
    if (interval > 0) {
      lb.Set("healthCheck", Node::Map()
                                .Set("path", Node::Text(strings::Trim(r.HealthCheckPath)))
                                .Set("interval", Node::Text(fmt::format("{}s", interval)))
                                .Set("timeout", Node::Text("5s")));
    }
    // The cookie bears the route's object name, so routes sharing a domain do not overwrite each
    // other's. Secure is set only with TLS: over plain HTTP a browser would not send such a cookie
    // back, and the client would lose its upstream.
    if (r.Sticky) {
      Node cookie = Node::Map();
      cookie.Set("name", Node::Text(name));
      if (r.TLS) cookie.Set("secure", Node::Bool(true));
      cookie.Set("httpOnly", Node::Bool(true));
      lb.Set("sticky", Node::Map().Set("cookie", std::move(cookie)));
    }
    doc.http.services.emplace(name, Service(std::move(lb)));
    // The main target plus the extra ones: with two extra servers the comment reads "3 upstreams"
    // and names the main one as first. Health check and stickiness are mentioned only in that
    // longer form.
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

  // Adds a transport and points the load balancer at it, or leaves both alone when the route needs
  // nothing special. The certificate settings count only for https, so values left over on a route
  // switched to http have no effect, while a timeout alone is enough to need a transport with
  // either scheme.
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
      // Limits the wait for the upstream's response headers, not the time the body takes, so long
      // downloads are not cut off by it.
      t.Set("forwardingTimeouts",
            Node::Map().Set("responseHeaderTimeout", Node::Text(fmt::format("{}s", timeout))));
      notes.push_back(fmt::format("upstream response timeout {}s", timeout));
    }
    doc.http.transports.emplace(transport, std::move(t));
    Note("serversTransports", transport, Join(notes, ", "));
    // The service finds its transport by this name, so it must be the one emplaced above.
    lb.Set("serversTransport", Node::Text(transport));
  }

  // The middleware chain, in its fixed order.
  std::vector<std::string> Chain(const std::vector<std::string>& prefixes) {
    // Traefik runs a router's middlewares in the order of this list, so moving a block below
    // changes what a request goes through. The address, rate and connection limits stand before
    // the authentication, so a client they refuse causes no request to the auth service.
    std::vector<std::string> chain;
    // Defines one middleware, notes its comment and appends its name to the chain. The three
    // belong together: a middleware that is defined but not in the chain would never run, and a
    // name without a definition would break the router.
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
    // The burst is twice the rate: 50 requests per second give average 50 and burst 100.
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
    // Runs before the prefix is stripped or added, so the auth service is told the path the client
    // asked for. Its answer's body is capped at 1048576 bytes, which is 1 MiB.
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
    // The prefixes are those the rule matched on, so a request that gets here carries one of them.
    // A route without prefixes has nothing to strip and gets no middleware.
    if (r.StripPrefix && !prefixes.empty()) {
      add("-strip", "stripPrefix", Node::Map().Set("prefixes", Node::Texts(prefixes)),
          "strip " + Join(prefixes, ", ") + " before forwarding");
    }
    // Comes after the strip, so both can be used to swap a prefix: with /app stripped and /v2
    // added, /app/x becomes /x and then /v2/x. In the other order /v2/app/x would no longer begin
    // with the prefix to strip. A lone slash would add nothing and is passed over.
    std::string_view add_prefix = strings::Trim(r.AddPrefix);
    if (!add_prefix.empty() && add_prefix != "/") {
      add("-addprefix", "addPrefix", Node::Map().Set("prefix", Node::Text(add_prefix)),
          "prepend " + std::string(add_prefix));
    }
    if (r.Compress) add("-compress", "compress", Node::Map(), "compress responses");
    // Traefik's buffering reads the request body before it forwards the request, which is what
    // lets it refuse one that is too large before the upstream sees it.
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

  // Without TLS a single router on :80 carries the whole chain. With TLS that router moves to :443
  // under the same name, and a second one on :80 only sends clients over to it.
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
    // Carries the redirect alone: the route's own chain runs once the client returns over https.
    // The service is named because a Traefik router must have one, but the redirect answers first.
    doc.http.routers.emplace(name + "-http", Router(rule, name, {"web"}, {redirect}));
    Note("routers", name + "-http", "http router (redirects to https)");
  }
};

// Short words for the settings shown at the end of the index line. Passthrough, stream and
// redirect routes give none, as their render functions write no middleware from these settings.
std::vector<std::string> RouteExtras(const Route& r) {
  std::vector<std::string> out;
  if (r.IsPassthrough() || r.IsStream() || r.IsRedirect()) return out;
  auto hosts = r.Hostnames();
  // The first hostname is not counted as an alias: three hostnames give "2 aliases". The size
  // check also keeps the unsigned subtraction from wrapping around when there are none.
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

}  // namespace

// Joins hosts, path prefixes and methods into one Traefik rule. The false passed to HostsRule asks
// for the form HTTP routers use; the TCP router of a passthrough passes true.
std::string HTTPRule(const RenderCtx& ctx, const Route& r,
                     const std::vector<std::string>& prefixes) {
  std::string rule = ctx.HostsRule(r, false);
  if (prefixes.size() == 1) {
    rule += fmt::format(" && PathPrefix(`{}`)", prefixes[0]);
  } else if (prefixes.size() > 1) {
    // Several prefixes need the parentheses because && binds tighter than ||: without them, hosts
    // && /a || /b would match /b on any host.
    std::vector<std::string> parts;
    for (const auto& p : prefixes) parts.push_back(fmt::format("PathPrefix(`{}`)", p));
    rule += " && (" + Join(parts, " || ") + ")";
  }
  // Read-only is part of the match, not a middleware: a POST does not match this router at all, so
  // it goes to another router that matches it or gets Traefik's 404.
  if (r.ReadOnly) rule += " && (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`))";
  return rule;
}

void RenderHTTP(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                const Route& r, const Config& cfg) {
  HTTPWriter w{.doc = doc, .ctx = ctx, .name = name, .label = label, .r = r};
  w.WriteService();
  // Read once and given to both the rule and the chain, so that what is matched and what is
  // stripped stay the same.
  auto prefixes = r.PathPrefixes();
  std::string rule = HTTPRule(ctx, r, prefixes);
  auto chain = w.Chain(prefixes);
  w.WriteRouters(rule, chain, cfg);
}

void RenderRedirect(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                    const Route& r, const Config& cfg) {
  std::string target(strings::Trim(r.RedirectURL));
  std::string mw = name + "-redirect";
  Node body = Node::Map();
  if (r.RedirectPreservePath) {
    // The captured path brings its own leading slash, so a target ending in /base/ would turn /x
    // into /base//x; without its trailing slashes it gives /base/x. A request URL without a path
    // leaves the group empty and leads to the bare target.
    std::string base = target;
    while (base.ends_with('/')) base.pop_back();
    body.Set("regex", Node::Text("^https?://[^/]+(/.*)?$"));
    body.Set("replacement", Node::Text(base + "${1}"));
  } else {
    // Matches the whole URL, so the path and query are dropped and any request lands on the target
    // itself.
    body.Set("regex", Node::Text("^.*$"));
    body.Set("replacement", Node::Text(target));
  }
  body.Set("permanent", Node::Bool(r.RedirectPermanent));
  doc.http.middlewares.emplace(mw, MiddlewareNode("redirectRegex", std::move(body)));
  ctx.Note(Key("http", "middlewares", mw),
           fmt::format("{} — {} → {}{}", label, r.RedirectPermanent ? "301" : "302", target,
                       r.RedirectPreservePath ? " (path kept)" : ""));
  std::string rule = ctx.HostsRule(r, false);
  // The middleware answers each request, so the service is never reached; noop@internal is
  // Traefik's built-in one and fills the place a router must have filled.
  doc.http.routers.emplace(name, Router(rule, "noop@internal", {"web"}, {mw}));
  ctx.Note(Key("http", "routers", name), label + " — redirect on :80");
  // The TLS handshake comes before any redirect, so :443 needs a router with a certificate of its
  // own. It shares the middleware with the one on :80.
  if (r.TLS) {
    doc.http.routers.emplace(name + "-tls", Router(rule, "noop@internal", {"websecure"}, {mw}, 0,
                                                   CertTLS(WantsACME(cfg, r))));
    ctx.Note(Key("http", "routers", name + "-tls"),
             label + " — redirect on :443 (with certificate)");
  }
}

void RenderPassthrough(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                       const Route& r, const Config& cfg) {
  // The TCP section is made only when a route needs it, as PiecesOf leaves out a section that is
  // not there.
  if (!doc.tcp) doc.tcp.emplace();
  std::string host = HostForAddress(r.TargetHost);
  // A TargetHTTPSPort of 0 or less falls back to 443. IndexRest applies the same fallback, so the
  // two must change together.
  std::string address =
      fmt::format("{}:{}", host, r.TargetHTTPSPort > 0 ? r.TargetHTTPSPort : std::int64_t{443});
  std::string tls = name + "-tls";
  doc.tcp->services.emplace(tls, Service(LoadBalancer(AddressServers({address}))));
  ctx.Note(Key("tcp", "services", tls), label + " — raw TLS to the other proxy at " + address);
  Node router = Node::Map();
  router.Set("rule", Node::Text(ctx.HostsRule(r, true)));
  router.Set("service", Node::Text(tls));
  router.Set("entryPoints", Node::Texts({"websecure"}));
  // With passthrough Traefik forwards the encrypted bytes and holds no certificate for the host,
  // so the other proxy has to present one, and no HTTP middleware can apply on :443.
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
  // RenderSlots adds a router that sends ACME challenges to this Traefik's own solver under the
  // same two conditions. This one claims them back for the passthrough host, which works only
  // while kPassthroughACMEPriority ranks above kACMEPriority.
  if (Managed(cfg) && cfg.ACMEEnabled) {
    std::string acme = name + "-acme";
    // The parentheses keep the path condition on the whole host rule, should that rule hold an ||
    // between hosts.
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
  // Must be spelled exactly as EntryPointsNamed spells it, or the router would refer to an entry
  // point that does not exist: tcp on port 5432 gives kd-tcp-5432.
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
    // UDP routers in Traefik have no rule, as a datagram names no host: the listening port alone
    // decides where traffic goes.
    doc.udp->routers.emplace(
        name,
        Node::Map().Set("entryPoints", Node::Texts({entry})).Set("service", Node::Text(name)));
    ctx.Note(Key("udp", "routers", name), label + " — " + summary);
    return;
  }
  if (!doc.tcp) doc.tcp.emplace();
  doc.tcp->services.emplace(name, Service(LoadBalancer(AddressServers(upstreams))));
  ctx.Note(Key("tcp", "services", name), label + " — tcp upstream(s)");
  // Plain TCP carries no server name, and HostSNI with a star is the rule Traefik takes for that.
  // It matches each connection on the entry point, so the port alone tells streams apart.
  doc.tcp->routers.emplace(name, Node::Map()
                                     .Set("rule", Node::Text("HostSNI(`*`)"))
                                     .Set("service", Node::Text(name))
                                     .Set("entryPoints", Node::Texts({entry})));
  ctx.Note(Key("tcp", "routers", name), label + " — " + summary);
}

// The part of an index line after the label. It must not depend on the label width, because
// RenderSlot keeps it and AppendIndex pads the label anew when the width changes. It is also
// called for disabled and skipped routes, so it has to cope with fields that are empty or zero.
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
    // Shows the ports with their fallbacks. The 80 can appear only for a route that writes no
    // objects, since RenderSlot renders a passthrough only with a TargetPort above 0.
    target = fmt::format("{}:{} (tls, sni) · :{} (http)", r.TargetHost,
                         r.TargetHTTPSPort > 0 ? r.TargetHTTPSPort : std::int64_t{443},
                         r.TargetPort > 0 ? r.TargetPort : std::int64_t{80});
  } else {
    target = fmt::format("{}://{}:{}", r.TargetScheme.empty() ? "http" : r.TargetScheme,
                         r.TargetHost, r.TargetPort);
  }
  target = OneLine(target);
  // Only streams and plain HTTP routes write their extra servers; for a redirect or passthrough a
  // count would promise upstreams that the file does not hold. Two extra servers show as (+2).
  if ((r.IsStream() || (!r.IsRedirect() && !r.IsPassthrough())) && !extra.empty()) {
    target += fmt::format(" (+{})", extra.size());
  }
  // Padding the kind to 11 characters lines the arrows up: https is followed by six spaces.
  std::string rest = "  " + PadRight(kind, 11) + " → " + target;
  std::string name = OneLine(r.Name);
  if (!name.empty() && name != r.Domain) rest += " · " + name;
  auto extras = RouteExtras(r);
  if (!extras.empty()) rest += " · " + Join(extras, ", ");
  // The names of the route's objects start with this text, so it leads from the index line to the
  // objects further down.
  rest += "  [kd-" + r.RouteID + "]";
  if (!r.Enabled) rest += "  (disabled — not rendered)";
  return rest;
}

}  // namespace rendering

// Lists web and websecure first, whatever the routes are, and without an address; then one entry
// point for each port StreamPorts reports. Routes are filtered by ExposesGateway, the same test
// InFileOrder uses, so a route the file does not list opens no port here.
std::vector<NamedEntryPoint> EntryPointsNamed(const std::vector<Route>& routes) {
  std::vector<NamedEntryPoint> out{{.Name = "web"}, {.Name = "websecure"}};
  std::vector<Route> published;
  for (const Route& r : routes) {
    if (r.ExposesGateway()) published.push_back(r);
  }
  for (const StreamPort& p : StreamPorts(published)) {
    // Named as the stream's router names it: any protocol but udp is written as tcp.
    std::string protocol = p.Protocol == "udp" ? "udp" : "tcp";
    // Port 5432 over tcp becomes the name kd-tcp-5432 and the address :5432/tcp. The name has to
    // follow any change to the one RenderStream builds.
    out.push_back({.Name = fmt::format("kd-{}-{}", protocol, p.Port),
                   .Address = fmt::format(":{}/{}", p.Port, protocol)});
  }
  return out;
}

}  // namespace keldra::gateway::files
