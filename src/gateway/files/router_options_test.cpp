#include "gateway/files/router_options.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>

#include "gateway/files/read.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files {
namespace {

// The options of one section of the reference copy ("## Routers", "## TCP routers"), by their
// dotted paths: "tls.domains[].main" is tls.domains.main, "http.tls.{options, certResolver}"
// is http.tls.options and http.tls.certResolver, and what stands in parentheses explains.
std::set<std::string> ReferenceSection(std::string_view heading) {
  std::ifstream in(std::string(KELDRA_GATEWAY_TESTDATA) + "/traefik-router-options.md");
  std::string text;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      in_section = line.starts_with(heading);
      continue;
    }
    if (!in_section) continue;
    text += " " + line;
    // The list ends with the first line that ends a sentence; prose follows.
    if (line.ends_with('.')) break;
  }
  if (text.ends_with('.')) text.pop_back();
  std::set<std::string> out;
  int parens = 0, braces = 0;
  std::string item;
  auto flush = [&] {
    std::string one;
    for (char c : item) {
      if (c != '[' && c != ']' && c != ' ') one += c;
    }
    auto open = one.find('{');
    if (open == std::string::npos) {
      if (!one.empty()) out.insert(one);
    } else {
      std::string prefix = one.substr(0, open);
      for (std::string_view leaf :
           strings::Split(std::string_view(one).substr(open + 1, one.size() - open - 2), ",")) {
        out.insert(prefix + std::string(leaf));
      }
    }
    item.clear();
  };
  for (char c : text) {
    if (c == '(') parens++;
    if (c == ')') {
      parens--;
      continue;
    }
    if (parens > 0) continue;
    if (c == '{') braces++;
    if (c == '}') braces--;
    if (c == ',' && braces == 0) {
      flush();
    } else {
      item += c;
    }
  }
  flush();
  return out;
}

std::set<std::string> ListedNames(std::span<const NamedOption> options) {
  std::set<std::string> out;
  for (const NamedOption& o : options) out.emplace(o.name);
  return out;
}

// Every option of the reference is in the closed list, carried or refused, and the list has no
// name the reference does not have; every refusal says why.
TEST(RouterOptionsTest, EveryOptionOfTheReferenceIsCarriedOrRefused) {
  for (const auto& [heading, options] : std::map<std::string, std::span<const NamedOption>>{
           {"## Routers", RouterOptions()},
           {"## TCP routers", TCPRouterOptions()},
           {"## Entry points", EntryPointOptions()}}) {
    SCOPED_TRACE(heading);
    std::set<std::string> reference = ReferenceSection(heading);
    ASSERT_GE(reference.size(), 8u) << "the reference copy did not read";
    EXPECT_EQ(ListedNames(options), reference);
    for (const NamedOption& o : options) {
      EXPECT_EQ(o.use == OptionUse::kRefused, !o.refusal.empty()) << o.name;
    }
  }
}

std::string RouterYaml(std::string_view extra) {
  return fmt::format(
      "http:\n  routers:\n    app:\n      rule: \"Host(`app.example.com`) && "
      "PathPrefix(`/app`)\"\n      entryPoints: [web, websecure]\n      service: s\n{}"
      "  services:\n    s: {{loadBalancer: {{servers: [{{url: \"http://10.0.0.8\"}}]}}}}\n",
      extra);
}

// What one file made of its router: "imported" or the reason it was skipped.
std::string Verdict(const std::string& yaml) {
  auto got = ParseDynamic(yaml);
  if (!got) return "refused: " + got.error().Message();
  if (got->Skipped.size() == 1) return got->Skipped[0].Reason;
  return got->Routes.size() == 1 ? "imported" : "other";
}

