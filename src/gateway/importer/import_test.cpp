#include "gateway/importer/import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/files/render.h"
#include "gateway/files/rule.h"
#include "gateway/files/served.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::importer {
namespace {

using Json = nlohmann::ordered_json;

const TimePoint kNow = *ParseRFC3339("2026-12-15T08:15:00Z");

// A gateway service in memory: stores what it is asked to, refuses a domain starting with
// "refused." the way the real one refuses bad input, and can be told to fail loading.
class FakeTarget : public Target {
 public:
  Result<State> GetState(const Context&) override {
    if (!load_error.empty()) return Failf("{}", load_error);
    return State{.Config = config, .Routes = routes};
  }
  Status SetConfig(const Context&, const Config& c) override {
    if (c.Enabled && c.NodeMAC.empty()) return Failf("validation error: pick the gateway node");
    config = c;
    writes++;
    return Ok();
  }
  // All or nothing, as the store is: a route on a domain starting with "late." passed the check
  // but loses to another writer in between, and none is stored.
  Result<std::vector<Route>> StoreRoutes(const Context& ctx, std::vector<Route> batch) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    for (const Route& r : batch) {
      if (r.Domain.starts_with("late.")) return Failf("validation error: {} is taken", r.Domain);
    }
    for (Route& r : batch) {
      if (r.RouteID.empty()) {
        r.RouteID = fmt::format("{:012x}", 0xa00000000000 + routes.size());
        routes.push_back(r);
      } else if (auto it = std::ranges::find(routes, r.RouteID, &Route::RouteID);
                 it != routes.end()) {
        *it = r;
      } else {
        return Failf("not found");
      }
      writes++;
    }
    return batch;
  }

  Status CheckConfig(const Context&, const Config& c) override {
    if (c.Enabled && c.NodeMAC.empty()) return Failf("validation error: pick the gateway node");
    return Ok();
  }
  Result<Route> CheckRoute(const Context&, const Route* stored, const Json& request,
                           const RouteClaims& known) override {
    Route r = FromRequest(request, stored != nullptr ? *stored : Route{.Enabled = true});
    if (r.Domain.starts_with("refused.")) return Failf("validation error: invalid domain");
    if (r.Domain.ends_with(".")) return Failf("validation error: domain must be a valid hostname");
    for (const Route& other : known.Routes()) {
      if (other.RouteID != r.RouteID && !r.Domain.empty() && other.Domain == r.Domain &&
          SharePrefix(other, r)) {
        return Failf("validation error: {} is already routed", r.Domain);
      }
    }
    return r;
  }

  // As the store judges it: one path prefix (or none) routed twice on a domain.
  static bool SharePrefix(const Route& a, const Route& b) {
    auto pa = a.PathPrefixes(), pb = b.PathPrefixes();
    if (pa.empty() || pb.empty()) return pa.empty() && pb.empty();
    return std::ranges::any_of(
        pa, [&](const std::string& p) { return std::ranges::find(pb, p) != pb.end(); });
  }

  // Every member the request sets, as the gateway service takes it.
  static Route FromRequest(const Json& j, Route r) {
    ForEachRequestMember([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if (auto it = j.find(std::string(f.name)); it != j.end() && !it->is_null()) {
        r.*(f.member) = it->template get<M>();
      }
    });
    r.Domain = strings::ToLower(strings::Trim(r.Domain));
    if (r.Mode.empty()) r.Mode = "http";
    if (auto users = j.find("basic_auth"); users != j.end() && users->is_array()) {
      std::vector<std::string> lines;
      for (const Json& u : *users) lines.push_back(u.value("user", "") + ":" + u.value("hash", ""));
      r.BasicAuthUsers = strings::Join(lines, "\n");
    }
    if (j.contains("enabled")) r.Enabled = j["enabled"].get<bool>();
    return r;
  }

  Config config;
  std::vector<Route> routes;
  std::string load_error;
  int writes = 0;
};

const char* kTraefik = R"y(
http:
  routers:
    shop: {rule: "Host(`shop.example.com`)", service: shop, entryPoints: [websecure], tls: {}}
    blog: {rule: "Host(`blog.example.com`) && PathPrefix(`/en`)", service: blog}
    odd: {rule: "Host(`odd.example.com`) && ClientIP(`1.2.3.4`)", service: blog}
  services:
    shop: {loadBalancer: {servers: [{url: "http://10.0.0.5:8080"}]}}
    blog: {loadBalancer: {servers: [{url: "http://10.0.0.6"}]}}
  middlewares:
    auth: {basicAuth: {users: ["bo:$2y$05$abc"]}}
)y";

TEST(ParseImportTest, RefusesWholeDocumentsWithTheirReason) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; j++) laughs += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  std::string big = "config: {enabled: false}\n#" + std::string(kMaxDocumentBytes, 'x');
  for (const auto& c : std::vector<Case>{
           {"- a\n- b\n", "expected a YAML mapping"},
           {"", "expected a YAML mapping"},
           {"route: []\n", "unknown field \"route\""},
           {"routes:\n- {domian: a.example.com}\n", "unknown field \"domian\" in routes[0]"},
           {"routes:\n- {domain: a.example.com, netbird: {pasword: x}}\n",
            "unknown field \"pasword\""},
           {"config: {enabled: yes-please}\n", "config.enabled"},
           {"routes:\n- {domain: a.example.com, target_port: \"80\"}\n", "target_port"},
           {"routes: {domain: a.example.com}\n", "routes"},
           {"routes: []\n", "nothing to import (no routes, no config)"},
           {"traefik:\n  http:\n    routers:\n      x: {rule: \"ClientIP(`1.1.1.1`)\"}\n",
            "no importable routes: router x: rule matcher ClientIP(`1.1.1.1`)"},
           {"traefik:\n  tls: {}\n", "traefik section: no routers found"},
           {"http:\n  routers:\n    x: {rule: \"ClientIP(`1.1.1.1`)\", service: s}\n",
            "no importable routes: router x: rule matcher ClientIP(`1.1.1.1`) limits the client "
            "addresses inside the rule, which a route cannot — skipped"},
           {"config: {}\nconfig: {}\n", "already defined"},
           {laughs, "too many values"},
           {big, "import document too large (1 MiB max)"},
           {"\x01\x02 {[", ""},
       }) {
    auto got = ParseImport(c.yaml);
    ASSERT_FALSE(got.has_value()) << c.yaml.substr(0, 80);
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
        << c.yaml.substr(0, 80) << " → " << got.error().Message();
  }
}

