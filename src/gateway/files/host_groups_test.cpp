/*
 * Tests the import of routers in two ways: a table of small files with the verdict each router
 * must get, and random files whose imported routes are compared, request by request, with a model
 * of Traefik. The same DiffRouter values feed both sides of that comparison: DiffFile writes them
 * as YAML for ParseDynamic, whose routes GatewayServes chooses among, while TraefikServes reads
 * the fields directly. Both sides end in strings of a target and its guards, which DiffServedAlike
 * compares. The rule text, the fields and the addresses in the YAML must therefore change
 * together.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "gateway/files/read.h"
#include "gateway/files/rendering.h"
#include "lib/base/strings.h"

// Random files of a few hosts with overlapping routers, guards and priorities, judged twice: by
// a small model of how Traefik picks a router (its documented order: TCP routers first for TLS
// connections of a name, then on the request's entry point the highest priority, the explicit
// one when it is not zero, else the length of the rule), and by the routes the import reads from
// the same file, chosen among as the gateway orders them. No request may be served wider or
// weaker than Traefik served it.
namespace keldra::gateway::files {
namespace {

// One router of a generated file, as the model reads it.
struct DiffRouter {
  // The rule has to say the same as the fields below: the import reads the text, the model reads
  // the fields. Its length counts too, since it is the router's rank when the priority is 0.
  std::string name, rule;
  bool tcp = false;
  std::vector<std::string> hosts;  // "a.example.com", or "*.example.com" for one label in front
  std::string path;                // "" for every path
  bool exact = false;              // Path rather than PathPrefix
  bool read_only = false;
  bool secure = false;  // on websecure with TLS, else on web
  std::int64_t priority = 0;
  // No route outcome ever lists "other", so a request that Traefik sends to such a router fails
  // the comparison if an imported route serves it.
  std::string guard;    // "users", "allow", "rate", "other" (another provider's) or ""
  std::string service;  // "s1" or "s2"
};

const char* const kDiffHosts[] = {"a.example.com", "b.example.com", "*.example.com"};
// Several of these begin with one another as plain strings ("/ad", "/admin", "/admin/x"), so
// prefix routers of one host overlap and their ranks decide.
const char* const kDiffPaths[] = {"/", "/admin", "/ad", "/api", "/admin/x", "/login"};

// The regular expression has its domain written in, so "*.example.com" is the one wildcard this
// can turn into a matching rule.
std::string DiffHostRule(const std::string& host, bool tcp) {
  if (host.starts_with("*.")) {
    // The rule needs a single backslash before each dot. DiffFile puts the rule in single quotes,
    // where YAML leaves backslashes alone.
    return fmt::format("{}(`^[^.]+\\.example\\.com$`)", tcp ? "HostSNIRegexp" : "HostRegexp");
  }
  return fmt::format("{}(`{}`)", tcp ? "HostSNI" : "Host", host);
}

// Draws one router, keeping rule text and fields in step. The draws come from the shared generator
// in a fixed order, so adding, removing or moving one changes every router drawn after it, in this
// file and the later ones.
DiffRouter DiffRandomRouter(std::mt19937& rng, int index) {
  // A plain remainder gives the same numbers with every standard library, which
  // std::uniform_int_distribution does not promise.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  DiffRouter r{.name = fmt::format("r{}", index)};
  r.tcp = pick(8) == 0;
  r.hosts.push_back(kDiffHosts[pick(3)]);
  // The second host is b.example.com, left out when it is already the first, so no rule names a
  // host twice. Next to the wildcard it makes a router that matches b.example.com both by name and
  // by pattern.
  if (!r.tcp && pick(4) == 0 && r.hosts[0] != kDiffHosts[1]) r.hosts.push_back(kDiffHosts[1]);
  std::vector<std::string> parts;
  for (const std::string& h : r.hosts) parts.push_back(DiffHostRule(h, r.tcp));
  // The parentheses matter once a path or method follows: && binds tighter than ||, so without
  // them the condition would apply to the last host alone, while the model applies it to all of
  // them.
  r.rule = parts.size() == 1 ? parts[0] : "(" + strings::Join(parts, " || ") + ")";
  r.secure = r.tcp || pick(2) == 0;
  r.service = pick(2) == 0 ? "s1" : "s2";
  // The empty guard stands twice, so about a third of the http routers are unguarded and can meet
  // a guarded one on the same host.
  const char* const guards[] = {"", "", "users", "allow", "rate", "other"};
  r.guard = r.tcp ? (pick(3) == 0 ? "allow" : "") : guards[pick(6)];
  // A tcp router ends here with no path, method or priority. DiffFile writes no priority for it
  // either, so its rule's length ranks it.
  if (r.tcp) return r;
  // A draw of 0 leaves the path empty, which takes every path; 1 to 5 pick from kDiffPaths.
  if (int p = pick(6); p > 0) {
    r.path = kDiffPaths[p];
    r.exact = pick(5) == 0;
    r.rule += fmt::format(" && {}(`{}`)", r.exact ? "Path" : "PathPrefix", r.path);
  }
  if (pick(5) == 0) {
    r.read_only = true;
    r.rule += " && (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`))";
  }
  // Half the draws leave the rank to the rule's length. Of the others, 1 is below any rule, and 30
  // lies between Host(`a.example.com`) with 21 characters and the same rule with
  // PathPrefix(`/api`) added, with 43. This makes priorities that agree with the order of lengths
  // and ones that turn it round.
  const std::int64_t priorities[] = {0, 0, 0, 1, 30, 100};
  r.priority = priorities[pick(6)];
  return r;
}

std::string DiffFile(const std::vector<DiffRouter>& routers) {
  // Routers of both kinds come mixed, but YAML needs each kind under its own section, so two texts
  // grow side by side and are joined at the end.
  std::string http = "http:\n  routers:\n", tcp = "tcp:\n  routers:\n";
  bool any_tcp = false;
  for (const DiffRouter& r : routers) {
    if (r.tcp) {
      any_tcp = true;
      // The tcp services are called ts1 and ts2 and stand for the same machines as s1 and s2.
      // Doubled braces are how fmt writes a single one.
      tcp += fmt::format(
          "    {}: {{rule: '{}', service: t{}, entryPoints: [websecure], tls: {{passthrough: "
          "true}}{}}}\n",
          r.name, r.rule, r.service, r.guard.empty() ? "" : ", middlewares: [lan]");
      continue;
    }
    // Each guard but "other" names a middleware defined further down in the file; sso@docker has
    // no definition there.
    std::string mw = r.guard == "users"   ? "[users]"
                     : r.guard == "allow" ? "[lan]"
                     : r.guard == "rate"  ? "[slow]"
                     : r.guard == "other" ? "[sso@docker]"
                                          : "[]";
    http += fmt::format(
        "    {}: {{rule: '{}', service: {}, entryPoints: [{}], middlewares: {}{}{}}}\n", r.name,
        r.rule, r.service, r.secure ? "websecure" : "web", mw, r.secure ? ", tls: {}" : "",
        r.priority != 0 ? fmt::format(", priority: {}", r.priority) : "");
  }
  // The indentation makes services and middlewares siblings of the routers key, so this must
  // follow the last http router. DiffOutcome repeats the two addresses and has to change with
  // them.
  http += R"y(  services:
    s1: {loadBalancer: {servers: [{url: "http://10.0.0.1:80"}]}}
    s2: {loadBalancer: {servers: [{url: "http://10.0.0.2:80"}]}}
  middlewares:
    users: {basicAuth: {users: ["ana:$apr1$x$y"]}}
    lan: {ipAllowList: {sourceRange: [10.0.0.0/8]}}
    slow: {rateLimit: {average: 5}}
)y";
  if (!any_tcp) return http;
  return http + tcp + R"y(  services:
    ts1: {loadBalancer: {servers: [{address: "10.0.0.1:443"}]}}
    ts2: {loadBalancer: {servers: [{address: "10.0.0.2:443"}]}}
  middlewares:
    lan: {ipAllowList: {sourceRange: [10.0.0.0/8]}}
)y";
}

// The tls flag also picks the entry point: websecure when set, web when not.
struct DiffRequest {
  std::string host, path;
  bool writing = false, tls = false;
};

bool DiffHostMatches(const std::string& pattern, const std::string& host) {
  if (!pattern.starts_with("*.")) return pattern == host;
  // The domain keeps its leading dot, so "example.com" itself does not match "*.example.com".
  std::string_view domain = std::string_view(pattern).substr(1);
  // The suffix test must come first, or the subtraction could wrap for a host shorter than the
  // domain. What stands before the domain may hold no dot: "w.example.com" leaves "w" and matches,
  // "x.w.example.com" leaves "x.w" and does not.
  return host.ends_with(domain) &&
         host.substr(0, host.size() - domain.size()).find('.') == std::string::npos;
}

// What serves a request: "<target> <guard>" in both worlds, comparable (a route that holds
// the guards of two routers alike lists both).
std::string DiffOutcome(const DiffRouter& r) {
  std::string target = r.service == "s1" ? "10.0.0.1" : "10.0.0.2";
  // The "tcp " mark keeps a passed-through connection from equalling an http request to the same
  // machine. Without a guard the string still ends in a space, which DiffTarget and DiffGuard rely
  // on.
  return fmt::format("{}{} {}", r.tcp ? "tcp " : "", target, r.guard);
}

std::string DiffTarget(const std::string& outcome) { return outcome.substr(0, outcome.rfind(' ')); }
std::string DiffGuard(const std::string& outcome) { return outcome.substr(outcome.rfind(' ') + 1); }

// Traefik's pick: the outcomes of every router that may take the request (more than one when
// the highest rank is shared); empty when none does.
std::set<std::string> TraefikServes(const std::vector<DiffRouter>& routers, const DiffRequest& q) {
  std::set<std::string> out;
  // Starts at the lowest value so that the first matching router is taken whatever its rank.
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  auto consider = [&](bool tcp) {
    for (const DiffRouter& r : routers) {
      if (r.tcp != tcp || r.secure != q.tls) continue;
      if (std::ranges::none_of(r.hosts,
                               [&](const std::string& h) { return DiffHostMatches(h, q.host); }))
        continue;
      if (!tcp) {
        // A prefix is compared as plain text, not by path segments: "/ad" takes "/admin" and
        // "/adz" as well.
        if (!r.path.empty() && (r.exact ? q.path != r.path : !q.path.starts_with(r.path))) continue;
        if (r.read_only && q.writing) continue;
      }
      std::int64_t rank = r.priority != 0 ? r.priority : static_cast<std::int64_t>(r.rule.size());
      // A higher rank throws out what was gathered, an equal one adds to it. Ranks 21, 43, 43
      // leave the outcomes of the last two, and the set makes them one when target and guard
      // agree.
      if (rank > best) out.clear();
      if (rank >= best) {
        best = rank;
        out.insert(DiffOutcome(r));
      }
    }
  };
  if (q.tls) consider(true);
  // Http routers get a turn only when no tcp router matched, and then the best rank is still
  // untouched from its start value.
  if (out.empty()) consider(false);
  return out;
}

std::string DiffRouteOutcome(const Route& r) {
  // The names must be spelled as in DiffRouter's guard, and joined without spaces so that
  // DiffGuard gets the whole list.
  std::vector<std::string> guards;
  if (!r.BasicAuthUsers.empty()) guards.emplace_back("users");
  if (!r.IPAllowList.empty()) guards.emplace_back("allow");
  if (r.RateLimitRPS > 0) guards.emplace_back("rate");
  return fmt::format("{}{} {}", r.IsPassthrough() ? "tcp " : "", r.TargetHost,
                     strings::Join(guards, ","));
}

// Whether the gateway serves as Traefik did: as the one router it picks, or, where it could
// pick either of several of one target, that target behind every guard of theirs.
bool DiffServedAlike(const std::set<std::string>& traefik, const std::set<std::string>& gateway) {
  // An empty Traefik side means the gateway serves what no router took. More than one gateway
  // outcome means a tie between routes that serve differently, so what a client gets is not
  // settled.
  if (traefik.empty() || gateway.size() != 1) return false;
  const std::string& g = *gateway.begin();
  if (traefik.size() == 1 && *traefik.begin() == g) return true;
  const std::string guards = DiffGuard(g);
  auto held = strings::Split(guards, ",");
  return std::ranges::all_of(traefik, [&](const std::string& t) {
    return DiffTarget(t) == DiffTarget(g) &&
           (DiffGuard(t).empty() || std::ranges::find(held, DiffGuard(t)) != held.end());
  });
}

// The gateway's pick among the imported routes: passthrough first for TLS, then a named host
// before a wildcard, then the longer rule it writes. A TLS route answers plain HTTP with a
// redirect, which serves nothing ("redirect").
std::set<std::string> GatewayServes(const std::vector<Route>& routes, const DiffRequest& q) {
  // Settled over all routes before any path is looked at: a route naming a.example.com for /admin
  // alone still keeps the wildcard routes from answering a.example.com/.
  bool named = false;
  for (const Route& r : routes) {
    for (const std::string& h : r.Hostnames()) named = named || h == q.host;
  }
  auto takes = [&](const Route& r) {
    bool host = std::ranges::any_of(r.Hostnames(), [&](const std::string& h) {
      return h == q.host || (!named && DiffHostMatches(h, q.host));
    });
    if (!host) return false;
    // Paths and methods are not asked of a passthrough route, because the request inside the TLS
    // connection is not visible to it.
    if (r.IsPassthrough()) return q.tls;
    auto prefixes = r.PathPrefixes();
    bool path = prefixes.empty() || std::ranges::any_of(prefixes, [&](const std::string& p) {
                  return q.path.starts_with(p);
                });
    // A TLS route also takes plain requests, to be counted as a redirect below; a route without
    // TLS takes no TLS request.
    return path && !(r.ReadOnly && q.writing) && (r.TLS || !q.tls);
  };
  std::set<std::string> out;
  std::int64_t best = -1;
  const std::vector<std::string> none;
  // The first round that finds a route ends the search, so a passthrough route wins over any http
  // route however long its rule. If the first finds none, the best rank is still -1 for the
  // second.
  for (bool passthrough : {true, false}) {
    for (const Route& r : routes) {
      if (r.IsPassthrough() != passthrough || !takes(r)) continue;
      rendering::RenderCtx ctx{.shadowed = none};
      // Ranks by the length of the rule the gateway writes, not the one in the file, measured the
      // same way as GatewayRank does for the import's own check.
      auto rank = static_cast<std::int64_t>(
          passthrough ? ctx.HostsRule(r, true).size()
                      : rendering::HTTPRule(ctx, r, r.PathPrefixes()).size());
      if (rank > best) out.clear();
      if (rank >= best) {
        best = rank;
        out.insert(!q.tls && r.TLS ? "redirect" : DiffRouteOutcome(r));
      }
    }
    if (!out.empty()) return out;
  }
  return out;
}

// A host goes in whole or not at all: every router that can take one of its requests stays out
// with one that is skipped, and routers that all go in must keep Traefik's choice among them.
TEST(HostGroupsTest, RoutersOfAHostGoInWholeOrNotAtAll) {
  // Shared by all cases and appended after their routers. Services s and t differ in address only,
  // which is enough to make two routes serve differently.
  const std::string services = R"y(
  services:
    s: {loadBalancer: {servers: [{url: "http://10.0.0.8:80"}]}}
    t: {loadBalancer: {servers: [{url: "http://10.0.0.9:80"}]}}
  middlewares:
    auth: {basicAuth: {users: ["ana:$apr1$x$y"]}}
    other-auth: {basicAuth: {users: ["bo:$apr1$x$y"]}}
    digest: {digestAuth: {users: ["ana:realm:0123"]}}
    slow: {rateLimit: {average: 5}}
)y";
  struct Case {
    std::string name, routers;
    // Keys carry the kind of router as well as the name. Giving just the start of a reason lets a
    // case leave out its details.
    std::map<std::string, std::string> verdicts;  // router → "imported" or the reason's start
    // Top-level YAML put after the http section; when empty, the file declares no entry points.
    std::string entry_points = "";
  };
  const std::string held = "held back with its host group: ";
  // Two cases turn on ranks. With priority 100, router all beats the 42 characters of api's rule
  // in Traefik, while the gateway prefers api's longer rule. The fallback of priority 1 loses to
  // the 23 characters of app's rule, which covers its whole host, so app goes in; api's rule
  // covers only /v1, so the fallback can take the host's other paths and api is held back.
  const Case cases[] = {
      {"a wildcard guarding a name the gateway would give to the name's own route",
       R"y(
    all: {rule: "HostRegexp(`^[^.]+\\.apps\\.example\\.com$`)", service: s, middlewares: [auth]}
    one: {rule: "Host(`one.apps.example.com`)", service: s}
)y",
       {{"router all",
         "Traefik sends GET http://one.apps.example.com/ on entry point web to router all, and "
         "the gateway would send it to the route of router one"},
        {"router one", "Traefik sends GET http://one.apps.example.com/"}}},
      {"routers of other hosts never meet",
       R"y(
    a: {rule: "Host(`a.example.com`) && Path(`/login`)", service: s, middlewares: [auth]}
    b: {rule: "Host(`b.example.com`)", service: s}
    c: {rule: "Host(`a.example.com`) && PathPrefix(`/static`)", service: s}
)y",
       {{"router a", "rule matcher Path(`/login`)"},
        {"router b", "imported"},
        {"router c",
         held + "router a, which can take requests for the same host names, is not imported "
                "(rule matcher Path(`/login`)"}}},
      {"whatever ranks a skipped router had, its host stays out",
       R"y(
    top: {rule: "Host(`a.example.com`) && Path(`/admin/xyz123`)", service: s, middlewares: [auth]}
    mid: {rule: "Host(`a.example.com`) && PathPrefix(`/admin`)", service: s, middlewares: [other-auth]}
    low: {rule: "Host(`a.example.com`)", service: s, middlewares: [digest]}
    lower: {rule: "Host(`a.example.com`) && PathPrefix(`/a`)", service: s, priority: 1}
)y",
       {{"router top", "rule matcher Path(`/admin/xyz123`)"},
        {"router mid", held + "router low"},
        {"router low", "middleware digest (digestAuth) may protect the route"},
        {"router lower", held + "router low"}}},
      {"a wildcard and the names under it are one group",
       R"y(
    all: {rule: "HostRegexp(`^[^.]+\\.apps\\.example\\.com$`)", service: s}
    one: {rule: "Host(`one.apps.example.com`) && Path(`/x`)", service: s}
    other: {rule: "Host(`example.com`)", service: s}
)y",
       {{"router all", held + "router one"},
        {"router one", "rule matcher Path(`/x`)"},
        {"router other", "imported"}}},
      {"an order only a priority gave holds the host back when the routes serve otherwise",
       R"y(
    all: {rule: "Host(`a.example.com`)", service: s, priority: 100}
    api: {rule: "Host(`a.example.com`) && PathPrefix(`/v1`)", service: t}
)y",
       {{"router all",
         "Traefik sends GET http://a.example.com/v1 on entry point web to router all, and the "
         "gateway would send it to the route of router api, which serves it otherwise"},
        {"router api", "Traefik sends GET http://a.example.com/v1"}}},
      {"an order only a priority gave needs no keeping between routes that serve alike",
       R"y(
    all: {rule: "Host(`a.example.com`)", service: s, priority: 100}
    api: {rule: "Host(`a.example.com`) && PathPrefix(`/v1`)", service: s}
)y",
       {{"router all", "imported"}, {"router api", "imported"}}},
      {"a priority that agrees with the gateway's order needs no keeping",
       R"y(
    all: {rule: "Host(`a.example.com`)", service: s, priority: 1}
    api: {rule: "Host(`a.example.com`) && PathPrefix(`/v1`)", service: t, middlewares: [auth], priority: 2}
)y",
       {{"router all", "imported"}, {"router api", "imported"}}},
      {"a zero priority is none: the rule's length ranks the router",
       R"y(
    all: {rule: "Host(`git.example.com`)", service: s}
    admin: {rule: "Host(`git.example.com`) && PathPrefix(`/admin`)", service: s, middlewares: [auth], priority: 0}
)y",
       {{"router all", "imported"}, {"router admin", "imported"}}},
      {"a rate limit is served as Traefik served it",
       R"y(
    all: {rule: "Host(`a.example.com`)", service: s, priority: 100}
    login: {rule: "Host(`a.example.com`) && PathPrefix(`/login`)", service: s, middlewares: [slow]}
)y",
       {{"router all", "Traefik sends GET http://a.example.com/login"},
        {"router login", "Traefik sends GET http://a.example.com/login"}}},
      {"plain HTTP and TLS routers of one host are one group",
       R"y(
    plain: {rule: "Host(`a.example.com`) && Path(`/x`)", service: s, middlewares: [auth], entryPoints: [web]}
    secure: {rule: "Host(`a.example.com`)", service: s, entryPoints: [websecure], tls: {}}
)y",
       {{"router plain", "rule matcher Path(`/x`)"}, {"router secure", held + "router plain"}}},
      {"a router of the same rule shares the fate of its pair",
       R"y(
    top: {rule: "Host(`a.example.com`) && Path(`/x`)", service: s, middlewares: [auth]}
    low: {rule: "Host(`a.example.com`)", service: s, entryPoints: [web]}
    low-secure: {rule: "Host(`a.example.com`)", service: s, entryPoints: [websecure]}
)y",
       {{"router top", "rule matcher Path(`/x`)"},
        {"router low", held + "router top"},
        {"router low-secure", held + "router top"}}},
      {"the pair of a rule with another service stays out",
       R"y(
    low: {rule: "Host(`a.example.com`)", service: s, entryPoints: [web]}
    low-secure: {rule: "Host(`a.example.com`)", service: t, entryPoints: [websecure]}
)y",
       {{"router low", held + "router low-secure"},
        {"router low-secure", "it serves the same rule as router low with another service"}}},
      {"a router heard elsewhere holds back its host on the gateway's listeners",
       R"y(
    lan: {rule: "Host(`a.example.com`) && PathPrefix(`/x`)", service: s, middlewares: [auth], entryPoints: [lan]}
    public: {rule: "Host(`a.example.com`)", service: s, entryPoints: [public]}
)y",
       {{"router lan", "entry point lan listens on 192.168.1.5:8443 only"},
        {"router public", held + "router lan"}},
       "entryPoints:\n  lan: {address: \"192.168.1.5:8443\"}\n"
       "  public: {address: \":8443\", http: {tls: {}}}\n"},
      {"a router without a host holds back the hosts whose requests it can take",
       R"y(
    well-known: {rule: "PathPrefix(`/.well-known/`)", service: s, entryPoints: [websecure]}
    app: {rule: "Host(`app.example.com`)", service: s, entryPoints: [websecure], tls: {}}
    plain: {rule: "Host(`plain.example.com`)", service: s, entryPoints: [web]}
)y",
       {{"router well-known", "no Host() in rule"},
        {"router app", held + "router well-known"},
        {"router plain", "imported"}}},
      {"a fallback every router of a host outranks takes none of its requests",
       R"y(
    fallback: {rule: "PathPrefix(`/`)", service: s, priority: 1, entryPoints: [websecure]}
    app: {rule: "Host(`app.example.com`)", service: s, entryPoints: [websecure], tls: {}}
    api: {rule: "Host(`api.example.com`) && PathPrefix(`/v1`)", service: s, entryPoints: [websecure], tls: {}}
)y",
       {{"router fallback", "no Host() in rule"},
        {"router app", "imported"},
        {"router api", held + "router fallback"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ParseDynamic("http:\n  routers:" + c.routers + services + c.entry_points);
    ASSERT_TRUE(read) << read.error().Message();
    std::map<std::string, std::string> got;
    for (const Route& r : read->Routes) got["router " + r.Name] = "imported";
    // Skipped routers already carry their kind in the name, while the imported ones above get it
    // added, so both match the keys of the verdicts.
    for (const SkippedRouter& sk : read->Skipped) got[sk.Router] = sk.Reason;
    // Catches a router that was reported without being expected; one that is missing fails below,
    // where the lookup yields an empty string.
    ASSERT_EQ(got.size(), c.verdicts.size());
    for (const auto& [router, want] : c.verdicts) {
      // Searching backwards from position 0 can match at the start only, so this tests for a
      // prefix.
      EXPECT_EQ(got[router].rfind(want, 0), 0u) << router << ": " << got[router];
    }
  }
}

// The check runs one way: what the gateway serves must be what Traefik served, but a request the
// gateway does not take is no failure, since routers may be left out.
TEST(HostGroupsTest, NoRequestIsServedWiderOrWeakerThanTraefikServedIt) {
  // The fixed seed gives the same files on every run, so a failure can be repeated.
  std::mt19937 rng(20261218);
  // Counts imported routes over all files. An import that refused everything would pass each
  // comparison, and the minimum at the end rules that out.
  int imported = 0;
  for (int file = 0; file < 3000; file++) {
    std::vector<DiffRouter> routers;
    // Two to five routers a file: few enough to read in a failure message, enough to overlap on
    // three host patterns.
    const int n = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; i++) routers.push_back(DiffRandomRouter(rng, i));
    const std::string text = DiffFile(routers);
    auto read = ParseDynamic(text);
    ASSERT_TRUE(read) << read.error().Message() << "\n" << text;
    imported += static_cast<int>(read->Routes.size());
    // No router names w.example.com, so only the wildcard reaches it, while a and b can be taken
    // by name and by wildcard.
    for (const char* host : {"a.example.com", "b.example.com", "w.example.com"}) {
      // "/adz" is in no rule; it shows whether both sides treat "/ad" as a plain text prefix.
      for (const char* path : {"/", "/admin", "/admin/x", "/ad", "/api", "/login", "/adz"}) {
        for (bool writing : {false, true}) {
          for (bool tls : {false, true}) {
            DiffRequest q{.host = host, .path = path, .writing = writing, .tls = tls};
            std::set<std::string> gateway = GatewayServes(read->Routes, q);
            if (gateway.empty() || gateway == std::set<std::string>{"redirect"}) continue;
            std::set<std::string> traefik = TraefikServes(routers, q);
            // A redirect can tie with a route that does serve the plain request. It is dropped so
            // that the serving route alone is compared.
            gateway.erase("redirect");
            bool same = DiffServedAlike(traefik, gateway);
            ASSERT_TRUE(same) << (writing ? "POST " : "GET ") << (tls ? "https://" : "http://")
                              << host << path << ": Traefik "
                              << strings::Join(std::vector(traefik.begin(), traefik.end()), " | ")
                              << ", gateway "
                              << strings::Join(std::vector(gateway.begin(), gateway.end()), " | ")
                              << "\n"
                              << text;
          }
        }
      }
    }
  }
  // The files are not all refused: the comparison saw routes.
  EXPECT_GT(imported, 1000);
}

}  // namespace
}  // namespace keldra::gateway::files