// The closed list is what the reader applies: a refused option, set, skips its router with the
// option named, as does an option the list does not know; the value a route does itself, or
// Traefik's default spelt out, is carried.
TEST(RouterOptionsTest, ARefusedOrUnknownOptionSkipsTheRoutersItTouches) {
  struct Case {
    std::string yaml, want;
  };
  const std::string web_redirects =
      "entryPoints:\n  web:\n    address: \":80\"\n    http:\n      redirections:\n"
      "        entryPoint:\n          to: websecure\n";
  const std::vector<Case> cases{
      {RouterYaml("      respondingTimeouts: {readTimeout: 5s}\n"),
       "sets respondingTimeouts.readTimeout, which bounds how long a client may take to send "
       "its request, and a route keeps the gateway's own time limits"},
      {RouterYaml("      rulesyntax: v3\n"),
       "sets rulesyntax, which is no option of a router the import knows"},
      {RouterYaml("      tls: {domains: [{main: example.com, sanz: [a.example.com]}]}\n"),
       "sets tls.domains.sanz, which is no option of a router the import knows"},
      {RouterYaml("      observability: {accessLogs: false, tracing: true}\n"), "imported"},
      // The entry point's own options, for the routers listening there.
      {web_redirects + "          permanent: false\n" + RouterYaml(""),
       "entry point web sets http.redirections.entryPoint.permanent, and the gateway's "
       "redirection to https is permanent"},
      {web_redirects + "          permanent: true\n          scheme: HTTPS\n" + RouterYaml(""),
       "imported"},
      {web_redirects + "          scheme: http\n" + RouterYaml(""),
       "entry point web sets http.redirections.entryPoint.scheme, and the gateway redirects "
       "plain requests to https"},
      {web_redirects + "          priority: 10\n" + RouterYaml(""),
       "entry point web sets http.redirections.entryPoint.priority, so that routers of a higher "
       "priority on the entry point still serve plain requests, and the gateway redirects every "
       "plain request of a route that serves https"},
      {"entryPoints:\n  websecure:\n    address: \":443\"\n    http3: {}\n    http: {tls: {}}\n" +
           RouterYaml(""),
       "entry point websecure sets http3, which is no option of an entry point the import knows"},
      {"entryPoints:\n  websecure:\n    address: \":443\"\n    http:\n      tls: {}\n"
       "      sanitizePath: false\n" +
           RouterYaml(""),
       "entry point websecure sets http.sanitizePath, which is no option of an entry point the "
       "import knows"},
      {"tcp:\n  routers:\n    db: {rule: \"HostSNI(`db.example.com`)\", service: t, "
       "entryPoints: [websecure], tls: {passthrough: true, passthru: true}}\n  services:\n"
       "    t: {loadBalancer: {servers: [{address: \"10.0.0.9:5432\"}]}}\n",
       "sets tls.passthru, which is no option of a tcp router the import knows"},
      // A tcp router's rank among the others of its entry points is no part of a route.
      {"tcp:\n  routers:\n    db: {rule: \"HostSNI(`db.example.com`)\", service: t, "
       "entryPoints: [websecure], priority: 10, tls: {passthrough: true}}\n  services:\n"
       "    t: {loadBalancer: {servers: [{address: \"10.0.0.9:5432\"}]}}\n",
       "sets priority, which ranks it among the tcp routers of its entry points, and a stream or "
       "passthrough route is chosen by its port and host names alone"},
      {"tcp:\n  routers:\n    db: {rule: \"HostSNI(`db.example.com`)\", service: t, "
       "entryPoints: [websecure], priority: 0, tls: {passthrough: true}}\n  services:\n"
       "    t: {loadBalancer: {servers: [{address: \"10.0.0.9:5432\"}]}}\n",
       "imported"},
      // An allow list web runs for its plain requests alone would guard the https ones too.
      {"entryPoints:\n  web:\n    address: \":80\"\n    http: {middlewares: [lan]}\n" +
           RouterYaml("  middlewares:\n    lan: {ipAllowList: {sourceRange: [10.0.0.0/8]}}\n"),
       "entry points web and websecure run different middlewares of their own "
       "(http.middlewares), so Traefik ran them for some of its requests, and a route runs the "
       "same ones for all"},
      // TLS on port 80 is not the route's https on 443.
      {"http:\n  routers:\n    app: {rule: \"Host(`app.example.com`)\", entryPoints: [web], "
       "tls: {}, service: s}\n  services:\n"
       "    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8\"}]}}\n",
       "has a tls section, and its entry points (web) are port 80, so Traefik served it https on "
       "port 80, and imported it would serve https on port 443"},
      // Only the routers listening there: another entry point's option leaves this one be.
      {"entryPoints:\n  metrics: {address: \"127.0.0.1:8082\", http3: {}}\n" + RouterYaml(""),
       "imported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Verdict(c.yaml), c.want);
  }
}

// A rule in the syntax it names: v2 reads like v3 wherever no matcher takes a pattern.
TEST(RouterOptionsTest, ARuleIsReadInItsOwnSyntax) {
  struct Case {
    std::string rule, syntax, want;
  };
  const std::string pattern =
      "reads its rule in Traefik's v2 syntax (ruleSyntax v2), where {} matches by a pattern, and "
      "a route matches host names and path prefixes";
  const std::vector<Case> cases{
      {"Host(`a.example.com`) && PathPrefix(`/{id:[0-9]+}`)", "v3", "imported"},
      {"Host(`a.example.com`) && PathPrefix(`/app`)", "v2", "imported"},
      {"Host(`a.example.com`, `b.example.com`)", "v2", "imported"},
      {"Host(`a.example.com`) && PathPrefix(`/{id:[0-9]+}`)", "v2",
       fmt::format(fmt::runtime(pattern), "PathPrefix(`/{id:[0-9]+}`)")},
      {"HostRegexp(`^[^.]+\\.example\\.com$`)", "v2",
       fmt::format(fmt::runtime(pattern), "HostRegexp(`^[^.]+\\.example\\.com$`)")},
      {"Host(`a.example.com`)", "v1",
       "names the rule syntax \"v1\" (ruleSyntax), which Traefik does not know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule + " " + c.syntax);
    std::string quoted;  // inside YAML's double quotes
    for (char ch : c.rule) quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(
        Verdict(fmt::format(
            "http:\n  routers:\n    app: {{rule: \"{}\", ruleSyntax: {}, service: s}}\n"
            "  services:\n    s: {{loadBalancer: {{servers: [{{url: \"http://10.0.0.8\"}}]}}}}\n",
            quoted, c.syntax)),
        c.want);
  }
}

}  // namespace
}  // namespace keldra::gateway::files