TEST(ParseImportTest, NativeKeysMatchWithoutCaseAndTraefikSectionsAppend) {
  auto got = ParseImport(R"y(
Config: {Enabled: true, docker_networks: [web, db], acme_email: ""}
routes:
- Route_ID: " 0123456789ab "
  Domain: a.example.com
  TARGET_PORT: 8080
  enabled: null
  basic_auth: [{user: bo, password: secret}]
traefik:
  http:
    routers:
      kd-00000000000b: {rule: "Host(`b.example.com`)", service: b}
    services:
      b: {loadBalancer: {servers: [{url: "http://10.0.0.9:81"}]}}
)y");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Format, "native");
  ASSERT_TRUE(got->Config);
  EXPECT_EQ(got->Config->Enabled, true);
  EXPECT_EQ(*got->Config->DockerNetworks, (std::vector<std::string>{"web", "db"}));
  ASSERT_EQ(got->Routes.size(), 2u);
  EXPECT_EQ(got->Routes[0].RouteID, " 0123456789ab ");
  EXPECT_EQ(
      got->Routes[0].Request.dump(),
      R"({"domain":"a.example.com","target_port":8080,"basic_auth":[{"user":"bo","password":"secret"}]})");
  EXPECT_EQ(got->Routes[1].RouteID, "00000000000b");
  EXPECT_EQ(got->Routes[1].Request["target_port"], 81);
  EXPECT_EQ(got->Routes[1].Request["enabled"], true);
}

// A Traefik section inside a native document reads its merge keys the way Traefik does.
TEST(ParseImportTest, TraefikSectionsExpandTheirMergeKeys) {
  auto got = ParseImport(R"y(
traefik:
  x-guarded: &guarded
    entryPoints: [websecure]
    middlewares: [lan]
  http:
    routers:
      photos:
        <<: *guarded
        rule: "Host(`photos.example.com`)"
        service: p
    middlewares:
      lan: {ipAllowList: {sourceRange: [192.168.1.0/24]}}
    services:
      p: {loadBalancer: {servers: [{url: "http://10.0.0.9:81"}]}}
)y");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Routes.size(), 1u);
  EXPECT_EQ(got->Routes[0].Request["ip_allow_list"], "192.168.1.0/24");
  EXPECT_EQ(got->Routes[0].Request["tls"], true);
}

// Each entry of an import's answer in one line: label, action, reason.
std::vector<std::string> Actions(const ImportResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Routes) out.push_back(e.Label + " " + e.Action + " " + e.Error);
  return out;
}

// The file through the API (a dry run, then for real) and dropped in a data directory: the same
// answer each way, and only the route of `kept` written.
void ExpectOnEveryPath(const std::string& file, const std::vector<std::string>& want,
                       const std::string& kept) {
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    FakeTarget api;
    auto posted = Import(Context::Background(), api, file, dry_run, kNow);
    ASSERT_TRUE(posted) << posted.error().Message();
    EXPECT_EQ(Actions(*posted), want);
    ASSERT_EQ(api.routes.size(), dry_run ? 0u : 1u);
    if (!dry_run) {
      EXPECT_EQ(api.routes[0].Domain, kept);
    }
  }
  keldra::testing::TempDir dir;
  FakeTarget dropped;
  std::string path = dir.Join(std::string(kImportFile));
  dir.WriteFile(std::string(kImportFile), file);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(Actions(ApplyImportFile(Context::Background(), dropped, path, kNow)), want);
  ASSERT_EQ(dropped.routes.size(), 1u);
  EXPECT_EQ(dropped.routes[0].Domain, kept);
}

// The same file through the API and dropped in the data directory: a host goes in whole or not
// at all, and the answer names the router that held it back.
TEST(ImportFileTest, AHostsRoutersAreJudgedTogetherOnBothPaths) {
  const std::string file = R"y(
http:
  routers:
    blog:
      rule: "Host(`blog.example.com`)"
      service: wp
    blog-login:
      rule: "Host(`blog.example.com`) && Path(`/wp-login.php`)"
      service: wp
      middlewares: [editors]
    docs:
      rule: "Host(`docs.example.com`)"
      service: wp
  middlewares:
    editors: {basicAuth: {users: ["ed:$apr1$x$y"]}}
  services:
    wp: {loadBalancer: {servers: [{url: "http://10.0.0.5:8080"}]}}
)y";
  const std::vector<std::string> want = {
      "docs.example.com created ",
      "router blog-login skipped rule matcher Path(`/wp-login.php`) matches one exact path, and a "
      "route matches path prefixes",
      "router blog skipped held back with its host group: router blog-login, which can take "
      "requests for the same host names, is not imported (rule matcher Path(`/wp-login.php`) "
      "matches one exact path, and a route matches path prefixes)"};
  ExpectOnEveryPath(file, want, "docs.example.com");
}

// When the gateway refuses one route of a host (its paths already routed by another of the
// file's), the host's other routes stay out with it, through the API and dropped alike: none of
// them would be served as Traefik served it without the refused one.
TEST(ImportFileTest, ARouteTheGatewayRefusesHoldsBackItsHost) {
  std::ifstream in(std::filesystem::path(KELDRA_TRAEFIK_CORPUS) /
                   "company-portal-four-routers.yml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  const std::string held =
      " skipped held back with its host group: router portal-private, which can take requests "
      "for the same host names, is not imported (validation error: portal.corp.example.com is "
      "already routed)";
  const std::vector<std::string> want = {
      "portal.corp.example.com" + held,
      "portal.corp.example.com/ad" + held,
      "portal.corp.example.com/admin" + held,
      "portal.corp.example.com/admin,/api skipped validation error: portal.corp.example.com is "
      "already routed",
      "status.corp.example.com created ",
  };
  ExpectOnEveryPath(file, want, "status.corp.example.com");
}

// A stop ends an import at once: nothing is judged further and nothing is written.
TEST(ImportTest, AStopEndsTheImport) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  FakeTarget t;
  auto r = Import(ctx, t, kTraefik, false, kNow);
  EXPECT_FALSE(r.has_value() && r->Ok);
  EXPECT_EQ(t.writes, 0);
}

