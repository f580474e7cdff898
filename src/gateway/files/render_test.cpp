/*
 * Pins the gateway's proxy config renderer by running RenderFiles over sample routes and blocks at
 * a fixed time. Cases() pairs each input with the object names its files must define, and one
 * parameterized suite compares the text with golden files, re-reads it as YAML, and parses the
 * golden routes file back into routes. A separate test drives a RouteTable through cumulative
 * edits and compares its output with a fresh RenderFiles of the same rows. The remaining tests
 * cover input that yields no file, hostile text in each string member, and the small text helpers.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "gateway/files/read.h"
#include "gateway/files/render.h"
#include "gateway/files/roundtrip_testing.h"
#include "gateway/model/entities.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/record/field.h"

namespace keldra::gateway::files {
namespace {

using Names = std::set<std::string>;

// The clock is fixed because block expiry is judged against it; with the real time the golden
// files would change from run to run.
const TimePoint kNow = *ParseRFC3339("2026-12-15T12:00:00Z");
// Used as the password part of each basic auth user that should be accepted; the hostile case uses
// plain text in the same place and expects its route to be refused.
const std::string kHash = "$2b$10$0123456789012345678901uJxYfKj3eTp9DkGbVxwGzXaD0Hn0qRm";

// Gives a minimal enabled route without TLS, path or middleware settings, so a test changes only
// the fields it is about.
Route HTTP(std::string id, std::string domain, std::string host = "10.0.0.5",
           std::int64_t port = 8080) {
  // Designated initializers must follow the order in which Route declares its members, here and in
  // every other literal of this kind.
  return Route{.RouteID = std::move(id),
               .Mode = "http",
               .Domain = std::move(domain),
               .TargetScheme = "http",
               .TargetHost = std::move(host),
               .TargetPort = port,
               .Enabled = true};
}

Route EveryFeature() {
  Route r = HTTP("a00000000001", "app.example.org", "10.0.0.5", 8443);
  r.Name = "Main app";
  // List members use different separators: paths, aliases and address ranges are given with
  // commas, while users, extra targets and headers take one entry per line.
  r.PathPrefix = "/api,/v2";
  r.TargetScheme = "https";
  r.TargetInsecureSkipVerify = true;
  r.TargetServerName = "internal.example.org";
  r.TLS = true;
  r.BasicAuthUsers = "bo:" + kHash + "\nal:" + kHash;
  r.IPAllowList = "10.0.0.0/8, 192.168.1.0/24";
  r.MaxConnsPerIP = 20;
  r.RateLimitRPS = 5;
  r.ReadOnly = true;
  r.UpstreamTimeoutSeconds = 30;
  r.MaxBodyBytes = 2097152;
  // The second alias is the route's own Domain in another letter case, which exercises a repeated
  // name as well as an additional one.
  r.Aliases = "www.example.org, App.example.org";
  r.StripPrefix = true;
  r.AddPrefix = "/backend";
  r.HostHeaderMode = "custom";
  r.HostHeaderValue = "internal.example.org";
  // An IPv6 target needs brackets here, since each entry is host:port and the address itself has
  // colons.
  r.ExtraTargets = "10.0.0.6:8443\n[fd00::7]:8443";
  r.HealthCheckPath = "/health";
  r.Sticky = true;
  r.RetryAttempts = 3;
  // The last two lines are no headers, one lacking a colon and the other a name. X-10 and X-2 are
  // there because text order puts X-10 first, unlike numeric order.
  r.RequestHeaders = "X-Env: prod\nX-2: two\nX-10: ten\nbroken line\n: no name";
  r.ResponseHeaders = "X-Frame: DENY";
  r.ForwardAuthURL = " https://auth.example.org/verify ";
  r.ForwardAuthResponseHeaders = "X-User, X-Groups";
  r.ForwardAuthTrustForwardHeader = true;
  r.SecurityHeaders = true;
  r.HSTS = true;
  r.HSTSIncludeSubdomains = true;
  r.Compress = true;
  return r;
}

// One input with its expected result. The object names are listed apart from the golden text, so a
// golden file copied in by hand with an object missing or added still fails.
struct Case {
  std::string name;  // golden file stem
  std::vector<Route> routes;
  std::vector<Block> blocks;
  Config config;
  // What each file must define: section.kind → object names.
  std::map<std::string, Names> routes_objects;
  // Left empty when no blocks file is expected; the golden test derives from this whether
  // files->Blocks must hold a value.
  std::map<std::string, Names> blocks_objects;
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Block> ManyBlocks(int n) {
  std::vector<Block> out;
  for (int i = 0; i < n; i++) {
    out.push_back(Block{
        .BlockID = "b" + std::to_string(i),
        .CIDR = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + "/32",
        .Reason = i == 0 ? "scanner\nfolded reason" : "",
        .CreatedBy = i == 0 ? "auto-block" : ""});
  }
  return out;
}

// A new entry needs a golden file named after it, plus a "-blocks" one if it expects blocks. Both
// tests of the suite then pick it up.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Route plain = HTTP("a00000000002", "plain.example.org");
    Route h2c = HTTP("a00000000003", "grpc.example.org");
    h2c.TargetScheme = "h2c";
    h2c.HostHeaderMode = "upstream";
    h2c.HSTS = true;  // without TLS it writes nothing
    // Adding "/" changes no path, and there is no PathPrefix to strip. The case lists no
    // http.middlewares, so neither setting may produce an object.
    h2c.AddPrefix = "/";
    h2c.StripPrefix = true;
    // The routes are given with the higher id first, so the output cannot simply depend on ids
    // arriving in order.
    cases.push_back(
        {.name = "http-plain",
         .routes = {h2c, plain},
         .config = {.Mode = "managed", .HTTPPort = 8080},
         .routes_objects = {{"http.routers", {"kd-a00000000002", "kd-a00000000003"}},
                            {"http.services", {"kd-a00000000002", "kd-a00000000003"}}}});
  }
  // TLS accounts for the second router, "-http", and the redirect middleware. The sets here have
  // no order, so the order of the middleware chain is pinned by the golden text alone.
  cases.push_back(
      {.name = "http-every-feature",
       .routes = {EveryFeature()},
       .config = {.Mode = "managed", .ACMEEnabled = true},
       .routes_objects = {
           {"http.routers", {"kd-a00000000001", "kd-a00000000001-http", "kd-acme-challenge"}},
           {"http.services", {"kd-a00000000001"}},
           {"http.middlewares",
            {"kd-a00000000001-ipallow", "kd-a00000000001-ratelimit", "kd-a00000000001-inflight",
             "kd-a00000000001-fwdauth", "kd-a00000000001-auth", "kd-a00000000001-headers",
             "kd-a00000000001-strip", "kd-a00000000001-addprefix", "kd-a00000000001-compress",
             "kd-a00000000001-body", "kd-a00000000001-retry", "kd-a00000000001-redirect"}},
           {"http.serversTransports", {"kd-a00000000001-transport"}}}});
  {
    // With TLS a redirect gets two routers, the plain name and "-tls"; the next route, without
    // TLS, gets one.
    Route keep{.RouteID = "c00000000001",
               .Mode = "redirect",
               .Domain = "old.example.org",
               .TLS = true,
               .RedirectURL = "https://new.example.org/",
               .RedirectPermanent = true,
               .RedirectPreservePath = true,
               .Enabled = true};
    Route plain{.RouteID = "c00000000002",
                .Mode = "redirect",
                .Domain = "go.example.org",
                .PathPrefix = "/x",
                .RedirectURL = "https://example.org/landing",
                .Enabled = true};
    // No http.services are listed, so the redirect routers must name a service ending in
    // "@internal" to pass ReadObjects. ACMEEnabled is set, but in external mode no
    // kd-acme-challenge router is expected.
    cases.push_back(
        {.name = "redirect",
         .routes = {keep, plain},
         .config = {.Mode = "external", .ACMEEnabled = true},
         .routes_objects = {
             {"http.routers", {"kd-c00000000001", "kd-c00000000001-tls", "kd-c00000000002"}},
             {"http.middlewares", {"kd-c00000000001-redirect", "kd-c00000000002-redirect"}}}});
  }
  {
    // A passthrough route spans two sections: its TLS side is a tcp router and service, while
    // plain HTTP and the ACME path are http routers.
    Route wild{.RouteID = "d00000000001",
               .Mode = "passthrough",
               .Domain = "*.apps.example.org",
               .TargetScheme = "http",
               .TargetHost = "10.0.0.9",
               .TargetPort = 80,
               .Enabled = true};
    // The names around the wildcard differ in depth: shop is one label below apps.example.org,
    // deep.x is two, and parent is the bare name with none. The address route has no label
    // relation to it at all.
    Route shop = HTTP("d00000000002", "shop.apps.example.org");
    shop.TLS = true;
    Route deep = HTTP("d00000000003", "deep.x.apps.example.org");
    Route ip = HTTP("d00000000004", "192.0.2.10");
    ip.TLS = true;
    Route parent = HTTP("d00000000005", "apps.example.org");
    cases.push_back(
        {.name = "passthrough-wildcard",
         .routes = {wild, shop, deep, ip, parent},
         .config = {.Mode = "managed", .HTTPPort = 80, .HTTPSPort = 8443, .ACMEEnabled = true},
         .routes_objects = {
             {"http.routers",
              {"kd-d00000000001-http", "kd-d00000000001-acme", "kd-d00000000002",
               "kd-d00000000002-http", "kd-d00000000003", "kd-d00000000004", "kd-d00000000004-http",
               "kd-d00000000005", "kd-acme-challenge"}},
             {"http.services",
              {"kd-d00000000001-http", "kd-d00000000002", "kd-d00000000003", "kd-d00000000004",
               "kd-d00000000005"}},
             {"http.middlewares", {"kd-d00000000002-redirect", "kd-d00000000004-redirect"}},
             {"tcp.routers", {"kd-d00000000001-tls"}},
             {"tcp.services", {"kd-d00000000001-tls"}}}});
  }
  {
    // TargetHost is an IPv6 address without brackets, while the third route below writes its own
    // with them; both spellings must give a usable target.
    Route pg{.RouteID = "e00000000001",
             .Mode = "stream",
             .TargetScheme = "tcp",
             .TargetHost = "fd00::5",
             .TargetPort = 5432,
             .ExtraTargets = "[fd00::6]:5432",
             .Protocol = "tcp",
             .ListenPort = 5432,
             .Enabled = true};
    Route wg{.RouteID = "e00000000002",
             .Mode = "stream",
             .TargetHost = "10.0.0.20",
             .TargetPort = 51820,
             .ExtraTargets = "10.0.0.21:51820\n10.0.0.22:51820",
             .Protocol = "udp",
             .ListenPort = 51820,
             .Enabled = true};
    // Protocol is left empty, and the expected objects place the route under tcp, so an empty
    // protocol counts as tcp.
    Route bare{.RouteID = "e00000000003",
               .Mode = "stream",
               .TargetHost = "[fd00::9]",
               .TargetPort = 22,
               .ListenPort = 2222,
               .Enabled = true};
    // ACME is enabled in managed mode, yet no challenge router is expected because no http router
    // exists beside it. The blocks file must also define tcp objects here, which the blocks-at-cap
    // case, with no stream route and in external mode, does not expect.
    cases.push_back(
        {.name = "stream",
         .routes = {pg, wg, bare},
         .blocks = {{.BlockID = "b1", .CIDR = "203.0.113.0/24"}},
         .config = {.Mode = "managed", .ACMEEnabled = true},
         .routes_objects = {{"tcp.routers", {"kd-e00000000001", "kd-e00000000003"}},
                            {"tcp.services", {"kd-e00000000001", "kd-e00000000003"}},
                            {"udp.routers", {"kd-e00000000002"}},
                            {"udp.services", {"kd-e00000000002"}}},
         .blocks_objects = {{"http.routers", {"kd-blocklist-http", "kd-blocklist-https"}},
                            {"http.services", {"kd-blackhole"}},
                            {"http.middlewares", {"kd-blocked"}},
                            {"tcp.routers", {"kd-blocklist"}},
                            {"tcp.services", {"kd-blackhole"}}}});
  }
  {
    // 1030 active blocks (the 1024 lowest written), an expired one, a repeat, and stored texts
    // that are no blockable range.
    std::vector<Block> blocks = ManyBlocks(1030);
    blocks.push_back(
        {.BlockID = "old", .CIDR = "192.0.2.1/32", .ExpiresAt = kNow - std::chrono::seconds(1)});
    // Expires exactly at the render time, one second after the entry above, so the golden file
    // fixes which side of the boundary counts as expired.
    blocks.push_back({.BlockID = "now",
                      .CIDR = "192.0.2.2/32",
                      .Reason = "edge",
                      .CreatedBy = "ann@example.org",
                      .ExpiresAt = kNow});
    // Repeats the range of b0 under another id and reason. The entry "bare" repeats b1 in a
    // different spelling, without the /32, so comparing the stored texts alone would not find it.
    blocks.push_back({.BlockID = "dup", .CIDR = "198.51.100.0/32", .Reason = "second"});
    blocks.push_back({.BlockID = "wide", .CIDR = "0.0.0.0/0"});
    blocks.push_back({.BlockID = "bare", .CIDR = "198.51.100.1", .Reason = "same as b1"});
    blocks.push_back({.BlockID = "evil", .CIDR = "10.0.0.1/32`) || ClientIP(`0.0.0.0/0"});
    cases.push_back(
        {.name = "blocks-at-cap",
         .routes = {HTTP("f00000000001", "site.example.org")},
         .blocks = blocks,
         .config = {.Mode = "external"},
         .routes_objects = {{"http.routers", {"kd-f00000000001"}},
                            {"http.services", {"kd-f00000000001"}}},
         .blocks_objects = {{"http.routers", {"kd-blocklist-http", "kd-blocklist-https"}},
                            {"http.services", {"kd-blackhole"}},
                            {"http.middlewares", {"kd-blocked"}}}});
  }
  {
    // Values the gateway service refuses never reach a rule; text values that it keeps are
    // quoted so that they stay one scalar.
    Route quotes = HTTP("a0000000000a", "quotes.example.org");
    // Written unquoted, the line break would end the name and turn the rest into a YAML key of its
    // own.
    quotes.Name = "Quotes\ninjected: true";
    // Each value holds something YAML treats specially in plain text: double quotes, a colon
    // followed by a space, and a space followed by #, which would start a comment and cut the
    // value to "x".
    quotes.RequestHeaders = "X-Quote: say \"hi\"\nX-Colon: a: b\nX-Hash: x #y";
    quotes.HostHeaderMode = "custom";
    quotes.HostHeaderValue = "evil\nhttp:\n  routers: {}";
    quotes.ForwardAuthURL = "https://auth.example.org/?next=a\nb";
    std::vector<Route> bad;
    // Starts from a valid route and spoils one thing, so a refusal can only come from that change.
    // Ids ending in 02, 08 and 09 are the counterexamples that must still be rendered.
    auto with = [&](std::string id, auto change) {
      Route r = HTTP(std::move(id), "bad.example.org");
      change(r);
      bad.push_back(r);
    };
    with("b00000000001", [](Route& r) { r.Domain = "bücher.example.org"; });
    with("b00000000002", [](Route& r) { r.Domain = "Upper.Example.ORG"; });
    with("b00000000003", [](Route& r) { r.Domain = "trailing.example.org."; });
    with("b00000000004", [](Route& r) { r.Domain = std::string(300, 'a') + ".example.org"; });
    with("b00000000005", [](Route& r) { r.Domain = "a.*.example.org"; });
    with("b00000000006", [](Route& r) { r.TargetHost = "http://10.0.0.5"; });
    with("b00000000007", [](Route& r) { r.TargetHost = "10.0.0.5/app"; });
    // Colons in a bare IPv6 address are no reason to refuse it; this route and the bracketed one
    // after it both appear in the expected routers.
    with("b00000000008", [](Route& r) { r.TargetHost = "fd00::8"; });
    with("b00000000009", [](Route& r) { r.TargetHost = "[fd00::9]"; });
    with("b0000000000a", [](Route& r) { r.TargetPort = 0; });
    // One above 65535, the highest port; the line before covers the lower end with 0.
    with("b0000000000b", [](Route& r) { r.TargetPort = 65536; });
    // The backquote would end the Host matcher and append another for y.example.org, so the route
    // must be left out altogether.
    with("b0000000000c", [](Route& r) { r.Domain = "x.example.org`) || Host(`y.example.org"; });
    with("b0000000000d", [](Route& r) { r.PathPrefix = "/a`) || PathPrefix(`/"; });
    with("b0000000000e", [](Route& r) { r.BasicAuthUsers = "bo:plain-password"; });
    // One bad entry refuses the whole route. Dropping just "everyone" would leave a list that
    // differs from the stored one; the bad alias below is treated the same way.
    with("b0000000000f", [](Route& r) { r.IPAllowList = "10.0.0.0/8, everyone"; });
    // The domain is valid; the capital B in the id is what keeps this route out.
    with("B00000000010", [](Route& r) { r.Domain = "id.example.org"; });
    with("b00000000011", [](Route& r) { r.Aliases = "ok.example.org, bad alias"; });
    bad.push_back(quotes);
    cases.push_back(
        {.name = "hostile-values",
         .routes = bad,
         .config = {.Mode = "managed"},
         .routes_objects = {
             {"http.routers",
              {"kd-b00000000002", "kd-b00000000008", "kd-b00000000009", "kd-a0000000000a"}},
             {"http.services",
              {"kd-b00000000002", "kd-b00000000008", "kd-b00000000009", "kd-a0000000000a"}},
             {"http.middlewares", {"kd-a0000000000a-fwdauth", "kd-a0000000000a-headers"}}}});
  }
  return cases;
}

// A missing file reads as empty text, so a new case fails its comparison and Keep then writes the
// text to copy in.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(KELDRA_GATEWAY_TESTDATA) + "/" + name);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes what was rendered beside the build, so that a changed golden file can be reviewed and
// copied in by hand.
void Keep(const std::string& name, const std::string& text) {
  std::ofstream(name + ".actual") << text;
}

// Every object of the file by "section.kind", read back with a YAML reader; also checks that
// each router names a service and middlewares that exist (or Traefik's own).
std::map<std::string, Names> ReadObjects(const std::string& text) {
  // A key appears only once an object is inserted under it, so an empty section leaves no trace
  // and the result can be compared with the expected map directly.
  std::map<std::string, Names> out;
  YAML::Node doc = YAML::Load(text);
  EXPECT_TRUE(doc.IsMap());
  for (const auto& section : doc) {
    std::string s = section.first.as<std::string>();
    for (const auto& kind : section.second) {
      std::string k = kind.first.as<std::string>();
      for (const auto& object : kind.second) {
        out[s + "." + k].insert(object.first.as<std::string>());
      }
    }
  }
  // Needs a second pass, because a router may come before the services and middlewares it names.
  // The lookup stays within the router's own section: an http router is not satisfied by a tcp
  // service.
  for (const auto& section : doc) {
    std::string s = section.first.as<std::string>();
    if (!section.second["routers"]) continue;
    for (const auto& router : section.second["routers"]) {
      std::string service = router.second["service"].as<std::string>();
      // The order of the two tests matters. Indexing out creates a missing key, so for the
      // redirect case, where each service is internal, testing the map first would add an empty
      // http.services and break the comparison with the expected objects.
      EXPECT_TRUE(service.ends_with("@internal") || out[s + ".services"].contains(service))
          << router.first.as<std::string>() << " → " << service;
      if (router.second["middlewares"]) {
        for (const auto& mw : router.second["middlewares"]) {
          EXPECT_TRUE(out[s + ".middlewares"].contains(mw.as<std::string>()))
              << router.first.as<std::string>() << " → " << mw.as<std::string>();
        }
      }
    }
  }
  return out;
}

class RenderGoldenTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderGoldenTest, MatchesItsGoldenFilesAndReadsBackWithExactlyItsObjects) {
  const Case& c = GetParam();
  auto files = RenderFiles(c.routes, c.blocks, c.config, kNow);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_TRUE(files->Routes.has_value());
  EXPECT_EQ(*files->Routes, Golden(c.name + ".yml")) << "see " << c.name << ".yml.actual";
  // Keeps the rendered text on a mismatch only, so passing runs leave no .actual files behind.
  if (*files->Routes != Golden(c.name + ".yml")) Keep(c.name + ".yml", *files->Routes);
  EXPECT_EQ(ReadObjects(*files->Routes), c.routes_objects);
  EXPECT_EQ(files->Blocks.has_value(), !c.blocks_objects.empty());
  if (files->Blocks) {
    EXPECT_EQ(*files->Blocks, Golden(c.name + "-blocks.yml"));
    if (*files->Blocks != Golden(c.name + "-blocks.yml"))
      Keep(c.name + "-blocks.yml", *files->Blocks);
    EXPECT_EQ(ReadObjects(*files->Blocks), c.blocks_objects);
  }
  // The same input gives the same bytes, whatever order the routes come in.
  std::vector<Route> reversed(c.routes.rbegin(), c.routes.rend());
  auto again = RenderFiles(reversed, c.blocks, c.config, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Routes, files->Routes);
  EXPECT_EQ(again->Blocks, files->Blocks);
}

// Every golden routes file reads back as the routes that were written into it (a route the
// renderer refused has no router of its own and is not expected back; two routes of one host and
// path, which the gateway service would never store, read back as the first by name).
TEST_P(RenderGoldenTest, GoldenRoutesFileReadsBackAsItsRoutes) {
  const Case& c = GetParam();
  std::vector<Route> written;
  Names routers;
  // Collects the expected router names of the three sections, which tell a rendered route from a
  // refused one.
  for (const auto& kind : {"http.routers", "tcp.routers", "udp.routers"}) {
    if (auto it = c.routes_objects.find(kind); it != c.routes_objects.end()) {
      routers.insert(it->second.begin(), it->second.end());
    }
  }
  std::vector<Route> by_name = c.routes;
  // Sorting by id makes "the first by name" well defined for the duplicate check that follows.
  std::ranges::sort(by_name, {}, &Route::RouteID);
  std::set<std::pair<std::vector<std::string>, std::vector<std::string>>> seen;
  for (const Route& r : by_name) {
    // The "-tls" form is needed for passthrough: d00000000001 has routers ending in -http, -acme
    // and -tls but none with the plain name, and would otherwise be taken for refused.
    if (!routers.contains("kd-" + r.RouteID) && !routers.contains("kd-" + r.RouteID + "-tls")) {
      continue;
    }
    // In the hostile case b00000000008 and b00000000009 share bad.example.org without a path, so
    // the second insert fails and only the first is expected back. Streams skip the check because
    // they leave domain, aliases and paths empty and would all count as duplicates of the first.
    if (r.IsStream() || seen.insert({r.Hostnames(), r.PathPrefixes()}).second) {
      written.push_back(r);
    }
  }
  auto back = ParseDynamic(Golden(c.name + ".yml"));
  ASSERT_TRUE(back) << back.error().Message();
  // gtest evaluates the streamed message only when the expectation fails, so front() is reached
  // only if there is a warning.
  EXPECT_TRUE(back->Warnings.empty()) << back->Warnings.front();
  EXPECT_EQ(testing::Comparable(back->Routes), testing::Comparable(written, true));
}

INSTANTIATE_TEST_SUITE_P(Gateway, RenderGoldenTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                           // gtest does not accept a dash in a test name, so http-plain runs as
                           // http_plain; the golden file keeps the dash.
                           std::string n = info.param.name;
                           std::ranges::replace(n, '-', '_');
                           return n;
                         });

// The kept table renders, after each change, byte for byte what a fresh render of the same rows
// gives: a route that changed is rendered again, and so is every route whose text depends on it
// (a wildcard that gives way to a new explicit name, the labels padded to a new widest one, the
// challenge router placed beside a route of the id "acme"), or on the settings and the target
// host as the proxy dials it; and the routes keep the file's order when one of them moves in it
// or leaves it.
TEST(RouteTableTest, EveryChangeRendersAsAFreshRenderOfTheSameRows) {
  std::map<std::uint64_t, Route> rows;
  // Sets the row's numeric ID to its map key, since the table is later told to remove rows by that
  // same number.
  auto put = [&](std::uint64_t id, Route r) {
    r.ID = id;
    rows[id] = std::move(r);
  };
  put(1, EveryFeature());
  put(2, HTTP("b00000000002", "b.example.org"));
  Route wildcard = HTTP("c00000000003", "*.example.org");
  wildcard.TLS = true;
  put(3, wildcard);
  put(4, Route{.RouteID = "d00000000004",
               .Mode = "stream",
               .TargetHost = "10.0.0.9",
               .TargetPort = 5432,
               .Protocol = "tcp",
               .ListenPort = 5432,
               .Enabled = true});
  Route passthrough = HTTP("e00000000005", "pass.example.org");
  passthrough.Mode = "passthrough";
  put(5, passthrough);
  Config config{.Mode = "external"};
  std::vector<Block> blocks;
  TargetOverride target;
  RouteTable table;
  // Starts with two of the five rows, so the first step, which changes nothing itself, already has
  // to add the others through Put.
  table.Reset({rows[1], rows[2]});

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps build on each other and run in order: later ones rely on rows 6 to 9, on the edited
  // host of row 2 and on the changed settings. Inserting or moving a step changes what the
  // following ones test.
  const std::vector<Step> steps = {
      {"the first rows", [] {}},
      {"a route added", [&] { put(6, HTTP("f00000000006", "six.example.org")); }},
      {"a route's target edited", [&] { rows[2].TargetHost = "10.0.0.7"; }},
      {"an explicit name under the wildcard",
       [&] { put(7, HTTP("a00000000007", "new.example.org")); }},
      {"the explicit name gone", [&] { rows.erase(7); }},
      {"a label wider than the others",
       [&] {
         // Only row 8 is new, but its 52-character name widens the padding, so the lines of routes
         // that were not touched must change too.
         put(8, HTTP("a00000000008", "a-rather-long-name-that-widens-the-index.example.org"));
       }},
      {"the widest label gone", [&] { rows.erase(8); }},
      {"a route renamed to the head of the file", [&] { rows[6].Domain = "a-first.example.org"; }},
      {"a route given a path of its own", [&] { rows[2].PathPrefix = "/api"; }},
      {"a route published through NetBird only",
       [&] { rows[5].Exposure = std::string(kExposureNetBird); }},
      {"the same route through the gateway again",
       [&] { rows[5].Exposure = std::string(kExposureBoth); }},
      {"a route disabled", [&] { rows[1].Enabled = false; }},
      {"the settings",
       [&] { config = {.Mode = "managed", .HTTPPort = 8080, .ACMEEnabled = true}; }},
      {"a route of the id acme",
       [&] {
         // With TLS this id gives kd-acme and kd-acme-http, and in text order kd-acme-challenge
         // falls between them. The settings step before it has already switched on managed mode
         // and ACME.
         Route acme = HTTP("acme", "acme.example.org");
         acme.TLS = true;
         put(9, acme);
       }},
      {"an active block", [&] { blocks.push_back({.BlockID = "b1", .CIDR = "203.0.113.0/24"}); }},
      {"the targets seen from the proxy's container",
       [&] {
         target = [](const Route& r) -> std::optional<std::string> {
           // The two hosts are those of row 2, after its edit, and of the stream in row 4; for the
           // other rows nullopt means the stored host stays.
           if (r.TargetHost != "10.0.0.7" && r.TargetHost != "10.0.0.9") return std::nullopt;
           return "host.docker.internal";
         };
       }},
      {"a route deleted", [&] { rows.erase(2); }},
      {"the same rows put again", [] {}},
      {"every route disabled",
       [&] {
         for (auto& [_, r] : rows) r.Enabled = false;
       }},
  };
  // Mirrors the ids the table holds, beginning with those given to Reset, so that rows erased from
  // the map can be found and removed from the table.
  std::set<std::uint64_t> held = {1, 2};
  for (const Step& step : steps) {
    step.change();
    for (std::uint64_t id : held) {
      if (!rows.contains(id)) table.Remove(id);
    }
    held.clear();
    std::vector<Route> fresh;
    for (const auto& [id, r] : rows) {
      // Every row is put again, changed or not, so putting an identical row must leave the output
      // as it was.
      table.Put(r);
      held.insert(id);
      fresh.push_back(r);
      // The fresh render has no override parameter, so the host is replaced in its copy of the
      // row. The table keeps the stored host and gets the override in Render.
      if (target) {
        if (auto host = target(r)) fresh.back().TargetHost = *host;
      }
    }
    auto want = RenderFiles(fresh, blocks, config, kNow);
    auto got = table.Render(blocks, config, kNow, target);
    ASSERT_TRUE(want && got) << step.name;
    // Stays optional so that "no file", as after the last step, is told apart from a file with
    // empty text.
    std::optional<std::string> routes;
    if (got->Routes) routes = got->Routes->Joined();
    EXPECT_EQ(routes, want->Routes) << step.name;
    EXPECT_EQ(got->Blocks, want->Blocks) << step.name;
    EXPECT_EQ(got->Skipped, want->Skipped) << step.name;
  }
  // Disabled rows stay in the table although they are not written: rows 1, 3, 4, 5, 6 and 9
  // remain, six in all, after 2, 7 and 8 were removed.
  ASSERT_EQ(table.Rows().size(), rows.size());
  EXPECT_EQ(table.Find(2), nullptr);
}

TEST(RenderFilesTest, NothingToWriteIsNoFile) {
  Route disabled = HTTP("a00000000001", "a.example.org");
  disabled.Enabled = false;
  Route netbird = HTTP("a00000000002", "b.example.org");
  netbird.Exposure = "netbird";
  Route deleting = HTTP("a00000000003", "c.example.org");
  // Still enabled, but a route being deleted from NetBird must not be written either.
  deleting.NetBirdDeleting = true;
  Route untargeted = HTTP("a00000000004", "d.example.org", "", 80);
  Route streams_only{.RouteID = "a00000000005",
                     .Mode = "stream",
                     .TargetHost = "10.0.0.1",
                     .TargetPort = 53,
                     .Protocol = "udp",
                     .ListenPort = 53,
                     .Enabled = true};
  // The only block lapsed a second before the render, so no blocks file may appear rather than one
  // with an empty list.
  std::vector<Block> expired = {
      {.BlockID = "b", .CIDR = "192.0.2.1/32", .ExpiresAt = kNow - std::chrono::seconds(1)}};
  for (const auto& routes : std::vector<std::vector<Route>>{
           {}, {disabled}, {netbird, deleting}, {untargeted, disabled}}) {
    auto files = RenderFiles(routes, expired, {.Mode = "managed", .ACMEEnabled = true}, kNow);
    ASSERT_TRUE(files);
    EXPECT_FALSE(files->Routes) << routes.size();
    EXPECT_FALSE(files->Blocks);
  }
  auto files = RenderFiles({streams_only}, {}, {.Mode = "managed", .ACMEEnabled = true}, kNow);
  ASSERT_TRUE(files->Routes);
  EXPECT_EQ(files->Routes->find("kd-acme-challenge"), std::string::npos)
      << "no http router, no challenge router";
  EXPECT_EQ(files->Routes->find("b.example.org"), std::string::npos) << "netbird-only is unlisted";
}

// Whatever text a stored route or block holds (rows that reached this node unchecked), the files
// stay YAML that reads, and carry nothing the proxy's template pass would act on: every text
// member of the route, in every mode, with each kind of hostile text appended.
TEST(RenderFilesTest, NoStoredTextBreaksTheFilesOrReachesTheTemplatePass) {
  // The NUL entry passes its length of 3, because a constructor from a plain C string would stop
  // at the NUL and keep only "a". The last entry ends in a lone 0xE9 byte, which is not valid
  // UTF-8.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"nul", std::string("a\0b", 3)},
      {"bell", "a\x07"},
      {"escape", "\x1b[2J"},
      {"line feed", "a\nb: c"},
      {"delete", "a\x7f"},
      {"next line (C1)", "a\xc2\x85"},
      {"C1 control", "a\xc2\x9b"},
      {"non-character", "a\xef\xbf\xbe"},
      {"template", "{{ env \"HOME\" }}"},
      {"open only", "x{{"},
      {"close only", "}}"},
      {"latin-1", "caf\xe9"},
  };
  Route redirect{.RouteID = "a00000000011",
                 .Mode = "redirect",
                 .Domain = "old.example.org",
                 .TargetHost = "new.example.org",
                 .TargetPort = 80,
                 .TLS = true,
                 .RedirectURL = "https://new.example.org/",
                 .RedirectPreservePath = true,
                 .Enabled = true};
  Route passthrough = HTTP("a00000000012", "tls.example.org");
  passthrough.Mode = "passthrough";
  passthrough.TargetHTTPSPort = 8443;
  Route stream{.RouteID = "a00000000013",
               .Mode = "stream",
               .TargetHost = "10.0.0.9",
               .TargetPort = 5432,
               .ExtraTargets = "10.0.0.10:5432",
               .Protocol = "tcp",
               .ListenPort = 5432,
               .Enabled = true};
  const Route modes[] = {EveryFeature(), redirect, passthrough, stream};
  std::vector<std::string> members;
  // Takes the names from the record description, so a string member added to it later is covered
  // without touching this test.
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, std::string>) {
      members.emplace_back(f.name);
    }
  });
  // Guards against a vacuous pass: if the type filter stopped matching, the loops below would run
  // over nothing and report success.
  ASSERT_GT(members.size(), 25u);
  // The ASSERT macros return from this lambda only, so a bad file ends its own check and the other
  // combinations still run.
  auto check = [](const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find("{{"), std::string::npos) << what;
    EXPECT_EQ(text.find("}}"), std::string::npos) << what;
    for (std::size_t i = 0; i < text.size();) {
      auto r = strings::DecodeRune(text, i);
      ASSERT_GE(r.cp, 0) << what << ": not UTF-8 at " << i;
      // Tab and line feed are the only control characters allowed; a carriage return fails. The
      // second range takes in delete and the C1 block, which includes U+0085.
      bool control = (r.cp < 0x20 && r.cp != '\t' && r.cp != '\n') ||
                     (r.cp >= 0x7f && r.cp <= 0x9f) || r.cp == 0xfffe || r.cp == 0xffff;
      ASSERT_FALSE(control) << what << ": U+" << std::hex << r.cp << " at " << std::dec << i;
      i += r.len;
    }
    EXPECT_NO_THROW(YAML::Load(text)) << what;
  };
  for (const Route& base : modes) {
    for (std::size_t m = 0; m < members.size(); ++m) {
      for (const auto& [kind, text] : hostile) {
        Route r = base;
        // Walks the fields again because the list above holds only names, while the member pointer
        // needed to change r is available just inside this callback.
        record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
          if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, std::string>) {
            if (f.name == members[m]) (r.*(f.member)) += text;
          }
        });
        Block block{.BlockID = "b1",
                    .CIDR = "198.51.100.7/32",
                    .Reason = "scanner " + text,
                    .CreatedBy = text};
        // Uses the mode of base, since r.Mode may itself be the member that was altered.
        std::string what = base.Mode + " route, " + members[m] + " + " + kind;
        auto files = RenderFiles({r}, {block}, {.Mode = "managed", .ACMEEnabled = true}, kNow);
        ASSERT_TRUE(files) << what;
        // The added text may get the route refused, and with no other route there is then no file
        // to check. The block's range stays valid, so its file is required every time.
        if (files->Routes) check(*files->Routes, what + " (routes file)");
        ASSERT_TRUE(files->Blocks) << what;
        check(*files->Blocks, what + " (blocks file)");
      }
    }
  }
}

TEST(RenderFilesTest, TextHelpers) {
  // A unit is used only when it divides the number exactly: 1610612736 is one and a half GiB and
  // so prints as 1536 MiB, and 1536 stays in bytes instead of being rounded.
  EXPECT_EQ(HumanBytes(1073741824), "1 GiB");
  EXPECT_EQ(HumanBytes(1610612736), "1536 MiB");
  EXPECT_EQ(HumanBytes(1000), "1000 B");
  EXPECT_EQ(HumanBytes(1536), "1536 B");
  EXPECT_EQ(HumanBytes(2097152), "2 MiB");
  // Runs of blanks, tabs and line breaks become one space and the ends are trimmed. The three
  // escaped bytes are U+2028, the Unicode line separator, which counts as a break as well.
  EXPECT_EQ(OneLine("  a\r\n b\t\tc \xE2\x80\xA8 d "), "a b c d");
  // Each line is split at its first colon and both parts are trimmed, so " x-b :  v : w " gives
  // x-b with "v : w". Lines without a colon or a name are dropped, and the later X-A replaces the
  // earlier.
  auto headers = ParseHeaderLines("X-A: 1\nno colon\n: empty\nX-A: 2\n x-b :  v : w ");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"X-A", "2"}, {"x-b", "v : w"}}));
}

}  // namespace
}  // namespace keldra::gateway::files
