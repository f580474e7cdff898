#include "gateway/files/read.h"

#include <gtest/gtest.h>

#include <random>

#include "gateway/files/render.h"
#include "gateway/files/roundtrip_testing.h"
#include "testing/hostile_text.h"

namespace keldra::gateway::files {
namespace {

using Warnings = std::vector<std::string>;

DynamicRoutes Read(std::string_view yaml) {
  auto r = ParseDynamic(yaml);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : DynamicRoutes{};
}

std::string ErrorOf(std::string_view yaml) {
  auto r = ParseDynamic(yaml);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().Message();
}

TEST(ReadHelpersTest, NamesRulesAddressesAndDurations) {
  EXPECT_EQ(StripProvider("auth@file"), "auth");
  EXPECT_EQ(StripProvider("@x"), "@x");
  EXPECT_EQ(StripProvider("plain"), "plain");

  for (auto [name, id] :
       std::vector<std::pair<std::string, std::string>>{{"kd-1a2b3c4d5e6f-http", "1a2b3c4d5e6f"},
                                                        {"kd-1a2b3c4d5e6f", "1a2b3c4d5e6f"},
                                                        {"kd-Web", ""},
                                                        {"web", ""},
                                                        {"kd-1A2B3C4D5E6F", ""},
                                                        {"kd--1a2b3c4d5e6", ""},
                                                        {"kd-1a2b3c4d5e6f0", ""}}) {
    EXPECT_EQ(RouteIDFromName(name), id) << name;
  }

  struct URLCase {
    std::string text;
    std::optional<ServerURL> want;
  };
  for (const auto& c :
       std::vector<URLCase>{{"https://backend", ServerURL{"https", "backend", 443}},
                            {"h2c://grpc:81", ServerURL{"h2c", "grpc", 81}},
                            {" HTTP://10.0.0.5:8080/path ", ServerURL{"http", "10.0.0.5", 8080}},
                            {"http://[fd00::7]:8443", ServerURL{"http", "fd00::7", 8443}},
                            {"http://host:0", ServerURL{"http", "host", 80}},
                            {"ftp://host", std::nullopt},
                            {"http://", std::nullopt},
                            {"10.0.0.5:80", std::nullopt}}) {
    auto got = ParseServerURL(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->Scheme, c.want->Scheme) << c.text;
      EXPECT_EQ(got->Host, c.want->Host) << c.text;
      EXPECT_EQ(got->Port, c.want->Port) << c.text;
    }
  }