TEST(ImportTest, MatchesCreatesUpdatesAndReportsEachRequest) {
  FakeTarget t;
  auto ctx = Context::Background();
  auto first = Import(ctx, t, kTraefik, false, kNow);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(
      ToJson(*first).dump(),
      R"({"at":"2026-12-15T08:15:00Z","format":"traefik","ok":true,)"
      R"("warnings":["router odd: rule matcher ClientIP(`1.2.3.4`) limits the client addresses )"
      R"(inside the rule, which a route cannot — skipped"],)"
      R"("routes":[{"index":0,"label":"blog.example.com/en","action":"created","route_id":"a00000000000"},)"
      R"({"index":1,"label":"shop.example.com","action":"created","route_id":"a00000000001"},)"
      R"({"index":2,"label":"router odd","action":"skipped","error":"rule matcher )"
      R"(ClientIP(`1.2.3.4`) limits the client addresses inside the rule, which a route cannot"}],)"
      R"("created":2,"updated":0,"failed":0})");
  // The same file again describes the same routes: updates, no duplicates.
  auto again = Import(ctx, t, kTraefik, false, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Updated, 2);
  EXPECT_EQ(again->Created, 0);
  EXPECT_EQ(t.routes.size(), 2u);

  // Named by id, a route is updated even when its domain changes; an unknown id falls back to
  // matching; streams match by protocol (without case) and port.
  t.routes.push_back(
      Route{.RouteID = "5tream000000", .Mode = "stream", .Protocol = "tcp", .ListenPort = 5432});
  t.routes.push_back(Route{.RouteID = "b1a4c0000000", .Mode = "stream", .ListenPort = 2222});
  auto native = Import(ctx, t, R"y(
routes:
- {route_id: a00000000001, domain: moved.example.com}
- {route_id: ffffffffffff, domain: blog.example.com, path_prefix: /en}
- {mode: STREAM, protocol: TCP, listen_port: 5432, target_host: db}
- {mode: stream, listen_port: 2222, target_host: ssh}
- {domain: new.example.com, path_prefix: /}
- {domain: new.example.com}
)y",
                       false, kNow);
  ASSERT_TRUE(native) << native.error().Message();
  std::vector<std::string> actions;
  for (const auto& e : native->Routes)
    actions.push_back(e.Label + " " + e.Action + " " + e.RouteID);
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "moved.example.com updated a00000000001",
                         "blog.example.com/en updated a00000000000",
                         "tcp/5432 updated 5tream000000",
                         "tcp/2222 created a00000000004",
                         "new.example.com created a00000000005",
                         // Lands on the route the request before made: named as that one is.
                         "new.example.com created a00000000005",
                     }));
  EXPECT_TRUE(native->Ok) << native->Error;
  EXPECT_EQ(t.routes[1].Domain, "moved.example.com");
  EXPECT_EQ(t.routes.size(), 6u) << "the route created and updated again is stored once";

  // A store that fails after the check passed (another writer came first) stores none of them.
  const auto before = t.routes;
  auto late =
      Import(ctx, t, "routes:\n- {domain: early.example.com}\n- {domain: late.example.com}\n",
             false, kNow);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->Ok);
  EXPECT_EQ(late->Error,
            "nothing imported: the routes could not be stored: validation error: "
            "late.example.com is taken");
  EXPECT_EQ(late->Created, 0);
  EXPECT_EQ(t.routes.size(), before.size());
  for (const auto& e : late->Routes) EXPECT_EQ(e.Action, "skipped") << e.Label;
}

TEST(ImportTest, ARefusalAnywhereWritesNothingAndNamesTheRefusedRequests) {
  FakeTarget t;
  t.routes.push_back(Route{.RouteID = "a00000000000",
                           .Name = "old",
                           .Mode = "http",
                           .Domain = "old.example.com",
                           .Enabled = true});
  auto ctx = Context::Background();
  auto r = Import(ctx, t, R"y(
config: {acme_enabled: true}
routes:
- {domain: one.example.com}
- {domain: two.example.com}
- {domain: refused.example.com}
- {domain: old.example.com, path_prefix: /x}
- {domain: refused.again.example.com}
)y",
                  false, kNow);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(t.writes, 0);
  EXPECT_EQ(t.routes.size(), 1u);
  EXPECT_FALSE(r->Ok);
  EXPECT_EQ(r->Config, "skipped") << "the patch passed its check but was not applied";
  EXPECT_EQ(r->Error,
            "nothing imported: routes[2] (refused.example.com): validation error: invalid "
            "domain; routes[4] (refused.again.example.com): validation error: invalid domain");
  std::vector<std::string> actions;
  for (const auto& e : r->Routes) actions.push_back(e.Label + " " + e.Action + " " + e.Error);
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "one.example.com skipped ",
                         "two.example.com skipped ",
                         "refused.example.com failed validation error: invalid domain",
                         "old.example.com/x skipped ",
                         "refused.again.example.com failed validation error: invalid domain",
                     }));
  EXPECT_EQ(r->Failed, 2);
  EXPECT_EQ(r->Created + r->Updated, 0);
  EXPECT_FALSE(t.config.ACMEEnabled);
}

// Routes read from Traefik routers are another matter: a router the gateway refuses is left
// out with its reason, as the reader's warnings promise, and the others go in; a native request
// beside them still refuses the whole document.
TEST(ImportTest, ARefusedRouterIsSkippedWhileTheOthersGoIn) {
  const std::string file = R"y(
http:
  routers:
    good: {rule: "Host(`good.example.com`)", service: s}
    bad: {rule: "Host(`refused.example.com`)", service: s}
    open: {rule: "Host(`open.example.com`) && !PathPrefix(`/admin`)", service: s}
  services:
    s: {loadBalancer: {servers: [{url: "http://10.0.0.8:80"}]}}
)y";
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "for real");
    FakeTarget t;
    auto r = Import(Context::Background(), t, file, dry_run, kNow);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Ok) << r->Error;
    EXPECT_EQ(r->Created, 1);
    EXPECT_EQ(r->Failed, 0);
    EXPECT_EQ(r->Warnings, (std::vector<std::string>{
                               "router open: negation !PathPrefix(`/admin`) excludes requests, "
                               "which a route cannot — skipped",
                               "routes[1] (refused.example.com): validation error: invalid "
                               "domain — skipped"}));
    // The router the reader left out is listed with the others, with its reason.
    std::vector<std::string> actions;
    for (const auto& e : r->Routes) actions.push_back(e.Label + " " + e.Action + " " + e.Error);
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "good.example.com created ",
                           "refused.example.com skipped validation error: invalid domain",
                           "router open skipped negation !PathPrefix(`/admin`) excludes "
                           "requests, which a route cannot"}));
    EXPECT_FALSE(r->Routes[2].Request.has_value()) << "nothing was read to be shown";
    EXPECT_EQ(t.routes.size(), dry_run ? 0u : 1u);
  }

  // Every router refused: nothing went in, and the result says so.
  FakeTarget t;
  auto none = Import(Context::Background(), t,
                     "http:\n  routers:\n    bad: {rule: \"Host(`refused.example.com`)\", service: "
                     "s}\n  services:\n    s: {loadBalancer: {servers: [{url: \"http://s\"}]}}\n",
                     false, kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Ok);
  EXPECT_EQ(none->Error,
            "no importable routes: routes[0] (refused.example.com): validation error: invalid "
            "domain");
  EXPECT_EQ(t.writes, 0);

  // A request the native document writes itself stays all or nothing.
  auto native = Import(Context::Background(), t, R"y(
routes: [{domain: refused.example.com}]
traefik:
  http:
    routers: {good: {rule: "Host(`good.example.com`)", service: s}}
    services: {s: {loadBalancer: {servers: [{url: "http://10.0.0.8:80"}]}}}
)y",
                       false, kNow);
  ASSERT_TRUE(native);
  EXPECT_FALSE(native->Ok);
  EXPECT_EQ(native->Error,
            "nothing imported: routes[0] (refused.example.com): validation error: invalid domain");
  EXPECT_EQ(t.writes, 0);
}

