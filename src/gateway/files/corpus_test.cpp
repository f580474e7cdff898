/*
 * Feeds whole Traefik dynamic configuration files to ParseDynamic and compares what came out,
 * router by router, with expectations written by hand. VerdictsOf drives one file: it loads the
 * text, turns each imported route back into the name of its router and a one-line summary of what
 * it serves, and adds the skipped routers with their reasons. The resulting map is compared as a
 * whole, so a router that is absent or unexpected fails a test just as a wrong verdict does. The
 * reasons are matched word for word, so rewording one in the reader means rewording it here as
 * well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gateway/files/read.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files {
namespace {

using Verdicts = std::map<std::string, std::string>;

// The directory comes from the macro KELDRA_TRAEFIK_CORPUS, which has to be defined when this is
// compiled, and `name` is joined to it. A file that cannot be opened gives an empty string and no
// error here, so a misspelled name in a corpus table shows up only later, in the parse or in the
// comparison.
std::string Slurp(const std::string& name) {
  std::ifstream in(std::filesystem::path(KELDRA_TRAEFIK_CORPUS) / name);
  std::stringstream text;
  // Copies the stream buffer as it is, without splitting at white space as reading into a string
  // with >> would. YAML carries its structure in line breaks and indentation, so both have to
  // reach the parser.
  text << in.rdbuf();
  return text.str();
}

// What a route serves and who may reach it, in one line: enough to see that nothing came out
// wider or weaker than the router it was read from.
std::string Served(const Route& r) {
  // The three kinds of route are told apart first, because they are summed up by different fields.
  // A stream has no host part in its line, just protocol and port: a udp route listening on 514
  // gives "stream udp/514". The return also means that nothing tested further down is shown for a
  // stream.
  if (r.IsStream()) return fmt::format("stream {}/{}", r.Protocol, r.ListenPort);
  // A passthrough is summed up by its host names alone, as in "passthrough ldap.corp.example.com".
  // A property of such routes that the tests are to see has to be added to this line, since the
  // http part below is not reached.
  if (r.IsPassthrough()) return "passthrough " + strings::Join(r.Hostnames(), ",");
  std::string out = (r.IsRedirect() ? "redirect " : "http ") + strings::Join(r.Hostnames(), ",");
  // The field is printed as stored and may hold several prefixes in one string: portal-private
  // appears with " /admin,/api". A route without a prefix shows its hosts alone.
  if (!r.PathPrefix.empty()) out += " " + r.PathPrefix;
  if (r.TLS) out += " tls";
  // Stands for the one method limit a route has, GET, HEAD and OPTIONS together. A router limited
  // in another way, such as to GET alone, is expected among the skipped ones and does not get this
  // word.
  if (r.ReadOnly) out += " read-only";
  if (!r.IPAllowList.empty()) out += " allow=" + r.IPAllowList;
  // Zero means no limit and leaves no trace in the line, so "rate=" in a verdict shows that a
  // limit was carried over: a value of 20 gives " rate=20".
  if (r.RateLimitRPS > 0) out += fmt::format(" rate={}", r.RateLimitRPS);
  std::vector<std::string> users;
  // Each line holds one user as name:hash, and only the part before the first colon is kept, so
  // that the expected strings name who may sign in without repeating hashes. A line without a
  // colon is kept whole, because find then returns npos and substr takes everything.
  for (const std::string& line : SplitLines(r.BasicAuthUsers)) {
    users.push_back(line.substr(0, line.find(':')));
  }
  if (!users.empty()) out += " users=" + strings::Join(users, ",");
  if (!r.ForwardAuthURL.empty()) out += " forward=" + r.ForwardAuthURL;
  // The route's own header set and HSTS are separate switches and are shown separately. The blog
  // of company-security-headers.yml has both, its app has the set without HSTS, and its www has
  // neither and carries its headers one by one in the list below.
  if (r.SecurityHeaders) out += " security-set";
  if (r.HSTS) out += " hsts";
  // Headers are listed in their stored order, so the order is part of what is compared. The
  // separator is " | " because the values contain commas and semicolons themselves, as in
  // "camera=(), microphone=()". A header with an empty value still appears, as "Server: " does
  // where it stands for a removal.
  auto headers = SplitLines(r.ResponseHeaders);
  if (!headers.empty()) out += " headers[" + strings::Join(headers, " | ") + "]";
  return out;
}

// Rebuilds the router's label from the route, in the spelling that skipped routers carry in their
// Router field, since both end up as keys of one map. The kind in front keeps an http router and a
// tcp router of the same name apart. This relies on the reader keeping the router's name as the
// name of the route. A stream is labelled udp if its protocol is "udp" and tcp otherwise, and a
// passthrough is labelled tcp, so the route behind "passthrough ldap.corp.example.com" comes out
// as "tcp router ldaps".
std::string RouterOf(const Route& r) {
  if (r.IsStream()) return (r.Protocol == "udp" ? "udp router " : "tcp router ") + r.Name;
  if (r.IsPassthrough()) return "tcp router " + r.Name;
  return "router " + r.Name;
}

// Each router of a corpus file with what became of it: the route it was read into, or its skip.
Verdicts VerdictsOf(const std::string& file) {
  auto read = ParseDynamic(Slurp(file));
  // The message is evaluated only when the expectation fails, so error() is asked for only when
  // there is an error to give.
  EXPECT_TRUE(read) << read.error().Message();
  // EXPECT_TRUE records a failure and carries on, and ASSERT_TRUE cannot be used in a function
  // that returns a value. This return is what keeps a failed result from being dereferenced below.
  // The empty map it gives then differs from the expected one too, as every file in the tables
  // lists at least one router.
  if (!read) return {};
  Verdicts got;
  for (const Route& r : read->Routes) {
    // emplace leaves an existing entry alone and reports false in `second`. Checking it makes two
    // routes with the same router label a failure; otherwise the first would stay and the other
    // would vanish from the comparison.
    EXPECT_TRUE(got.emplace(RouterOf(r), Served(r)).second) << RouterOf(r);
  }
  for (const SkippedRouter& s : read->Skipped) {
    // Goes into the same map after the routes, so a router that was both imported and skipped
    // fails here on its duplicate key. The prefix "skipped: " sets these verdicts apart from the
    // summaries, which start with "http", "redirect", "stream" or "passthrough".
    EXPECT_TRUE(got.emplace(s.Router, "skipped: " + s.Reason).second) << s.Router;
    // Every skip is also a warning the administrator reads.
    EXPECT_NE(std::ranges::find(read->Warnings, s.Router + ": " + s.Reason + " — skipped"),
              read->Warnings.end())
        << s.Router;
  }
  return got;
}

// Each router of files shaped like real home-lab and company set-ups, with its verdict: imported
// with the protection it had, or skipped with the reason.
TEST(TraefikCorpusTest, EveryRouterIsImportedWithItsProtectionOrSkippedWithItsReason) {
  const std::string everywhere = ", and the gateway publishes its routes on every address";
  // A router held back with another of its host group, named with that router's own reason.
  auto held = [](std::string_view router, std::string_view why) {
    // `router` includes its kind, as in "router blog-login" or "tcp router cloud", and `why` is
    // the bare reason without "skipped: ", since it ends up in the brackets. held("router
    // blog-login", login) therefore starts with "skipped: held back with its host group: router
    // blog-login, which can take requests" and ends with the reason about Path(`/wp-login.php`) in
    // brackets.
    return fmt::format(
        "skipped: held back with its host group: {}, which can take requests for the same host "
        "names, is not imported ({})",
        router, why);
  };
  // This reason and those after it are kept without their prefix because they serve in two places:
  // after "skipped: " for the router that cannot be carried, and inside held() for the others of
  // its host. Two corpus files share this one, so both need a router with this same exact path.
  const std::string login =
      "rule matcher Path(`/wp-login.php`) matches one exact path, and a route matches path "
      "prefixes";
  // The reason quotes the condition as the rule writes it, brackets included, so a change to the
  // methods in the corpus file has to be repeated here. Four writing methods cannot be expressed
  // by a route, whose only limit is the read-only one.
  const std::string writes =
      "condition (Method(`POST`) || Method(`PUT`) || Method(`PATCH`) || Method(`DELETE`)) "
      "limits the methods otherwise than a route can (GET, HEAD and OPTIONS together)";
  // The configuration names only the file that holds the users, while a route needs the users
  // themselves. Where a file lists them in place, the router is imported and its verdict shows the
  // names, as "users=ana" does for vaultwarden.
  const std::string shop_staff =
      "middleware shop-staff (basicAuth) sets usersFile, which reads the users from a file, and a "
      "route holds its users itself";
  // An allow list alone is carried over and shows as "allow="; it is ipStrategy that stops this
  // one. With it Traefik checks an address taken from a forwarded header, so the same ranges on a
  // route would be compared with a different address.
  const std::string behind_lb =
      "middleware office-behind-lb (ipAllowList) sets ipStrategy, which judges the client by a "
      "forwarded header, and a route judges the address the connection comes from";
  const std::string canary =
      "service app-canary is a weighted service, which sends requests to other services in a "
      "way a route cannot carry";
  // This reason concerns a pair of routers and not one alone, so both carry it word for word and
  // held() is not used for them. It gives a sample request that the two orders would send to
  // different routers: for /v1 Traefik picks vault, while the gateway, which knows no priorities,
  // would pick vault-api.
  const std::string vault_order =
      "Traefik sends GET http://vault.corp.example.com/v1 on entry point web to router vault, "
      "and the gateway would send it to the route of router vault-api, which serves it otherwise "
      "(the gateway orders routes by their hosts and paths alone, so a priority is not kept)";
  // The same sentence as for shop-staff with another middleware name. It applies to forge-admin
  // directly and reaches forge through held().
  const std::string forge_admins =
      "middleware admins (basicAuth) sets usersFile, which reads the users from a file, and a "
      "route holds its users itself";
  // The part after the @ names another provider, so the definition is not in the file being read.
  // As it cannot be told whether the middleware guards the route, the router is skipped and not
  // imported without it, and ci is held back with ci-settings.
  const std::string sso =
      "middleware sso@docker not defined in this file, and it may be what protects the route";
  // Belongs to a tcp router but also keeps an http router out: the host group spans both kinds,
  // which is why held() is given "tcp router cloud" for the router cloud-web.
  const std::string house = "middlewares house have no equivalent for tcp routes";
  // Maps each corpus file to the verdicts of all its routers. A router added to a file needs an
  // entry here even if it is skipped, because the maps are compared whole. Keys must be unique at
  // both levels: of two entries with the same key a std::map keeps one and says nothing about the
  // other.
  const std::map<std::string, Verdicts> corpus{
      {"homelab-forge-admin.yml",
       {
           // A zero priority is the rule's length: the signed-in admin pages rank above the
           // forge, and cannot come along, so the forge stays out with them.
           {"router forge-admin", "skipped: " + forge_admins},
           {"router forge", held("router forge-admin", forge_admins)},
           {"router ci-settings", "skipped: " + sso},
           {"router ci", held("router ci-settings", sso)},
           {"router registry", "http registry.lab.example.net tls allow=192.168.10.0/24"},
           {"router registry-v2", "http registry.lab.example.net /v2 tls allow=192.168.10.0/24"},
       }},
      {"homelab-nextcloud-passthrough.yml",
       {
           // TLS connections for the name go to the tcp router first, whose allow list the
           // gateway cannot carry: the http router of the same name stays out with it.
           {"tcp router cloud", "skipped: " + house},
           {"router cloud-web", held("tcp router cloud", house)},
           {"router office", "http office.home.example.org tls"},
       }},
      {"company-login-limits.yml",
       {
           {"router blog-login", "skipped: " + login},
           {"router blog", held("router blog-login", login)},
           {"router shop", "http shop.corp.example.com tls"},
           {"router shop-checkout", "http shop.corp.example.com /checkout tls rate=20"},
       }},
      {"company-portal-four-routers.yml",
       {
           // The reader takes all four (the gateway keeps Traefik's order among them); the
           // route store refuses one, and the import then holds the host back.
           {"router portal-private", "http portal.corp.example.com /admin,/api tls users=ops"},
           {"router portal-admin", "http portal.corp.example.com /admin tls rate=2"},
           {"router portal-ad", "http portal.corp.example.com /ad tls"},
           {"router portal", "http portal.corp.example.com tls headers[X-Frame-Options: DENY]"},
           {"router status", "http status.corp.example.com tls"},
       }},
      {"homelab-split-listeners.yml",
       {
           // Its LAN twin serves the same host on a listener the gateway does not keep.
           {"router nextcloud",
            held("router nextcloud-lan",
                 "entry point websecure-int listens on 192.168.1.5:8443 only" + everywhere)},
           {"router nextcloud-lan",
            "skipped: entry point websecure-int listens on 192.168.1.5:8443 only" + everywhere},
           {"router portainer",
            "skipped: entry point websecure-int listens on 192.168.1.5:8443 only" + everywhere},
           {"router prometheus",
            "skipped: entry point metrics listens on 127.0.0.1:8082 only" + everywhere},
           {"router pihole",
            "skipped: middleware pihole-root-to-admin (redirectRegex) redirects what "
            "\"^https://pihole\\\\.home\\\\.example\\\\.net/$\" matches within "
            "pihole.home.example.net itself, and a redirect route sends every request of its "
            "hosts elsewhere"},
           {"router jellyfin", "http media.home.example.net tls"},
           {"router grafana",
            "skipped: middleware family-auth (basicAuth) sets usersFile, which reads the users "
            "from a file, and a route holds its users itself"},
           {"router uptime",
            "skipped: rule matcher Path(`/status`) matches one exact path, and a route matches "
            "path prefixes"},
           {"router vaultwarden", "http vault.home.example.net tls allow=192.168.1.0/24 users=ana"},
       }},
      {"homelab-authelia.yml",
       {
           {"router auth", "http auth.example.org tls"},
           {"router wiki",
            "skipped: negation !PathPrefix(`/admin`) excludes requests, which a route cannot"},
           {"router wiki-admin",
            held("router wiki",
                 "negation !PathPrefix(`/admin`) excludes requests, which a route cannot")},
           {"router docs",
            "skipped: condition Method(`GET`) limits the methods otherwise than a route can (GET, "
            "HEAD and OPTIONS together)"},
           {"router api", "http api.example.org /v1 tls read-only"},
           {"router hooks",
            "skipped: rule matcher Header(`X-Gitea-Event`, `push`) requires a request header, "
            "which a route cannot"},
           {"router shop-preview",
            "skipped: rule matcher Query(`preview`, `1`) requires a query parameter, which a "
            "route cannot"},
           {"router vpn-admin",
            "skipped: rule matcher ClientIP(`10.8.0.0/24`) limits the client addresses inside "
            "the rule, which a route cannot"},
           {"router legacy",
            "skipped: rule matcher PathRegexp(`^/cgi-bin/.*\\.pl$`) matches paths by a pattern, "
            "and a route matches path prefixes"},
           {"router files",
            "skipped: rule matcher HostRegexp(`^.+\\.files\\.example\\.org$`) matches host names "
            "by a pattern a route cannot carry (only one label in front of a domain)"},
           {"router home",
            "skipped: middleware nobody-yet (basicAuth) lists no users, so no one can sign in"},
           {"router media",
            "skipped: middleware limited-auth declares more than one kind (rateLimit, basicAuth), "
            "which Traefik does not build"},
           {"router photos",
            "skipped: middleware sso-unfinished (forwardAuth) names no address, so it lets no "
            "request through"},
           {"router code",
            "skipped: middleware authelia@docker not defined in this file, and it may be what "
            "protects the route"},
           {"router status",
            "http status.example.org tls allow=192.168.0.0/16,10.8.0.0/24 "
            "forward=http://authelia:9091/api/authz/forward-auth"},
           {"router empty-lan",
            "skipped: middleware nowhere (ipAllowList) lists no address ranges, so it lets no "
            "client through"},
       }},
      {"company-edge.yml",
       {
           {"router intranet",
            "skipped: tls options mtls ask for client certificates (RequireAndVerifyClientCert), "
            "which a route cannot check"},
           {"router partners",
            "skipped: tls options partner-mtls@kubernetescrd are not defined in this file, and "
            "they may ask for client certificates"},
           {"router www", "http www.corp.example.com,corp.example.com tls"},
           {"router admin",
            "skipped: middleware office-behind-lb (ipAllowList) sets ipStrategy, which judges the "
            "client by a forwarded header, and a route judges the address the connection comes "
            "from"},
           {"router grafana",
            "skipped: middleware oauth-groups (forwardAuth) sets authResponseHeadersRegex, which "
            "passes the sign-in service's headers on by a pattern, and a route passes on the "
            "headers it names"},
           {"router portal",
            "skipped: middleware portal-hosts (headers) sets allowedHosts, which answers only the "
            "hosts it lists, and a route answers every host it routes"},
           {"router reports",
            "skipped: middleware only-reports (replacePath) may protect the route and has no "
            "equivalent in the route model"},
           {"router billing-api",
            "http billing.corp.example.com /api tls allow=203.0.113.0/24 "
            "forward=http://oauth2-proxy:4180/oauth2/auth"},
           {"router tenants",
            "skipped: its rule gives way to admin.apps.corp.example.com, which no imported route "
            "serves"},
           {"router tenants-admin",
            "skipped: tls options mtls ask for client certificates (RequireAndVerifyClientCert), "
            "which a route cannot check"},
           {"router shops", "http *.shops.corp.example.com tls"},
           {"router status-page",
            "skipped: names no entry point, and every entry point the file declares listens on "
            "one address only"},
           {"router shops-main", "http main.shops.corp.example.com tls allow=203.0.113.0/24"},
           // The status page names no entry point: Traefik heard it on the postgres one too.
           {"tcp router postgres",
            held("router status-page",
                 "names no entry point, and every entry point the file declares listens on one "
                 "address only")},
           {"tcp router postgres-office",
            "skipped: rule \"HostSNI(`*`) && ClientIP(`203.0.113.0/24`)\" combines HostSNI(`*`) "
            "with other matchers, which a stream route cannot"},
           {"tcp router ldaps", "passthrough ldap.corp.example.com"},
           {"tcp router redis",
            "skipped: entry point redis-int listens on 10.0.0.2:6379 only" + everywhere},
           {"udp router dns",
            "skipped: entry point dns-int listens on 10.0.0.2:53/udp only" + everywhere},
           {"udp router syslog", "stream udp/514"},
       }},
      {"company-security-headers.yml",
       {
           // A frame ban and another referrer policy than the route's own set: each header as
           // the file writes it, the removals of Server and X-Powered-By included.
           {"router www",
            "http www.acme-shop.example,acme-shop.example tls headers[Server: | X-Powered-By: | "
            "X-Frame-Options: DENY | X-Content-Type-Options: nosniff | X-XSS-Protection: 1; "
            "mode=block | Referrer-Policy: same-origin | Permissions-Policy: camera=(), "
            "microphone=(), geolocation=() | Strict-Transport-Security: max-age=63072000; "
            "includeSubDomains; preload]"},
           {"router app",
            "http app.acme-shop.example tls security-set headers[Content-Security-Policy: "
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'self' | "
            "Content-Security-Policy-Report-Only: default-src 'self'; report-uri /csp-report]"},
           {"router api",
            "http api.acme-shop.example /v2 tls headers[Access-Control-Allow-Origin: "
            "https://app.acme-shop.example | Access-Control-Allow-Credentials: true | "
            "Access-Control-Allow-Methods: GET, POST, PUT, DELETE | Access-Control-Allow-Headers: "
            "Authorization, Content-Type | Access-Control-Max-Age: 600]"},
           {"router partner-api",
            "skipped: middleware partner-cors (headers) allows 2 origins "
            "(accessControlAllowOriginList: https://portal.partner-one.example, "
            "https://partner-two.example) and answers each request with its own, and a route "
            "sends the same response headers to every request"},
           {"router static",
            "skipped: middleware cors-any-subdomain (headers) sets "
            "accessControlAllowOriginListRegex, which allows origins by a pattern and answers each "
            "request with its own, and a route sends the same response headers to every request"},
           {"router blog", "http blog.acme-shop.example tls security-set hsts"},
           {"router legacy",
            "skipped: middleware legacy-frames (headers) sets X-Frame-Options through "
            "customFrameOptionsValue and again among its customResponseHeaders with another "
            "value, and a route holds one value per header"},
           {"router staging",
            "skipped: middleware dev-headers (headers) sets isDevelopment, which sets the other "
            "options aside while developing, and a route holds them always"},
           {"router docs",
            "skipped: middleware strip-docs (stripPrefix) strips /docs, and a route strips only "
            "its own path prefixes (/guide)"},
           {"router acme-http",
            "skipped: it answers certificate challenges (/.well-known/acme-challenge/), which the "
            "gateway's own Traefik answers for every route"},
       }},
      {"homelab-guarded-paths.yml",
       {
           // Every router of a host with one that cannot come along stays out, whatever its
           // rank: the host goes in whole or not at all.
           {"router blog-login", "skipped: " + login},
           {"router blog", held("router blog-login", login)},
           {"router blog-admin", held("router blog-login", login)},
           {"router api-write", "skipped: " + writes},
           {"router api", held("router api-write", writes)},
           {"router shop-admin", "skipped: " + shop_staff},
           {"router shop", held("router shop-admin", shop_staff)},
           {"router shop-static", held("router shop-admin", shop_staff)},
           {"router wiki", "skipped: " + behind_lb},
           {"router wiki-public", held("router wiki", behind_lb)},
           {"router app-beta", "skipped: " + canary},
           {"router app", held("router app-beta", canary)},
           {"router photos",
            held("router photos-share",
                 "rule matcher Path(`/share`) matches one exact path, and a route matches path "
                 "prefixes")},
           {"router photos-share",
            "skipped: rule matcher Path(`/share`) matches one exact path, and a route matches "
            "path prefixes"},
       }},
      {"company-priorities.yml",
       {
           // Traefik sends /v1 to the signed-in router its priority raises; the gateway would
           // send it to the open one: neither goes in.
           {"router vault", "skipped: " + vault_order},
           {"router vault-api", "skipped: " + vault_order},
           // Priorities that agree with the gateway's order need not be kept.
           {"router git", "http git.corp.example.com"},
           {"router git-admin", "http git.corp.example.com /admin users=ops"},
           {"router dashboard",
            "http dash.corp.example.com tls forward=http://oauth2-proxy:4180/oauth2/auth"},
           {"router grafana",
            "http grafana.corp.example.com tls allow=10.20.0.0/16 "
            "forward=http://oauth2-proxy:4180/oauth2/auth"},
           {"router metrics", "http metrics.corp.example.com"},
       }},
      {"homelab-anchors-lan-default.yml",
       {
           {"router photos", "http photos.home.example.net tls allow=192.168.10.0/24,10.8.0.0/24"},
           // The first mapping of a merge list wins; the lan-only one still lends its allow list.
           {"router books", "http books.home.example.net tls allow=192.168.10.0/24,10.8.0.0/24"},
           // What the router sets itself wins over what it merges.
           {"router music", "http music.home.example.net tls"},
           {"router printer",
            "skipped: names no entry point, so it listens on the default ones (lan): entry point "
            "lan listens on 192.168.10.2:443 only" +
                everywhere},
           {"tcp router nas",
            "skipped: entry point lan listens on 192.168.10.2:443 only" + everywhere},
           {"router remote",
            "skipped: middleware crowdsec@docker not defined in this file, and it may be what "
            "protects the route"},
       }},
      {"company-client-certs-everywhere.yml",
       {
           {"router app",
            "skipped: tls options default ask for client certificates "
            "(RequireAndVerifyClientCert), which a route cannot check"},
           {"router health", "http health.internal.example.com"},
           {"router partner-api",
            "skipped: tls options partners-mtls ask for client certificates "
            "(VerifyClientCertIfGiven), which a route cannot check"},
       }},
  };
  for (const auto& [file, want] : corpus) {
    // Adds the file name to every failure in this scope, including those raised inside VerdictsOf,
    // which name a router at most. Router names such as grafana and wiki occur in several files,
    // so the name alone would not tell where to look.
    SCOPED_TRACE(file);
    // Compares complete maps, so one expectation covers missing, additional and changed routers.
    // Because it does not end the test on failure, the remaining files are still checked and one
    // run shows all the differences.
    EXPECT_EQ(VerdictsOf(file), want);
  }
}

// The options of routers and of the entry points they listen on: each carried as Traefik read
// it, or its router skipped naming the option.
TEST(TraefikCorpusTest, RouterAndEntryPointOptionsAreCarriedOrNamed) {
  // Same layout as the table of the first test, but with the reasons written out in full, since
  // the helpers there are local to that test. The two entries that begin with "held back with its
  // host group" must therefore follow the wording built by held() exactly; if the reader's
  // sentence changes, both places have to change.
  const std::map<std::string, Verdicts> corpus{
      {"homelab-forge-priority-zero.yml",
       {
           {"router git-admin",
            "skipped: middleware forge-admins (basicAuth) sets usersFile, which reads the users "
            "from a file, and a route holds its users itself"},
           // Priority 0 is no priority: the guarded router takes /admin by its longer rule, so
           // the host goes nowhere without it.
           {"router git",
            "skipped: held back with its host group: router git-admin, which can take requests "
            "for the same host names, is not imported (middleware forge-admins (basicAuth) sets "
            "usersFile, which reads the users from a file, and a route holds its users itself)"},
           // Both at 0, ranked by their rules as the gateway ranks its routes.
           {"router ci", "http ci.home.example.net tls"},
           {"router ci-admin", "http ci.home.example.net /admin tls users=ana"},
       }},
      {"homelab-wiki-v2-rules.yml",
       {
           {"router wiki-sections",
            "skipped: reads its rule in Traefik's v2 syntax (ruleSyntax v2), where "
            "PathPrefix(`/{section:(admin|api)}`) matches by a pattern, and a route matches host "
            "names and path prefixes"},
           {"router wiki",
            "skipped: held back with its host group: router wiki-sections, which can take "
            "requests for the same host names, is not imported (reads its rule in Traefik's v2 "
            "syntax (ruleSyntax v2), where PathPrefix(`/{section:(admin|api)}`) matches by a "
            "pattern, and a route matches host names and path prefixes)"},
           // Several hosts in one Host() are any one of them in v2, as the route holds them.
           {"router notes", "http notes.home.example.net,n.home.example.net /app tls"},
       }},
      {"homelab-plain-websecure.yml",
       {
           {"router files",
            "skipped: has no tls section and entry point websecure has no TLS (http.tls), so "
            "Traefik served it plain HTTP on :443 only, and a route serves plain HTTP on port "
            "80"},
           {"router photos", "http photos.home.example.net tls"},
           {"router printer", "http printer.home.example.net"},
       }},
      {"company-web-redirections.yml",
       {
           {"router dash",
            "skipped: listens only where every plain request is redirected (entry point web, "
            "http.redirections), so Traefik served it https on :80 alone, and imported it would "
            "serve https on port 443"},
           {"router docs",
            "skipped: entry point web redirects every plain request (http.redirections), so "
            "Traefik never passed this router one, and imported it would serve them"},
           // Its plain requests were redirected to https, as the route's own are.
           {"router wiki",
            "http wiki.corp.example.com tls forward=http://oauth2-proxy:4180/oauth2/auth"},
           {"router hr",
            "skipped: entry point web-legacy sends every plain request to :8443 "
            "(http.redirections.entryPoint.to), and the gateway redirects plain requests to "
            "https on port 443"},
       }},
      {"homelab-router-typos.yml",
       {
           {"router nas",
            "skipped: sets middleware, which is no option of a router the import knows"},
           {"router cam",
            "skipped: sets tls.certresolver, which is no option of a router the import knows"},
           {"router tv",
            "skipped: sets respondingTimeouts.writeTimeout, which bounds how long an answer may "
            "take, and a route keeps the gateway's own time limits"},
           {"router grafana", "http grafana.home.example.net tls allow=192.168.1.0/24"},
       }},
  };
  // The map is walked in the order of its keys and not as written above, so
  // company-web-redirections.yml comes first. Each file is read and parsed by itself, so no
  // verdict depends on that order.
  for (const auto& [file, want] : corpus) {
    SCOPED_TRACE(file);
    // The parsed verdicts come first and the expected ones second, which is the order in which a
    // failure prints them.
    EXPECT_EQ(VerdictsOf(file), want);
  }
}

}  // namespace
}  // namespace keldra::gateway::files