  EXPECT_EQ(SplitHostPort("[fd00::5]:5432")->Host, "fd00::5");
  EXPECT_EQ(SplitHostPort("10.0.0.1:53")->Port, 53);
  for (std::string bad : {":53", "host", "host:0", "host:x", "host:-1"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }

  for (auto [text, seconds] : std::vector<std::pair<std::string, std::int64_t>>{{"30s", 30},
                                                                                {"2m", 120},
                                                                                {"1h", 3600},
                                                                                {"500ms", 0},
                                                                                {"45", 45},
                                                                                {"1m30s", 0},
                                                                                {"1.5s", 0},
                                                                                {"", 0},
                                                                                {" 10s ", 10},
                                                                                {"x", 0}}) {
    EXPECT_EQ(ParseSeconds(text), seconds) << text;
  }
}

TEST(ParseDynamicTest, RoutersBecomeRoutesWithTheirFeatures) {
  auto got = Read(R"y(
http:
  routers:
    app:
      rule: Host(`app.example.com`)
      entryPoints: [web]
      service: app
    app-secure:
      rule: Host(`app.example.com`)
      entryPoints: [websecure]
      service: app@file
      middlewares: [auth@file, headers, chain]
    to-https:
      rule: Host(`other.example.com`)
      entryPoints: [web]
      service: app
      middlewares: [redirect]
    old:
      rule: Host(`old.example.com`)
      service: noop@internal
      middlewares: [moved]
    api:
      rule: Host(`api.example.com`) && (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`))
      service: multi
    write:
      rule: Host(`write.example.com`) && (Method(`GET`) || Method(`POST`))
      service: multi
    acme:
      rule: PathPrefix(`/.well-known/acme-challenge/`)
      service: acme-http@internal
  services:
    app:
      loadBalancer:
        servers: [{url: "http://10.0.0.5:8080"}]
        passHostHeader: false
        healthCheck: {path: /health, interval: 2m}
        sticky: {cookie: {name: s}}
    multi:
      loadBalancer:
        servers:
        - url: http://10.0.0.5:8080
        - url: http://10.0.0.6:8080
        - url: https://10.0.0.7
        - url: "not a url"
  middlewares:
    auth:
      basicAuth:
        users: ["bo:$apr1$x$y", "al:$apr1$x$z"]
    headers:
      headers:
        customRequestHeaders: {X-B: two, host: inner.example.com, X-A: one}
        customResponseHeaders: {X-Frame: DENY}
        contentTypeNosniff: true
        stsSeconds: 300
        stsIncludeSubdomains: true
    chain:
      chain: {middlewares: [auth]}
    redirect:
      redirectScheme: {scheme: HTTPS}
    moved:
      redirectRegex:
        regex: ^.*$
        replacement: https://new.example.com${1}
        permanent: true
)y");
  ASSERT_EQ(got.Routes.size(), 3u);
  const Route& api = got.Routes[0];
  EXPECT_EQ(api.Domain, "api.example.com");
  EXPECT_TRUE(api.ReadOnly);
  EXPECT_EQ(api.TargetHost, "10.0.0.5");
  EXPECT_EQ(api.ExtraTargets, "10.0.0.6:8080");
  const Route& app = got.Routes[1];
  EXPECT_EQ(app.Name, "app");
  EXPECT_TRUE(app.TLS);  // the secure twin of the same rule joins it
  EXPECT_EQ(app.HostHeaderMode, "upstream");
  EXPECT_EQ(app.HealthCheckPath, "/health");
  EXPECT_EQ(app.HealthCheckIntervalSeconds, 120);
  EXPECT_TRUE(app.Sticky);
  // The twin guards the same rule: its sign-in joins the route (imported without it, the secure
  // side would be open), the rest of its middlewares do not.
  EXPECT_EQ(app.BasicAuthUsers, "bo:$apr1$x$y\nal:$apr1$x$z");
  EXPECT_TRUE(app.RequestHeaders.empty()) << "the twin's other middlewares are not merged";
  const Route& old = got.Routes[2];
  EXPECT_EQ(old.Mode, "redirect");
  EXPECT_EQ(old.RedirectURL, "https://new.example.com");
  EXPECT_TRUE(old.RedirectPreservePath);
  EXPECT_TRUE(old.RedirectPermanent);
  EXPECT_EQ(old.TargetHost, "redirect");
  // Methods a route cannot limit itself to leave the router out, not open to every method.
  EXPECT_EQ(got.Warnings,
            (Warnings{
                "router acme: it answers certificate challenges (/.well-known/acme-challenge/), "
                "which the gateway's own Traefik answers for every route — skipped",
                "router api: extra server \"https://10.0.0.7\" uses another scheme — dropped",
                "router api: extra server \"not a url\" not understood — dropped",
                "router write: condition (Method(`GET`) || Method(`POST`)) limits the methods "
                "otherwise than a route can (GET, HEAD and OPTIONS together) — skipped",
            }));

  // The secure router alone carries its middlewares onto its own route.
  auto secure = Read(R"y(
http:
  routers:
    app-secure:
      rule: Host(`app.example.com`)
      entryPoints: [websecure]
      service: app
      middlewares: [auth@file, headers, chain]
  services:
    app: {loadBalancer: {servers: [{url: "h2c://grpc:81"}]}}
  middlewares:
    auth: {basicAuth: {users: ["bo:$apr1$x$y", "al:$apr1$x$z"]}}
    headers:
      headers:
        customRequestHeaders: {X-B: two, host: inner.example.com, X-A: one}
        customResponseHeaders: {X-Frame: DENY}
        contentTypeNosniff: true
        stsSeconds: 300
        stsIncludeSubdomains: true
    chain: {chain: {middlewares: [auth]}}
)y");
  ASSERT_EQ(secure.Routes.size(), 1u);
  const Route& r = secure.Routes[0];
  EXPECT_EQ(r.Name, "app-secure");
  EXPECT_TRUE(r.TLS);
  EXPECT_EQ(r.TargetScheme, "h2c");
  EXPECT_EQ(r.TargetPort, 81);
  EXPECT_EQ(r.BasicAuthUsers, "bo:$apr1$x$y\nal:$apr1$x$z");
  EXPECT_EQ(r.RequestHeaders, "X-A: one\nX-B: two");
  EXPECT_EQ(r.HostHeaderMode, "custom");
  EXPECT_EQ(r.HostHeaderValue, "inner.example.com");
  EXPECT_EQ(r.ResponseHeaders, "X-Frame: DENY");
  EXPECT_TRUE(r.SecurityHeaders);
  EXPECT_TRUE(r.HSTS);
  EXPECT_TRUE(r.HSTSIncludeSubdomains);
  // The chain names the same sign-in again: one list of users, no warning.
  EXPECT_TRUE(secure.Warnings.empty()) << secure.Warnings.front();
}

TEST(ParseDynamicTest, WarningsForWhatHasNoEquivalent) {
  auto got = Read(R"y(
http:
  routers:
    any: {rule: "HostRegexp(`.*`)", service: s}
    nohost: {rule: "PathPrefix(`/x`)", service: s}
    noop: {rule: "Host(`noop.example.com`)", service: noop@internal}
    lost: {rule: "Host(`lost.example.com`)", service: elsewhere@docker}
    empty: {rule: "Host(`empty.example.com`)", service: empty}
    badurl: {rule: "Host(`bad.example.com`)", service: bad}
    redirect-empty: {rule: "Host(`r.example.com`)", service: s, middlewares: [blank]}
    transport: {rule: "Host(`t.example.com`)", service: withtransport}
  services:
    s: {loadBalancer: {servers: [{url: "http://s:80"}]}}
    empty: {loadBalancer: {servers: []}}
    bad: {loadBalancer: {servers: [{url: "unix:///sock"}]}}
    withtransport: {loadBalancer: {servers: [{url: "http://t"}], serversTransport: gone@file}}
  middlewares:
    blank: {redirectRegex: {regex: x}}
tcp:
  routers:
    tls-term: {rule: "HostSNI(`db.example.com`)", service: db, tls: {}}
    catchall: {rule: "HostSNI(`*`)", service: db, entryPoints: [websecure]}
    nosni: {rule: "ClientIP(`10.0.0.0/8`)", service: db, tls: {passthrough: true}}
    regexsni: {rule: "HostSNIRegexp(`.+`)", service: db, tls: {passthrough: true}}
    noservice: {rule: "HostSNI(`*`)", service: none}
    badaddr: {rule: "HostSNI(`*`)", service: badaddr}
  services:
    db: {loadBalancer: {servers: [{address: "10.0.0.8:5432"}]}}
    badaddr: {loadBalancer: {servers: [{address: "nowhere"}]}}
udp:
  routers:
    dns: {entryPoints: [dns], service: dns}
  services:
    dns: {loadBalancer: {servers: [{address: "10.0.0.53:53"}, {address: "10.0.0.54:53"}]}}
)y");
  EXPECT_EQ(got.Warnings,
            (Warnings{
                "router any: rule matcher HostRegexp(`.*`) matches host names by a pattern a route "
                "cannot carry (only one label in front of a domain) — skipped",
                "router badurl: server url \"unix:///sock\" not understood — skipped",
                "router empty: service empty has no servers — skipped",
                "router lost: service elsewhere@docker not defined in this file — skipped",
                "router nohost: no Host() in rule \"PathPrefix(`/x`)\" — skipped",
                "router noop: noop service without a redirect — skipped",
                "router redirect-empty: redirect without a replacement URL — skipped",
                "router transport: serversTransport gone@file not defined in this file — ignored",
                "tcp router badaddr: address \"nowhere\" not understood — skipped",
                "tcp router catchall: catch-all on a non keldra entrypoint — set its public port "
                "after import",
                "tcp router noservice: service none has no servers — skipped",
                "tcp router nosni: rule matcher ClientIP(`10.0.0.0/8`) has no equivalent for a TCP "
                "route — skipped",
                "tcp router regexsni: rule matcher HostSNIRegexp(`.+`) matches host names by a "
                "pattern a route cannot carry (only one label in front of a domain) — skipped",
                "tcp router tls-term: TLS-terminating tcp routers have no equivalent — skipped",
                "udp router dns: not on a keldra entrypoint — set its public port after import",
                // The tcp catch-all takes every connection on websecure before any http
                // router, beside a router that may take any host there.
                "router transport: held back with its host group: router any, which can take "
                "requests for the same host names, is not imported (rule matcher "
                "HostRegexp(`.*`) matches host names by a pattern a route cannot carry (only one "
                "label in front of a domain)) — skipped",
                "tcp router catchall: held back with its host group: router any, which can take "
                "requests for the same host names, is not imported (rule matcher "
                "HostRegexp(`.*`) matches host names by a pattern a route cannot carry (only one "
                "label in front of a domain)) — skipped",
            }));
  ASSERT_EQ(got.Routes.size(), 1u);
  EXPECT_EQ(got.Routes[0].Protocol, "udp");
  EXPECT_EQ(got.Routes[0].ExtraTargets, "10.0.0.54:53");
}

// A router's protection comes along whole, chains included, or the router stays out with the
// reason: never imported open.
TEST(ParseDynamicTest, ProtectionIsCarriedOrTheRouterIsSkipped) {
  const std::string common = R"y(
  services:
    s: {loadBalancer: {servers: [{url: "http://10.0.0.8:8080"}]}}
  middlewares:
    lan: {ipAllowList: {sourceRange: [10.0.0.0/8]}}
    office: {ipAllowList: {sourceRange: [192.0.2.0/24]}}
    users: {basicAuth: {users: ["ana:$apr1$x$y"]}}
    sso: {forwardAuth: {address: "http://sso:9091/verify", trustForwardHeader: true}}
    hdr: {headers: {customResponseHeaders: {X-A: one}}}
    errors: {errors: {status: ["500-599"], service: s, query: "/{status}.html"}}
    digest: {digestAuth: {users: ["ana:realm:abc"]}}
    plugged: {plugin: {sablier: {names: x}}}
    admin-chain: {chain: {middlewares: [lan, hdr]}}
    outer-chain: {chain: {middlewares: [admin-chain, sso@file]}}
    users-chain: {chain: {middlewares: [users, digest]}}
    narrower: {chain: {middlewares: [lan, office]}}
    loop-a: {chain: {middlewares: [loop-b]}}
    loop-b: {chain: {middlewares: [loop-a]}}
)y";
  struct Case {
    std::string name;
    std::string middlewares;
    std::string allow_list, basic_auth, forward_auth;  // of the route, when one comes out
    std::string warning;                               // the one warning, empty for none
  };
  const Case cases[] = {
      {"allow list in a chain", "[admin-chain]", "10.0.0.0/8", "", "", ""},
      {"chains in chains", "[outer-chain]", "10.0.0.0/8", "", "http://sso:9091/verify", ""},
      {"the same allow list twice", "[lan, admin-chain]", "10.0.0.0/8", "", "", ""},
      {"a harmless kind is only dropped", "[users, errors]", "", "ana:$apr1$x$y", "",
       "router app: middleware errors has no equivalent in the route model — dropped"},
      {"an unknown sign-in", "[users-chain]", "", "", "",
       "router app: middleware digest (in chain users-chain) (digestAuth) may protect the route "
       "and has no equivalent in the route model — skipped"},
      {"a plugin", "[plugged]", "", "", "",
       "router app: middleware plugged (plugin) may protect the route and has no equivalent in "
       "the route model — skipped"},
      {"two allow lists", "[narrower]", "", "", "",
       "router app: middleware office (in chain narrower) adds a second allow list, which the "
       "route cannot hold beside the first — skipped"},
      {"defined elsewhere", "[lan, authelia@docker]", "", "", "",
       "router app: middleware authelia@docker not defined in this file, and it may be what "
       "protects the route — skipped"},
      {"a chain naming itself", "[loop-a]", "", "", "",
       "router app: middleware loop-a (in chain loop-b) is a chain that contains itself — "
       "skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Read(
        "http:\n  routers:\n    app: {rule: \"Host(`app.example.com`)\", service: s, "
        "middlewares: " +
        c.middlewares + "}\n" + common);
    EXPECT_EQ(got.Warnings, c.warning.empty() ? Warnings{} : Warnings{c.warning});
    if (c.warning.ends_with("skipped")) {
      EXPECT_TRUE(got.Routes.empty());
      continue;
    }
    ASSERT_EQ(got.Routes.size(), 1u);
    EXPECT_EQ(got.Routes[0].IPAllowList, c.allow_list);
    EXPECT_EQ(got.Routes[0].BasicAuthUsers, c.basic_auth);
    EXPECT_EQ(got.Routes[0].ForwardAuthURL, c.forward_auth);
  }

  // A plain and a secure router of one rule become one route: the protection of the second
  // joins it, whichever of the two comes first, or the route stays out.
  struct Pair {
    std::string name, plain, secure;
    std::string allow_list;  // empty: no route
  } pairs[] = {
      {"protected second", "[]", "[admin-chain]", "10.0.0.0/8"},
      {"protected first", "[admin-chain]", "[hdr]", "10.0.0.0/8"},
      {"both alike", "[lan]", "[admin-chain]", "10.0.0.0/8"},
      {"two different lists", "[lan]", "[office]", ""},
      {"a sign-in it cannot carry", "[lan]", "[digest]", ""},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    auto got = Read(
        "http:\n  routers:\n"
        "    app: {rule: \"Host(`app.example.com`)\", service: s, entryPoints: [web], "
        "middlewares: " +
        p.plain +
        "}\n"
        "    app-secure: {rule: \"Host(`app.example.com`)\", service: s, "
        "entryPoints: [websecure], middlewares: " +
        p.secure + "}\n" + common);
    if (p.allow_list.empty()) {
      EXPECT_TRUE(got.Routes.empty());
      EXPECT_FALSE(got.Warnings.empty());
      continue;
    }
    ASSERT_EQ(got.Routes.size(), 1u);
    EXPECT_TRUE(got.Routes[0].TLS);
    EXPECT_EQ(got.Routes[0].IPAllowList, p.allow_list);
  }
}

// TCP and UDP routers on entry points of the file's own listen where those entry points do;
// TCP middlewares (an allow list) cannot be carried by a stream.
TEST(ParseDynamicTest, StreamsListenWhereTheirEntryPointsDo) {
  auto got = Read(R"y(
entryPoints:
  postgres: {address: ":5432"}
  dns: {address: "0.0.0.0:53/udp"}
  mixed: {address: "[::]:8443/tcp"}
  web: {address: ":80"}
tcp:
  routers:
    pg: {rule: "HostSNI(`*`)", service: pg, entryPoints: [postgres]}
    guarded: {rule: "HostSNI(`*`)", service: pg, entryPoints: [postgres], middlewares: [lan]}
    six: {rule: "HostSNI(`*`)", service: pg, entryPoints: [mixed]}
    nowhere: {rule: "HostSNI(`*`)", service: pg, entryPoints: [dns]}
  services:
    pg: {loadBalancer: {servers: [{address: "10.0.0.5:5432"}]}}
udp:
  routers:
    resolver: {entryPoints: [dns], service: dns}
    tcp-only: {entryPoints: [postgres], service: dns}
  services:
    dns: {loadBalancer: {servers: [{address: "10.0.0.53:53"}]}}
)y");
  EXPECT_EQ(got.Warnings,
            (Warnings{"tcp router guarded: middlewares lan have no equivalent for tcp routes — "
                      "skipped",
                      "tcp router nowhere: catch-all on a non keldra entrypoint — set its public "
                      "port after import",
                      "udp router tcp-only: not on a keldra entrypoint — set its public port "
                      "after import",
                      // Both take every connection there: either may have had any of them.
                      "tcp router pg: held back with its host group: tcp router guarded, which "
                      "can take requests for the same host names, is not imported (middlewares "
                      "lan have no equivalent for tcp routes) — skipped"}));
  std::map<std::string, std::int64_t> ports;
  for (const Route& r : got.Routes) ports[r.Protocol + " " + r.Name] = r.ListenPort;
  EXPECT_EQ(ports,
            (std::map<std::string, std::int64_t>{
                {"tcp nowhere", 0}, {"tcp six", 8443}, {"udp resolver", 53}, {"udp tcp-only", 0}}));
}

TEST(ParseDynamicTest, StreamsAndPassthroughPairs) {
  auto got = Read(R"y(
http:
  routers:
    kd-0123456789ab-http: {rule: "Host(`shop.example.com`)", service: shop-http, entryPoints: [web]}
  services:
    shop-http: {loadBalancer: {servers: [{url: "http://10.0.0.9:8080"}]}}
tcp:
  routers:
    kd-0123456789ab-tls:
      rule: HostSNI(`shop.example.com`) || HostSNI(`www.shop.example.com`)
      service: shop
      tls: {passthrough: true}
    pg: {rule: "HostSNI(`*`)", service: pg, entryPoints: [kd-tcp-5432], tls: {}}
  services:
    shop: {loadBalancer: {servers: [{address: "10.0.0.9:8443"}]}}
    pg: {loadBalancer: {servers: [{address: "[fd00::5]:5432"}, {address: "[fd00::6]:5432"}]}}
udp:
  routers:
    kd-00000000000a: {entryPoints: [kd-udp-51820], service: wg}
  services:
    wg: {loadBalancer: {servers: [{address: "10.0.0.20:51820"}]}}
)y");
  EXPECT_TRUE(got.Warnings.empty()) << got.Warnings.front();
  ASSERT_EQ(got.Routes.size(), 3u);
  EXPECT_EQ(got.Routes[0].Name, "pg");
  EXPECT_EQ(got.Routes[0].ListenPort, 5432);
  EXPECT_EQ(got.Routes[0].TargetHost, "fd00::5");
  EXPECT_EQ(got.Routes[0].ExtraTargets, "[fd00::6]:5432");
  EXPECT_EQ(got.Routes[1].RouteID, "00000000000a");
  EXPECT_EQ(got.Routes[1].Protocol, "udp");
  EXPECT_EQ(got.Routes[1].TargetScheme, "udp");
  const Route& shop = got.Routes[2];
  EXPECT_EQ(shop.Mode, "passthrough");
  EXPECT_EQ(shop.RouteID, "0123456789ab");
  EXPECT_TRUE(shop.Name.empty());
  EXPECT_EQ(shop.Aliases, "www.shop.example.com");
  EXPECT_EQ(shop.TargetHTTPSPort, 8443);
  EXPECT_EQ(shop.TargetPort, 8080);
}

TEST(ParseDynamicTest, RefusesWhatDoesNotDecode) {
  std::string big = "http:\n  routers:\n    a: {rule: \"Host(`a.example.com`)\", service: s}\n#";
  big.resize(kMaxDynamicBytes, 'x');
  EXPECT_TRUE(ParseDynamic(big).has_value()) << "exactly the limit is read";
  big += 'x';
  EXPECT_EQ(ErrorOf(big), "not a Traefik dynamic config: document over 1048576 bytes");

  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; j++) laughs += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  laughs += "http: {routers: {a: {rule: \"Host(`a.example.com`)\", service: s}}}\n";
  EXPECT_NE(ErrorOf(laughs).find("too many values"), std::string::npos);

  struct Case {
    std::string yaml;
    std::string error_part;
  };
  for (const auto& c : std::vector<Case>{
           {"- http\n- tcp\n", "must be a mapping"},
           {"just text", "must be a mapping"},
           {"http: [1, 2]", "http must be a mapping"},
           {"http: {routers: {a: {rule: [x]}}}", "http.routers.a.rule must be a text"},
           {"http: {routers: {a: {priority: high}}}", "http.routers.a.priority must be"},
           {"http: {routers: {a: {entryPoints: web}}}", "entryPoints must be a list"},
           {"http: {services: {s: {loadBalancer: {passHostHeader: \"false\"}}}}",
            "passHostHeader must be true or false"},
           {"http: {middlewares: {m: {rateLimit: {average: 1.5}}}}", "average must be"},
           {"http: {routers: {a: {rule: x}, a: {rule: y}}}", "mapping key a already defined"},
           {"http:\n  routers:\n    a: {rule: x}\n  routers: {}\n", "already defined"},
           {"tcp: {routers: {a: {tls: {passthrough: maybe}}}}", "passthrough must be"},
           {"\x01\x02\xff\xfe binary", "not a Traefik dynamic config"},
           {"http: {routers: {a: {rule: \"unterminated}}}", "not a Traefik dynamic config"},
           {"tls:\n  certificates:\n  - certFile: /c.pem\n",
            "no routers found (expected http/tcp/udp sections)"},
           {"", "no routers found"},
           // A merge key lends the members of a mapping, and names nothing else.
           {"base: &b [x]\nhttp: {routers: {a: {<<: *b, rule: x}}}",
            "line 2: the merge key << must name a mapping or a list of mappings"},
           {"http: {routers: {a: {<<: text, rule: x}}}", "the merge key << must name a mapping"},
           {"http:\n  routers:\n    a: {<<: {rule: x}, <<: {service: s}}\n", "already defined"},
       }) {
    std::string err = ErrorOf(c.yaml);
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.yaml << " → " << err;
  }
}

TEST(ParseDynamicTest, AHomeLabFileImportsWithItsWarnings) {
  // A hand-written set-up: a dozen routers over two entry points, shared middlewares from other
  // providers, a dashboard on Traefik's own service, a passthrough and a few streams.
  auto got = Read(R"y(
http:
  routers:
    traefik:
      rule: Host(`traefik.home.example.net`)
      entryPoints: [websecure]
      service: api@internal
      middlewares: [lan-only, auth]
      tls: {certResolver: le}
    nextcloud:
      rule: Host(`cloud.home.example.net`)
      entryPoints: [websecure]
      service: nextcloud
      middlewares: [nextcloud-headers, body-limit, compress]
      tls: {certResolver: le}
    nextcloud-http:
      rule: Host(`cloud.home.example.net`)
      entryPoints: [web]
      service: nextcloud
      middlewares: [https-redirect]
    jellyfin:
      rule: Host(`media.home.example.net`) || Host(`jellyfin.home.example.net`)
      entryPoints: [web, websecure]
      service: jellyfin
      tls: {}
    grafana:
      rule: Host(`grafana.home.example.net`) && PathPrefix(`/grafana`)
      entryPoints: [websecure]
      service: grafana
      middlewares: [strip-grafana, authelia@file, lan-only]
      tls: {}
    homeassistant:
      rule: Host(`ha.home.example.net`)
      entryPoints: [websecure]
      service: homeassistant
      middlewares: [retry, ratelimit, inflight]
      tls: {}
    wiki:
      rule: Host(`wiki.home.example.net`) && Method(`GET`)
      entryPoints: [websecure]
      service: wiki
      tls: {}
    old-blog:
      rule: Host(`blog.home.example.net`)
      entryPoints: [web]
      service: noop@internal
      middlewares: [to-new-blog]
    pihole:
      rule: Host(`pihole.home.example.net`) && Path(`/admin`)
      entryPoints: [websecure]
      service: pihole
      middlewares: [add-admin]
      tls: {}
    pihole-api:
      rule: Host(`pihole.home.example.net`) && PathPrefix(`/api`)
      entryPoints: [websecure]
      service: pihole
      middlewares: [add-admin]
      tls: {}
    proxmox:
      rule: Host(`pve.home.example.net`)
      entryPoints: [websecure]
      service: proxmox
      tls: {}
    catch-all:
      rule: HostRegexp(`{sub:[a-z]+}.home.example.net`)
      entryPoints: [websecure]
      service: nextcloud
      priority: 1
  services:
    nextcloud:
      loadBalancer:
        servers: [{url: "http://192.168.1.20:80"}]
    jellyfin:
      loadBalancer:
        servers: [{url: "http://192.168.1.21:8096"}, {url: "http://192.168.1.22:8096"}]
        healthCheck: {path: /health, interval: 30s, timeout: 5s}
    grafana:
      loadBalancer: {servers: [{url: "http://192.168.1.23:3000"}]}
    homeassistant:
      loadBalancer:
        servers: [{url: "http://192.168.1.24:8123"}]
        passHostHeader: true
    wiki:
      loadBalancer: {servers: [{url: "http://192.168.1.25:3000"}]}
    pihole:
      loadBalancer: {servers: [{url: "http://192.168.1.2"}]}
    proxmox:
      loadBalancer:
        servers: [{url: "https://192.168.1.10:8006"}]
        serversTransport: pve-transport
  middlewares:
    lan-only: {ipAllowList: {sourceRange: [192.168.1.0/24, 10.8.0.0/24]}}
    authelia: {forwardAuth: {address: "http://authelia:9091/api/verify?rd=https://auth.home.example.net", authResponseHeaders: [Remote-User]}}
    auth: {basicAuth: {users: ["admin:$2y$05$abcdefghijklmnopqrstuu5s4eR1uFjb8kW2L0cBPHgkxV6a4pkKC"]}}
    nextcloud-headers:
      headers:
        stsSeconds: 15552000
        stsIncludeSubdomains: true
        customFrameOptionsValue: SAMEORIGIN
        customResponseHeaders: {X-Robots-Tag: "noindex, nofollow"}
    body-limit: {buffering: {maxRequestBodyBytes: 10737418240}}
    compress: {compress: {}}
    https-redirect: {redirectScheme: {scheme: https, permanent: true}}
    strip-grafana: {stripPrefix: {prefixes: [/grafana]}}
    retry: {retry: {attempts: 2}}
    ratelimit: {rateLimit: {average: 50, burst: 100}}
    inflight: {inFlightReq: {amount: 10}}
    to-new-blog: {redirectRegex: {regex: "^https?://blog.home.example.net/(.*)", replacement: "https://example.net/blog/${1}", permanent: true}}
    add-admin: {addPrefix: {prefix: /admin}}
  serversTransports:
    pve-transport:
      insecureSkipVerify: true
      serverName: pve.home.example.net
      forwardingTimeouts: {responseHeaderTimeout: 1m}
tcp:
  routers:
    gitea-ssh: {rule: "HostSNI(`*`)", entryPoints: [kd-tcp-2222], service: gitea-ssh}
    vaultwarden-tls:
      rule: HostSNI(`vault.home.example.net`)
      service: vaultwarden
      tls: {passthrough: true}
  services:
    gitea-ssh: {loadBalancer: {servers: [{address: "192.168.1.26:22"}]}}
    vaultwarden: {loadBalancer: {servers: [{address: "192.168.1.27:443"}]}}
udp:
  routers:
    wireguard: {entryPoints: [kd-udp-51820], service: wireguard}
  services:
    wireguard: {loadBalancer: {servers: [{address: "192.168.1.28:51820"}]}}
)y");
  EXPECT_EQ(got.Warnings,
            (Warnings{
                "router catch-all: rule matcher HostRegexp(`{sub:[a-z]+}.home.example.net`) "
                "matches host names by a pattern a route cannot carry (only one label in front "
                "of a domain) — skipped",
                // An exact path widened to a prefix, or GET widened to every method, would serve
                // more than the router did.
                "router pihole: rule matcher Path(`/admin`) matches one exact path, and a route "
                "matches path prefixes — skipped",
                "router traefik: service api@internal not defined in this file — skipped",
                "router wiki: condition Method(`GET`) limits the methods otherwise than a route "
                "can (GET, HEAD and OPTIONS together) — skipped",
                // The fallback takes grafana's other paths in Traefik, and pihole's API goes
                // with its skipped admin page.
                "router grafana: held back with its host group: router catch-all, which can take "
                "requests for the same host names, is not imported (rule matcher "
                "HostRegexp(`{sub:[a-z]+}.home.example.net`) matches host names by a pattern a "
                "route cannot carry (only one label in front of a domain)) — skipped",
                "router pihole-api: held back with its host group: router catch-all, which can "
                "take requests for the same host names, is not imported (rule matcher "
                "HostRegexp(`{sub:[a-z]+}.home.example.net`) matches host names by a pattern a "
                "route cannot carry (only one label in front of a domain)) — skipped",
            }));
  std::vector<std::string> labels;
  for (const auto& r : got.Routes) {
    labels.push_back(
        r.Mode + " " +
        (r.IsStream() ? r.Protocol + std::to_string(r.ListenPort) : r.Domain + r.PathPrefix));
  }
  EXPECT_EQ(labels, (Warnings{"stream tcp2222", "stream udp51820", "redirect blog.home.example.net",
                              "http cloud.home.example.net", "http ha.home.example.net",
                              "http media.home.example.net", "http pve.home.example.net",
                              "passthrough vault.home.example.net"}));
  auto find = [&](std::string_view domain) {
    return *std::ranges::find(got.Routes, domain, &Route::Domain);
  };
  Route cloud = find("cloud.home.example.net");
  EXPECT_TRUE(cloud.TLS && cloud.HSTS && cloud.HSTSIncludeSubdomains && cloud.SecurityHeaders &&
              cloud.Compress);
  EXPECT_EQ(cloud.MaxBodyBytes, 10737418240);
  EXPECT_EQ(find("blog.home.example.net").RedirectURL, "https://example.net/blog/");
  Route media = find("media.home.example.net");
  EXPECT_EQ(media.Aliases, "jellyfin.home.example.net");
  EXPECT_EQ(media.HealthCheckIntervalSeconds, 30);
  EXPECT_TRUE(media.TLS);
  Route ha = find("ha.home.example.net");
  EXPECT_EQ(ha.RetryAttempts, 2);
  EXPECT_EQ(ha.RateLimitRPS, 50);
  EXPECT_EQ(ha.MaxConnsPerIP, 10);
  EXPECT_EQ(ha.HostHeaderMode, "");
  Route pve = find("pve.home.example.net");
  EXPECT_TRUE(pve.TargetInsecureSkipVerify);
  EXPECT_EQ(pve.TargetServerName, "pve.home.example.net");
  EXPECT_EQ(pve.UpstreamTimeoutSeconds, 60);
  EXPECT_EQ(find("vault.home.example.net").TargetHTTPSPort, 443);
}

// A path router alone on its host carries its prefix handling and its guards.
TEST(ParseDynamicTest, APathRouterCarriesItsPrefixHandlingAndGuards) {
  auto got = Read(R"y(
http:
  routers:
    grafana: {rule: "Host(`grafana.home.example.net`) && PathPrefix(`/grafana`)", tls: {},
              service: grafana, middlewares: [strip-grafana, authelia@file, lan-only]}
    pihole-api: {rule: "Host(`pihole.home.example.net`) && PathPrefix(`/api`)", tls: {},
                 service: grafana, middlewares: [add-admin]}
  services:
    grafana: {loadBalancer: {servers: [{url: "http://192.168.1.23:3000"}]}}
  middlewares:
    lan-only: {ipAllowList: {sourceRange: [192.168.1.0/24, 10.8.0.0/24]}}
    authelia: {forwardAuth: {address: "http://authelia:9091/api/verify", authResponseHeaders: [Remote-User]}}
    strip-grafana: {stripPrefix: {prefixes: [/grafana]}}
    add-admin: {addPrefix: {prefix: /admin}}
)y");
  ASSERT_EQ(got.Routes.size(), 2u);
  const Route& grafana = got.Routes[0];
  EXPECT_TRUE(grafana.StripPrefix);
  EXPECT_EQ(grafana.IPAllowList, "192.168.1.0/24,10.8.0.0/24");
  EXPECT_EQ(grafana.ForwardAuthURL, "http://authelia:9091/api/verify");
  EXPECT_EQ(grafana.ForwardAuthResponseHeaders, "Remote-User");
  EXPECT_EQ(got.Routes[1].AddPrefix, "/admin");
}

// The browser security and CORS options of a headers middleware reach the route as response
// headers (or as its own security set and HSTS when those say the same), or the router stays
// out naming the option: never dropped while the route goes in.
TEST(ParseDynamicTest, SecurityHeadersAreCarriedOrTheRouterIsSkipped) {
  struct Case {
    std::string name;
    std::string first, second;  // the options of one or two headers middlewares
    std::string response_headers;
    bool security_set = false, hsts = false;
    std::string refusal;  // empty: imported
  };
  const Case cases[] = {
      {"frameDeny", "frameDeny: true", "", "X-Frame-Options: DENY"},
      {"a frame ban beside the route's set",
       "frameDeny: true, contentTypeNosniff: true, browserXssFilter: true", "",
       "X-Frame-Options: DENY\nX-Content-Type-Options: nosniff\nX-XSS-Protection: 1; mode=block"},
      {"what the route's own set writes",
       "customFrameOptionsValue: sameorigin, contentTypeNosniff: true", "", "", true},
      {"another referrer policy", "referrerPolicy: no-referrer, contentTypeNosniff: true", "",
       "X-Content-Type-Options: nosniff\nReferrer-Policy: no-referrer"},
      {"an XSS value of its own", "customBrowserXSSValue: \"0\"", "", "X-XSS-Protection: 0"},
      {"content security policy",
       "contentSecurityPolicy: \"default-src 'self'\", contentSecurityPolicyReportOnly: "
       "\"script-src 'none'\"",
       "",
       "Content-Security-Policy: default-src 'self'\nContent-Security-Policy-Report-Only: "
       "script-src 'none'"},
      {"permissions and feature policies",
       "permissionsPolicy: \"camera=()\", featurePolicy: \"vibrate 'none'\", publicKey: "
       "\"pin-sha256=x\"",
       "",
       "Permissions-Policy: camera=()\nFeature-Policy: vibrate 'none'\nPublic-Key-Pins: "
       "pin-sha256=x"},
      {"HSTS the route writes as strong", "stsSeconds: 31536000, forceSTSHeader: true", "", "",
       false, true},
      {"HSTS with preload", "stsSeconds: 31536000, stsIncludeSubdomains: true, stsPreload: true",
       "", "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload"},
      {"HSTS longer than the route's", "stsSeconds: 94608000", "",
       "Strict-Transport-Security: max-age=94608000"},
      {"CORS for one origin",
       "accessControlAllowOriginList: [\"https://app.example.com\"], "
       "accessControlAllowMethods: [GET, POST], accessControlAllowHeaders: [Authorization], "
       "accessControlExposeHeaders: [X-Total], accessControlAllowCredentials: true, "
       "accessControlMaxAge: 600, addVaryHeader: true",
       "",
       "Access-Control-Allow-Origin: https://app.example.com\nAccess-Control-Allow-Credentials: "
       "true\nAccess-Control-Allow-Methods: GET, POST\nAccess-Control-Allow-Headers: "
       "Authorization\nAccess-Control-Expose-Headers: X-Total\nAccess-Control-Max-Age: 600"},
      {"CORS for any origin", "accessControlAllowOriginList: [\"*\"]", "",
       "Access-Control-Allow-Origin: *"},
      {"the same header set twice alike",
       "frameDeny: true, customResponseHeaders: {X-Frame-Options: DENY}", "",
       "X-Frame-Options: DENY"},
      {"two headers middlewares both apply", "contentSecurityPolicy: \"default-src 'self'\"",
       "frameDeny: true, customResponseHeaders: {X-A: one}",
       "Content-Security-Policy: default-src 'self'\nX-A: one\nX-Frame-Options: DENY"},
      {"CORS for two origins",
       "accessControlAllowOriginList: [\"https://a.example.com\", \"https://b.example.com\"]", "",
       "", false, false,
       "middleware h1 (headers) allows 2 origins (accessControlAllowOriginList: "
       "https://a.example.com, https://b.example.com) and answers each request with its own, and "
       "a route sends the same response headers to every request"},
      {"CORS by a pattern", "accessControlAllowOriginListRegex: [\"^https://.*$\"]", "", "", false,
       false,
       "middleware h1 (headers) sets accessControlAllowOriginListRegex, which allows origins by "
       "a pattern and answers each request with its own, and a route sends the same response "
       "headers to every request"},
      {"development mode", "isDevelopment: true, frameDeny: true", "", "", false, false,
       "middleware h1 (headers) sets isDevelopment, which sets the other options aside while "
       "developing, and a route holds them always"},
      {"a redirect to HTTPS by the headers", "sslRedirect: true", "", "", false, false,
       "middleware h1 (headers) sets sslRedirect, which redirects plain requests itself, and a "
       "route's redirection to https is the gateway's own"},
      {"a frame option set twice otherwise",
       "frameDeny: true, customResponseHeaders: {x-frame-options: SAMEORIGIN}", "", "", false,
       false,
       "middleware h1 (headers) sets X-Frame-Options through frameDeny and again among its "
       "customResponseHeaders with another value, and a route holds one value per header"},
      {"two middlewares at odds", "contentSecurityPolicy: \"default-src 'self'\"",
       "contentSecurityPolicy: \"default-src *\"", "", false, false,
       "middleware h2 (headers) sets Content-Security-Policy to another value than an earlier "
       "middleware of the router, and a route holds one value per header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = fmt::format(
        "http:\n  routers:\n    app: {{rule: \"Host(`app.example.com`)\", service: s, "
        "entryPoints: [websecure], tls: {{}}, middlewares: [{}]}}\n"
        "  services:\n    s: {{loadBalancer: {{servers: [{{url: \"http://10.0.0.8:8080\"}}]}}}}\n"
        "  middlewares:\n    h1: {{headers: {{{}}}}}\n    h2: {{headers: {{{}}}}}\n",
        c.second.empty() ? "h1" : "h1, h2", c.first, c.second);
    auto got = Read(yaml);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(got.Routes.empty());
      ASSERT_EQ(got.Skipped.size(), 1u);
      EXPECT_EQ(got.Skipped[0].Reason, c.refusal);
      continue;
    }
    ASSERT_EQ(got.Routes.size(), 1u) << (got.Warnings.empty() ? "" : got.Warnings.front());
    const Route& r = got.Routes[0];
    EXPECT_EQ(r.ResponseHeaders, c.response_headers);
    EXPECT_EQ(r.SecurityHeaders, c.security_set);
    EXPECT_EQ(r.HSTS, c.hsts);
    // The preflight requests Traefik answered itself now reach the service: said so.
    bool cors = c.response_headers.starts_with("Access-Control");
    EXPECT_EQ(got.Warnings.size(), cors ? 1u : 0u);
  }
}

// Small shapes that were read wider than Traefik serves them, or left the answer unseen.
TEST(ParseDynamicTest, SmallShapesAreRefusedWithTheirReason) {
  struct Case {
    std::string rule, middlewares;
    std::string want;  // "skipped: reason", or what the route serves
  };
  const std::string strip_api = "{stripPrefix: {prefixes: [/api]}}";
  const Case cases[] = {
      {"Host(`a.example.com`) && PathPrefix()", "",
       "skipped: rule matcher PathPrefix() names no path, and Traefik refuses the rule"},
      {"Host(`a.example.com`) && PathPrefix(``)", "",
       "skipped: rule matcher PathPrefix(``) names no path, and Traefik refuses the rule"},
      {"Host(` a.example.com `)", "",
       "skipped: rule matcher Host(` a.example.com `) names a host with blanks, which no "
       "request's host matches"},
      {"Host(`a.example.com b.example.com`)", "",
       "skipped: rule matcher Host(`a.example.com b.example.com`) names a host with blanks, which "
       "no request's host matches"},
      {"Host(`a.example.com`) && PathPrefix(`/api`)", strip_api, "a.example.com /api strip"},
      {"Host(`a.example.com`) && PathPrefix(`/api`)", "{stripPrefix: {prefixes: [/v1]}}",
       "skipped: middleware m (stripPrefix) strips /v1, and a route strips only its own path "
       "prefixes (/api)"},
      {"Host(`a.example.com`)", strip_api,
       "skipped: middleware m (stripPrefix) strips /api, and a route strips only its own path "
       "prefixes (it has none)"},
      {"Host(`a.example.com`) && (PathPrefix(`/a`) || PathPrefix(`/a/b`))",
       "{stripPrefix: {prefixes: [/a/b, /a]}}",
       "skipped: middleware m (stripPrefix) strips /a/b, /a, and a route strips only its own "
       "path prefixes (/a, /a/b)"},
      {"Host(`a.example.com`) && PathPrefix(`/.well-known/acme-challenge/`)", "",
       "skipped: it answers certificate challenges (/.well-known/acme-challenge/), which the "
       "gateway's own Traefik answers for every route"},
      {"Host(`a.example.com`)", "{rateLimit: {average: 10, burst: 20, period: 1s}}",
       "a.example.com rate 10"},
      {"Host(`a.example.com`)", "{rateLimit: {average: 10, burst: 5}}",
       "skipped: middleware m (rateLimit) allows bursts of 5 requests (burst), and a route "
       "allows twice its rate (20)"},
      {"Host(`a.example.com`)", "{rateLimit: {average: 100, period: 1m}}",
       "skipped: middleware m (rateLimit) sets period, which counts requests over another period "
       "than a second, and a route counts per second"},
      {"Host(`a.example.com`)",
       "{basicAuth: {users: [\"ana:$apr1$x$y\"], removeHeader: false, realm: \"\"}}",
       "a.example.com users"},
      {"Host(`a.example.com`)", "{basicAuth: {users: [\"ana:$apr1$x$y\"], realm: Family}}",
       "skipped: middleware m (basicAuth) sets realm, which names the browser's sign-in prompt, "
       "and a route's prompt is the gateway's own"},
      {"Host(`a.example.com`)", "{ipAllowList: {sourceRanges: [10.0.0.0/8]}}",
       "skipped: middleware m (ipAllowList) sets sourceRanges, which is no option of ipAllowList "
       "the import knows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule + " " + c.middlewares);
    std::string yaml = fmt::format(
        "http:\n  routers:\n    app: {{rule: \"{}\", service: s{}}}\n"
        "  services:\n    s: {{loadBalancer: {{servers: [{{url: \"http://10.0.0.8:8080\"}}]}}}}\n"
        "  middlewares:\n    m: {}\n",
        c.rule, c.middlewares.empty() ? "" : ", middlewares: [m]",
        c.middlewares.empty() ? "{compress: {}}" : c.middlewares);
    auto got = Read(yaml);
    std::string verdict;
    if (!got.Skipped.empty()) {
      verdict = "skipped: " + got.Skipped[0].Reason;
      EXPECT_TRUE(got.Routes.empty());
    } else if (got.Routes.size() == 1) {
      const Route& r = got.Routes[0];
      verdict = r.Domain + (r.PathPrefix.empty() ? "" : " " + r.PathPrefix) +
                (r.StripPrefix ? " strip" : "") +
                (r.RateLimitRPS > 0 ? fmt::format(" rate {}", r.RateLimitRPS) : "") +
                (r.BasicAuthUsers.empty() ? "" : " users");
    }
    EXPECT_EQ(verdict, c.want);
  }
}

// What the gateway renders reads back as the routes it was rendered from, for generated routes
// of every mode and feature.
TEST(ParseDynamicTest, RenderedRouteSetsReadBackAsTheSameRoutes) {
  std::mt19937 rng(20261215);
  for (int set = 0; set < 1000; set++) {
    std::vector<Route> routes = testing::GenerateRoutes(rng);
    Config cfg{.Mode = set % 2 ? "managed" : "external", .ACMEEnabled = set % 3 == 0};
    auto files = RenderFiles(routes, {}, cfg);
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    if (testing::Comparable(routes, true).empty()) {
      EXPECT_FALSE(files->Routes.has_value()) << "only disabled routes: nothing to write";
      continue;
    }
    ASSERT_TRUE(files->Routes.has_value());
    auto back = ParseDynamic(*files->Routes);
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << *files->Routes;
    ASSERT_TRUE(back->Warnings.empty()) << back->Warnings.front() << "\n" << *files->Routes;
    ASSERT_EQ(testing::Comparable(back->Routes), testing::Comparable(routes, true))
        << "set " << set << "\n"
        << *files->Routes;
  }
}

// Whatever text a rule or an entry point holds, the document is read to its end: a stream
// router on "kd-tcp-" and a thousand times more digits than a port has names no port (as on an
// entry point of another name), and a rule nested thirty thousand times makes no route.
TEST(ParseDynamicTest, LongAndDeeplyNestedValuesAreReadToTheirEnd) {
  const std::string service =
      "  services:\n    s: {loadBalancer: {servers: [{address: \"10.0.0.9:5432\"}]}}\n";
  for (std::size_t digits : {30000, 500000}) {
    SCOPED_TRACE(digits);
    auto got = ParseDynamic(
        "tcp:\n  routers:\n    pg: {rule: \"HostSNI(`*`)\", service: s, "
        "entryPoints: [kd-tcp-" +
        std::string(digits, '7') + "]}\n" + service);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Routes.size(), 1u);
    EXPECT_EQ(got->Routes[0].ListenPort, 0);
  }
  for (const auto& [name, rule] : keldra::testing::HostileTexts()) {
    SCOPED_TRACE(name);
    // A block scalar takes the text as it stands, quotes and backslashes included.
    auto got =
        ParseDynamic("http:\n  routers:\n    r:\n      service: s\n      rule: |-\n        " +
                     rule + "\n" + service);
    if (!got) continue;  // refused as a document: read to its end all the same
    EXPECT_TRUE(got->Routes.empty());
  }
}

// The static keys beside the dynamic ones come from a closed list: the default rule syntax is
// read (and a v2 placeholder skips its router), an unknown syntax or key is named and skips
// every router.
TEST(ParseDynamicTest, StaticKeysAreKnownOrSkipTheirRouters) {
  const std::string routers = R"y(
http:
  routers:
    site: {rule: "Host(`s.example.com`)", service: s}
    admin: {rule: "Host(`s.example.com`) && PathPrefix(`/{section:(admin|api)}`)", service: s}
  services:
    s: {loadBalancer: {servers: [{url: "http://10.0.0.1"}]}}
)y";
  struct Case {
    std::string top;
    std::string admin;  // the admin router's skip reason, in part
    bool site_skipped;
  };
  const Case cases[] = {
      {"", "", false},
      {"core: {defaultRuleSyntax: v3}\n", "", false},
      {"core: {defaultRuleSyntax: v2}\n", "reads its rule in Traefik's v2 syntax", false},
      {"core: {defaultRuleSyntax: v9}\n", "names the rule syntax \"v9\"", true},
      {"core: {defaultRuleSyntax: v3, other: 1}\n", "core section holds \"other\"", true},
      {"pilot: {token: x}\n", "top level holds \"pilot\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    auto read = ParseDynamic(c.top + routers);
    ASSERT_TRUE(read) << read.error().Message();
    std::map<std::string, std::string> skipped;
    for (const SkippedRouter& s : read->Skipped) skipped[s.Router] = s.Reason;
    if (c.admin.empty()) {
      EXPECT_FALSE(skipped.contains("router admin")) << skipped["router admin"];
    } else {
      EXPECT_NE(skipped["router admin"].find(c.admin), std::string::npos)
          << skipped["router admin"];
    }
    EXPECT_EQ(skipped.contains("router site") && !skipped["router site"].starts_with("held back"),
              c.site_skipped)
        << skipped["router site"];
  }
}

}  // namespace
}  // namespace keldra::gateway::files