// A route made on the Gateway page with protection keeps it: a router of a file imported over
// it that would take the protection away is skipped with the reason, one that keeps it updates
// the route, and one that adds protection does too.
TEST(ImportTest, AReimportNeverWeakensAStoredRoutesProtection) {
  struct Case {
    std::string name;
    std::function<void(Route&)> stored;
    std::string middlewares, rule;
    std::string weakened;  // what the skip names; empty: updated
  };
  const std::string methods = " && (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`))";
  const Case cases[] = {
      {"an allow list, the file open", [](Route& r) { r.IPAllowList = "10.0.0.0/8"; }, "[]", "",
       "admits only 10.0.0.0/8"},
      {"an allow list, the file alike", [](Route& r) { r.IPAllowList = "10.0.0.0/8"; }, "[lan]", "",
       ""},
      {"an allow list, the file another", [](Route& r) { r.IPAllowList = "10.0.0.0/8"; },
       "[office]", "", "admits only 10.0.0.0/8"},
      {"basic auth, the file open", [](Route& r) { r.BasicAuthUsers = "ana:$2y$05$abc"; }, "[]", "",
       "signs its users in with basic auth"},
      {"basic auth, the file alike", [](Route& r) { r.BasicAuthUsers = "ana:$2y$05$abc"; },
       "[users]", "", ""},
      {"basic auth, the file another user", [](Route& r) { r.BasicAuthUsers = "ana:$2y$05$abc"; },
       "[bert]", "", "signs its users in with basic auth"},
      {"basic auth, the file one user more", [](Route& r) { r.BasicAuthUsers = "ana:$2y$05$abc"; },
       "[both]", "", "signs its users in with basic auth"},
      {"basic auth, the file another hash", [](Route& r) { r.BasicAuthUsers = "ana:$2y$05$abc"; },
       "[rehashed]", "", "signs its users in with basic auth"},
      {"basic auth, the file forward auth", [](Route& r) { r.BasicAuthUsers = "ana:$2y$05$abc"; },
       "[sso]", "", "signs its users in with basic auth"},
      {"forward auth, the file basic auth",
       [](Route& r) { r.ForwardAuthURL = "http://sso/verify"; }, "[users]", "",
       "signs users in through http://sso/verify"},
      {"forward auth, the file another address",
       [](Route& r) { r.ForwardAuthURL = "http://sso/verify"; }, "[other-sso]", "",
       "signs users in through http://sso/verify"},
      {"forward auth, the file alike", [](Route& r) { r.ForwardAuthURL = "http://sso/verify"; },
       "[sso]", "", ""},
      {"forward auth, the file open", [](Route& r) { r.ForwardAuthURL = "http://sso/verify"; },
       "[]", "", "signs users in through http://sso/verify"},
      {"read-only, the file every method", [](Route& r) { r.ReadOnly = true; }, "[]", "",
       "takes only the reading methods"},
      {"read-only, the file alike", [](Route& r) { r.ReadOnly = true; }, "[]", methods, ""},
      {"open, the file protected", [](Route&) {}, "[lan, users]", "", ""},
      {"a rate limit, the file open", [](Route& r) { r.RateLimitRPS = 10; }, "[]", "",
       "limits each client to 10 requests a second"},
      {"a rate limit, the file alike", [](Route& r) { r.RateLimitRPS = 10; }, "[slow]", "", ""},
      {"a rate limit, the file looser", [](Route& r) { r.RateLimitRPS = 5; }, "[slow]", "",
       "limits each client to 5 requests a second"},
      {"a connection limit, the file open", [](Route& r) { r.MaxConnsPerIP = 4; }, "[]", "",
       "limits each client to 4 connections at once"},
      {"a body limit, the file open", [](Route& r) { r.MaxBodyBytes = 1048576; }, "[]", "",
       "refuses request bodies over 1048576 bytes"},
      {"the security set, the file open", [](Route& r) { r.SecurityHeaders = true; }, "[]", "",
       "sends the security header set"},
      {"HSTS, the file open",
       [](Route& r) {
         r.TLS = true;
         r.HSTS = true;
       },
       "[]", "", "sends HSTS"},
      {"a CSP, the file open",
       [](Route& r) { r.ResponseHeaders = "Content-Security-Policy: default-src 'self'"; }, "[]",
       "", "sends the response headers Content-Security-Policy: default-src 'self'"},
      {"a CSP, the file alike",
       [](Route& r) { r.ResponseHeaders = "Content-Security-Policy: default-src 'self'"; }, "[csp]",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget t;
    Route stored{.RouteID = "c00000000000",
                 .Name = "vault",
                 .Mode = "http",
                 .Domain = "vault.example.com",
                 .TargetHost = "10.0.0.9",
                 .TargetPort = 8080,
                 .Enabled = true};
    c.stored(stored);
    t.routes.push_back(stored);
    std::string file = fmt::format(R"y(
http:
  routers:
    vault: {{rule: "Host(`vault.example.com`){}", service: s, middlewares: {}}}
  services:
    s: {{loadBalancer: {{servers: [{{url: "http://10.0.0.9:8080"}}]}}}}
  middlewares:
    lan: {{ipAllowList: {{sourceRange: [10.0.0.0/8]}}}}
    office: {{ipAllowList: {{sourceRange: [192.0.2.0/24]}}}}
    users: {{basicAuth: {{users: ["ana:$2y$05$abc"]}}}}
    bert: {{basicAuth: {{users: ["bert:$2y$05$def"]}}}}
    both: {{basicAuth: {{users: ["ana:$2y$05$abc", "bert:$2y$05$def"]}}}}
    rehashed: {{basicAuth: {{users: ["ana:$2y$05$xyz"]}}}}
    sso: {{forwardAuth: {{address: "http://sso/verify"}}}}
    other-sso: {{forwardAuth: {{address: "http://other-sso/verify"}}}}
    slow: {{rateLimit: {{average: 10}}}}
    csp: {{headers: {{customResponseHeaders: {{Content-Security-Policy: "default-src 'self'"}}}}}}
)y",
                                   c.rule, c.middlewares);
    auto r = Import(Context::Background(), t, file, false, kNow);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Routes.size(), 1u);
    if (c.weakened.empty()) {
      EXPECT_EQ(r->Routes[0].Action, "updated") << r->Routes[0].Error;
      EXPECT_EQ(r->Updated, 1);
      continue;
    }
    std::string reason = fmt::format(
        "the route it would update (vault.example.com) {}, and this router's route does not: "
        "importing it would weaken that route, so it is kept as it is (change it on the Gateway "
        "page to take the file's)",
        c.weakened);
    EXPECT_EQ(r->Routes[0].Action, "skipped");
    EXPECT_EQ(r->Routes[0].Error, reason);
    EXPECT_EQ(r->Warnings,
              std::vector<std::string>{"routes[0] (vault.example.com): " + reason + " — skipped"});
    EXPECT_EQ(t.writes, 0);
  }
}

// The security headers a router's headers middleware sets travel in its route request as the
// route's response headers, and what changes for CORS preflights is said.
TEST(ImportTest, SecurityHeadersTravelAsResponseHeaders) {
  FakeTarget t;
  auto r = Import(Context::Background(), t, R"y(
http:
  routers:
    shop:
      rule: Host(`shop.example.com`)
      entryPoints: [websecure]
      service: s
      middlewares: [security, cors]
      tls: {}
  services:
    s: {loadBalancer: {servers: [{url: "http://10.0.0.8:8080"}]}}
  middlewares:
    security:
      headers:
        frameDeny: true
        contentSecurityPolicy: "default-src 'self'"
        stsSeconds: 31536000
    cors:
      headers:
        accessControlAllowOriginList: ["https://admin.example.com"]
        accessControlAllowMethods: [GET, POST]
)y",
                  true, kNow);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Routes.size(), 1u);
  ASSERT_TRUE(r->Routes[0].Request.has_value());
  const Json& request = *r->Routes[0].Request;
  EXPECT_EQ(request["response_headers"],
            "X-Frame-Options: DENY\nContent-Security-Policy: default-src 'self'\n"
            "Access-Control-Allow-Origin: https://admin.example.com\n"
            "Access-Control-Allow-Methods: GET, POST");
  EXPECT_EQ(request["hsts"], true);
  EXPECT_EQ(request["security_headers"], false);
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{
                "router shop: middleware cors answered CORS preflight requests itself; the route "
                "sends its CORS headers with every response and passes preflight requests to the "
                "service"});
}

TEST(ImportTest, DryRunsWriteNothingAndShowRequestsWithoutSecrets) {
  FakeTarget t;
  auto ctx = Context::Background();
  auto dry = Import(ctx, t, R"y(
config: {acme_enabled: true}
routes:
- domain: same.example.com
  basic_auth: [{user: bo, password: hunter2}, {user: al, hash: "$2y$05$x"}]
  netbird: {mode: http, password: pw, pin: "123456"}
- domain: same.example.com
)y",
                    true, kNow);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(t.writes, 0);
  EXPECT_EQ(dry->Config, "would apply");
  ASSERT_EQ(dry->Routes.size(), 2u);
  EXPECT_EQ(dry->Routes[0].Action, "created");
  EXPECT_EQ(dry->Routes[1].Action, "created") << "lands on the route the first one makes";
  EXPECT_EQ(dry->Created, 1);
  const Json& shown = *dry->Routes[0].Request;
  EXPECT_EQ(shown["basic_auth"].dump(), R"([{"user":"bo"},{"user":"al","hash":"$2y$05$x"}])");
  EXPECT_EQ(shown["netbird"]["password"], "");
  EXPECT_EQ(shown["netbird"]["pin"], "");
  EXPECT_EQ(shown["target_port"], 0);
  EXPECT_FALSE(shown.contains("enabled"));
  std::string text = ToJson(*dry).dump();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find(R"("dry_run":true)"), std::string::npos);
  // A dry run also says what the real import would refuse.
  auto refused = Import(
      ctx, t, "config: {enabled: true}\nroutes: [{domain: refused.example.com}]\n", true, kNow);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Config, "failed: validation error: pick the gateway node");
  EXPECT_EQ(refused->Routes[0].Action, "failed");
  EXPECT_EQ(refused->Error,
            "would be refused: config: validation error: pick the gateway node; routes[0] "
            "(refused.example.com): validation error: invalid domain");
  EXPECT_EQ(t.writes, 0);

  // The same document for real: the patch would fail (no gateway node), so nothing goes in;
  // without the patch the routes do.
  auto real = Import(ctx, t, R"y(
config: {enabled: true}
routes: [{domain: same.example.com}, {domain: same.example.com}]
)y",
                     false, kNow);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->Config, "failed: validation error: pick the gateway node");
  EXPECT_EQ(real->Error, "nothing imported: config: validation error: pick the gateway node");
  EXPECT_EQ(real->Failed, 1);
  EXPECT_EQ(real->Created + real->Updated, 0);
  EXPECT_EQ(t.writes, 0);
  real = Import(ctx, t, "routes: [{domain: same.example.com}, {domain: same.example.com}]\n", false,
                kNow);
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->Ok);
  // The second request lands on the route the first one made: named as that one is, once.
  EXPECT_EQ(real->Created, 1);
  EXPECT_EQ(real->Updated, 0);
  EXPECT_EQ(real->Routes[1].Action, "created");
  EXPECT_EQ(real->Routes[1].RouteID, real->Routes[0].RouteID);

  auto config_only =
      Import(ctx, t, "config: {acme_enabled: true, acme_email: a@b.c}\n", false, kNow);
  ASSERT_TRUE(config_only);
  EXPECT_EQ(config_only->Config, "applied");
  EXPECT_TRUE(config_only->Ok);
  EXPECT_TRUE(t.config.ACMEEnabled);
  EXPECT_EQ(t.config.ACMEEmail, "a@b.c");

  t.load_error = "database is locked";
  auto unloaded = Import(ctx, t, kTraefik, false, kNow);
  ASSERT_TRUE(unloaded);
  EXPECT_FALSE(unloaded->Ok);
  EXPECT_EQ(unloaded->Error, "load state: database is locked");
  EXPECT_TRUE(unloaded->Routes.empty());
}

TEST(ImportFileTest, DroppedFilesMoveAsideWithTheirResult) {
  keldra::testing::TempDir dir;
  auto ctx = Context::Background();
  FakeTarget t;
  std::string file = dir.Join(std::string(kImportFile));
  auto result_yaml = [&] { return YAML::LoadFile(dir.Join(std::string(kResultFile))); };

  dir.WriteFile(std::string(kImportFile), "");
  ::chmod(file.c_str(), 0600);
  auto empty = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_EQ(empty.Error, "parse: expected a YAML mapping");
  EXPECT_TRUE(std::filesystem::exists(dir.Join(std::string(kFailedFile))));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(result_yaml()["error"].as<std::string>(), "parse: expected a YAML mapping");
  EXPECT_EQ(result_yaml()["source"].as<std::string>(), "gateway-import.yml");

  // Parsed but refused by the check: nothing applied, so it goes aside as failed, and the copy
  // left behind has no password.
  dir.WriteFile(std::string(kImportFile),
                "routes:\n- domain: ok.example.com\n- domain: refused.example.com\n  basic_auth: "
                "[{user: bo, password: hunter2}]\n");
  ::chmod(file.c_str(), 0600);
  auto refused = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Error,
            "nothing imported: routes[1] (refused.example.com): validation error: invalid domain");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir.Join(std::string(kAppliedFile))));
  std::string kept = keldra::testing::ReadFile(dir.Join(std::string(kFailedFile)));
  EXPECT_NE(kept.find("refused.example.com"), std::string::npos);
  EXPECT_EQ(kept.find("hunter2"), std::string::npos) << "the copy left behind has no password";
  EXPECT_EQ(result_yaml()["routes"][1]["error"].as<std::string>(),
            "validation error: invalid domain");

  // Parsed and checked, but the store refuses the write: nothing applied, so it goes aside as
  // failed, with the store's reason.
  dir.WriteFile(std::string(kImportFile), "routes:\n- domain: late.example.com\n");
  ::chmod(file.c_str(), 0600);
  auto late = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_FALSE(late.Ok);
  EXPECT_NE(late.Error.find("late.example.com is taken"), std::string::npos) << late.Error;
  EXPECT_FALSE(std::filesystem::exists(dir.Join(std::string(kAppliedFile))));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(std::string(kFailedFile))));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join(std::string(kResultFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  std::vector<std::string> keys;
  for (const auto& kv : result_yaml()) keys.push_back(kv.first.as<std::string>());
  EXPECT_TRUE(std::ranges::is_sorted(keys));

  // What nobody but the server's user should be able to hand it is refused unread.
  ::symlink("/etc/shadow", file.c_str());
  auto linked = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_EQ(linked.Error.rfind("read: ", 0), 0u) << linked.Error;
  dir.WriteFile(std::string(kImportFile), "config: {acme_enabled: false}\n");
  ::chmod(file.c_str(), 0666);
  auto open_to_all = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_NE(open_to_all.Error.find("writable by group or others"), std::string::npos);
  EXPECT_TRUE(t.routes.empty());
}

// The document is set aside as failed before it is read, and the result says the import has
// not finished until it has: a document that stops the server mid-way is not read again at the
// next start, and what is left behind says why.
TEST(ImportFileTest, ADroppedFileIsSetAsideBeforeItIsRead) {
  keldra::testing::TempDir dir;
  auto ctx = Context::Background();
  std::string file = dir.Join(std::string(kImportFile));
  std::string failed = dir.Join(std::string(kFailedFile));
  struct Watching : FakeTarget {
    std::function<void()> reading;
    Result<State> GetState(const Context& c) override {
      if (reading) reading();
      return FakeTarget::GetState(c);
    }
  } t;
  bool dropped_there = true, set_aside = false;
  YAML::Node during;
  t.reading = [&] {
    dropped_there = std::filesystem::exists(file);
    set_aside = std::filesystem::exists(failed);
    during = YAML::LoadFile(dir.Join(std::string(kResultFile)));
  };
  dir.WriteFile(std::string(kImportFile), "routes:\n- domain: ok.example.com\n");
  ::chmod(file.c_str(), 0600);
  auto applied = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_TRUE(applied.Ok) << applied.Error;
  EXPECT_FALSE(dropped_there);
  EXPECT_TRUE(set_aside);
  EXPECT_FALSE(during["ok"]) << "no outcome before the import ends";
  EXPECT_EQ(during["error"].as<std::string>(),
            "import not finished: still running, or the server stopped while reading or applying "
            "the document");
  EXPECT_EQ(during["source"].as<std::string>(), "gateway-import.yml");
  // Once it applied, only the applied copy is left, and the result tells the outcome.
  EXPECT_FALSE(std::filesystem::exists(failed));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(std::string(kAppliedFile))));
  auto after = YAML::LoadFile(dir.Join(std::string(kResultFile)));
  EXPECT_TRUE(after["ok"].as<bool>());
  EXPECT_FALSE(after["error"]);

  // A rule nested past any reason is read to its verdict: the file stays aside as failed.
  t.reading = nullptr;
  dir.WriteFile(std::string(kImportFile),
                "http:\n  routers:\n    r: {rule: '" + std::string(30000, '!') +
                    "Host(`a.example`)', service: s}\n  services:\n    s: {loadBalancer: "
                    "{servers: [{url: \"http://10.0.0.8:80\"}]}}\n");
  ::chmod(file.c_str(), 0600);
  auto refused = ApplyImportFile(ctx, t, file, kNow);
  EXPECT_FALSE(refused.Ok);
  EXPECT_NE(refused.Error.find("does not read"), std::string::npos) << refused.Error;
  EXPECT_TRUE(std::filesystem::exists(failed));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ImportFileTest, TheWatcherAppliesASettledFileAndWaitsForOneBeingWritten) {
  keldra::testing::TempDir dir;
  FakeTarget t;
  std::string file = dir.Join(std::string(kImportFile));
  dir.WriteFile(std::string(kImportFile), kTraefik);
  ::chmod(file.c_str(), 0600);
  // Still being written (its time keeps moving): left alone however often the watcher looks.
  auto set_mtime = [&](std::chrono::system_clock::time_point when) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  set_mtime(std::chrono::system_clock::now() + std::chrono::hours(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  log::Logger logger;
  std::thread watcher([&, ctx = ctx] { RunImportWatcher(ctx, logger, t, dir.Path()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(t.writes, 0);
  set_mtime(std::chrono::system_clock::now() - std::chrono::minutes(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The result file is written as soon as the import starts: the applied copy says it ended
  // (a stop in between would end the import unfinished).
  while (!std::filesystem::exists(dir.Join(std::string(kAppliedFile))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cancel();
  watcher.join();
  EXPECT_EQ(t.routes.size(), 2u) << "applied once settled";
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(std::string(kAppliedFile))));
}

std::string Corpus(const std::string& name) {
  std::ifstream in(std::filesystem::path(KELDRA_TRAEFIK_CORPUS) / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each entry of an answer as "label action[: error]", one line each.
std::string Lines(const ImportResult& r) {
  std::string out;
  for (const auto& e : r.Routes) {
    out += e.Label + " " + e.Action + (e.Error.empty() ? "" : ": " + e.Error) + "\n";
  }
  return out;
}

// No answer names one route both created and updated, or counts it twice.
void ExpectEachRouteNamedOnce(const ImportResult& r) {
  std::map<std::string, std::set<std::string>> actions;
  for (const auto& e : r.Routes) {
    if (!e.RouteID.empty()) actions[e.RouteID].insert(e.Action);
  }
  for (const auto& [id, named] : actions) EXPECT_EQ(named.size(), 1u) << id << "\n" << Lines(r);
  std::int64_t created = 0, updated = 0;
  std::set<std::string> seen;
  for (const auto& e : r.Routes) {
    if (e.RouteID.empty() ? e.Action != "created" : !seen.insert(e.RouteID).second) continue;
    created += e.Action == "created";
    updated += e.Action == "updated";
  }
  if (!r.DryRun) {
    EXPECT_EQ(r.Created, created) << Lines(r);
    EXPECT_EQ(r.Updated, updated) << Lines(r);
  }
}

// The shapes whose written routes served otherwise than Traefik did, each with its verdict: the
// hosts held back (every entry of theirs skipped, naming why) and the hosts imported beside them.
// A dry run gives the verdict the import gives.
TEST(ImportTest, EachHostIsJudgedOnTheRoutesTheGatewayWouldWrite) {
  struct Case {
    std::string file;
    std::vector<std::string> held, imported;
    std::string why;  // in the reason of every held entry
  };
  const std::string answers = "and the routes the gateway would write answer it with";
  const std::vector<Case> cases = {
      // The host router without entry points outranks the priority-1 path on websecure.
      {"round4-no-entrypoints-metrics.yml", {"metrics.example.com"}, {"wiki.example.com"}, answers},
      // The passthrough's port-80 half proxies what the entry point redirects.
      {"round4-passthrough-alone.yml",
       {"git.example.com"},
       {"blog.example.com"},
       "served by http://10.0.0.9:80"},
      // The database's own entry point is not 443.
      {"round4-sni-own-entrypoint.yml", {"db.example.com"}, {"docs.example.com"}, "held back"},
      // Folded into one route, the old shop would keep shop.example.com.
      {"round4-near-duplicates.yml", {"shop.example.com"}, {"stock.example.com"}, answers},
      {"round4-default-rule-syntax.yml", {"v2.example.com"}, {"other.example.com"}, "v2"},
      {"round4-trailing-dot.yml", {"td.example.com"}, {"www.example.com"}, "held back"},
      {"round4-client-certificates.yml", {}, {"status.example.com"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string verdicts[2];
    for (bool dry : {true, false}) {
      FakeTarget t;
      auto r = Import(Context::Background(), t, Corpus(c.file), dry, kNow);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->Ok) << r->Error << "\n" << Lines(*r);
      ExpectEachRouteNamedOnce(*r);
      for (const auto& e : r->Routes) {
        bool held = std::ranges::any_of(c.held, [&](const std::string& h) {
          return e.Label.starts_with(h) || e.Error.find(h) != std::string::npos;
        });
        bool imported = std::ranges::any_of(
            c.imported, [&](const std::string& h) { return e.Label.starts_with(h); });
        if (held && !imported) {
          EXPECT_EQ(e.Action, "skipped") << Lines(*r);
          if (e.Error.starts_with("held back")) {
            EXPECT_NE(e.Error.find(c.why), std::string::npos) << Lines(*r);
          }
        }
        if (imported) {
          EXPECT_NE(e.Action, "skipped") << Lines(*r);
        }
      }
      if (c.file == "round4-near-duplicates.yml") {
        // The pair that lands on one route serving both as Traefik does is named, not silent.
        EXPECT_TRUE(std::ranges::any_of(r->Warnings, [](const std::string& w) {
          return w.find("(stock.example.com) lands on the route of routes[") != std::string::npos;
        })) << strings::Join(r->Warnings, "\n");
      }
      for (const std::string& h : c.imported) {
        EXPECT_TRUE(std::ranges::any_of(r->Routes,
                                        [&](const auto& e) {
                                          return e.Label.starts_with(h) &&
                                                 (e.Action == "created" || e.Action == "updated");
                                        }))
            << h << "\n"
            << Lines(*r);
      }
      std::string& v = verdicts[dry ? 0 : 1];
      for (const auto& e : r->Routes) v += e.Label + " " + e.Action + "\n";
    }
    EXPECT_EQ(verdicts[0], verdicts[1]);
  }
}

// A random Traefik file of a few hosts, with this round's shapes: routers without entry points,
// priority-1 paths, TCP routers alone and on entry points of their own, near-duplicate rules,
// HTTP and TCP routers of one host, core.defaultRuleSyntax, trailing dots, client certificates.
std::string RandomFile(std::mt19937& rng) {
  auto pick = [&](auto... options) {
    std::vector<std::string> list{options...};
    return list[rng() % list.size()];
  };
  const std::vector<std::string> hosts{"a.example.com", "b.example.com", "xb.example.com",
                                       "td.example.com"};
  auto host = [&] { return hosts[rng() % hosts.size()]; };
  std::string http, tcp, out;
  const bool declared = rng() % 2 == 0;
  if (rng() % 4 == 0) out += "core: {defaultRuleSyntax: v2}\n";
  if (declared) {
    out += "entryPoints:\n  web: {address: \":80\"}\n  pg: {address: \":5432\"}\n";
    out += pick(std::string("  websecure: {address: \":443\"}\n"),
                std::string("  websecure: {address: \":443\", http: {tls: {}}}\n"),
                std::string("  websecure: {address: \":443\", http: {tls: {options: mtls}}}\n"));
    out +=
        "tls: {options: {mtls: {clientAuth: {caFiles: [/ca.pem], clientAuthType: "
        "RequireAndVerifyClientCert}}}}\n";
  }
  const int n = 2 + static_cast<int>(rng() % 5);
  for (int i = 0; i < n; i++) {
    std::string h = host();
    if (rng() % 6 == 0) {
      std::string eps = pick(std::string("[websecure]"), std::string("[pg]"), std::string(""));
      tcp += fmt::format(
          "    t{}: {{rule: \"HostSNI(`{}`)\", service: db{}, tls: {{passthrough: "
          "true}}}}\n",
          i, h, eps.empty() ? "" : ", entryPoints: " + eps);
      continue;
    }
    std::string rule = pick(fmt::format("Host(`{}`)", h), fmt::format("Host(`{}.`)", h),
                            fmt::format("Host(`{}`) || Host(`x{}`)", h, h));
    rule += pick(std::string(""), std::string(" && PathPrefix(`/admin`)"),
                 std::string(" && PathPrefix(`/metrics`)"),
                 std::string(" && PathPrefix(`/{s:(admin|api)}`)"));
    std::string eps = pick(std::string(""), std::string(", entryPoints: [web]"),
                           std::string(", entryPoints: [websecure]"),
                           std::string(", entryPoints: [web, websecure]"));
    std::string extra = pick(std::string(""), std::string(", tls: {}"));
    extra += pick(std::string(""), std::string(", priority: 1"), std::string(", priority: 100"));
    extra += pick(std::string(""), std::string(", middlewares: [auth]"),
                  std::string(", middlewares: [lan]"), std::string(", middlewares: [slow]"));
    http += fmt::format("    r{}: {{rule: \"{}\", service: {}{}{}}}\n", i, rule,
                        pick(std::string("one"), std::string("two")), eps, extra);
  }
  if (!http.empty()) {
    out += "http:\n  routers:\n" + http;
    out +=
        "  middlewares:\n"
        "    auth: {basicAuth: {users: [\"ops:$2y$05$abcdefghijklmnopqrstuu0123456789abcdefg"
        "hijklmnopqrstu\"]}}\n"
        "    lan: {ipAllowList: {sourceRange: [192.168.0.0/16]}}\n"
        "    slow: {rateLimit: {average: 5, burst: 10}}\n"
        "  services:\n"
        "    one: {loadBalancer: {servers: [{url: \"http://10.0.0.1:8080\"}]}}\n"
        "    two: {loadBalancer: {servers: [{url: \"http://10.0.0.2:8080\"}]}}\n";
  }
  if (!tcp.empty()) {
    out += "tcp:\n  routers:\n" + tcp +
           "  services:\n    db: {loadBalancer: {servers: [{address: \"10.0.0.3:5432\"}]}}\n";
  }
  return out;
}

// The whole import (reader, store step) over random files, judged on the routes file the store's
// routes render to, with the routing model: no host whose routes went in is served otherwise
// than Traefik served it from the file.
TEST(ImportTest, NoImportedHostIsServedOtherwiseThanTraefikServedIt) {
  std::mt19937 rng(20261218);
  int imported = 0;
  for (int round = 0; round < 300; round++) {
    const std::string file = RandomFile(rng);
    SCOPED_TRACE(file);
    FakeTarget t;
    auto r = Import(Context::Background(), t, file, false, kNow);
    if (!r) continue;  // a file the reader refuses whole
    ExpectEachRouteNamedOnce(*r);
    auto rendered = files::RenderFiles(t.routes, {}, t.config, kNow);
    ASSERT_TRUE(rendered) << rendered.error().Message();
    auto original = yaml::Load(file);
    auto written = yaml::Load(rendered->Routes.value_or(""), {.max_nodes = 1 << 24});
    ASSERT_TRUE(original && written);
    auto diffs = files::CompareServed(**original, **written, Context::Background());
    ASSERT_TRUE(diffs) << diffs.error().Message();
    std::set<std::string> named;
    for (const Route& route : t.routes) {
      for (const std::string& h : route.Hostnames()) named.insert(files::NormalHost(h));
    }
    imported += !t.routes.empty();
    for (const files::ServedDifference& d : *diffs) {
      EXPECT_FALSE(named.contains(d.Host))
          << d.Request << "\n  Traefik: " << d.Original << "\n  written: " << d.Written << "\n"
          << Lines(*r);
    }
  }
  // The files import often enough for the comparison to mean something.
  EXPECT_GT(imported, 30);
}

// A path longer than any real one is not matched against the file's patterns (whose engine
// recurses over the text): its host is held back, naming why, and the others go in.
TEST(ImportTest, APathTooLongToJudgeHoldsBackItsHost) {
  const std::string path = "/" + std::string(5000, 'a');
  const std::string file = fmt::format(R"y(
http:
  routers:
    long: {{rule: "Host(`long.example.com`) && PathPrefix(`{}`)", service: s, entryPoints: [web]}}
    any: {{rule: "Host(`long.example.com`) && PathRegexp(`^(a+)+$`)", service: s, entryPoints: [web]}}
    short: {{rule: "Host(`short.example.com`)", service: s, entryPoints: [web]}}
  services:
    s: {{loadBalancer: {{servers: [{{url: "http://10.0.0.1:8080"}}]}}}}
)y",
                                       path);
  FakeTarget t;
  auto r = Import(Context::Background(), t, file, false, kNow);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok) << r->Error;
  ASSERT_EQ(t.routes.size(), 1u) << Lines(*r);
  EXPECT_EQ(t.routes[0].Domain, "short.example.com");
}

}  // namespace
}  // namespace keldra::gateway::importer
