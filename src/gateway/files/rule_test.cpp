/*
 * Holds tables of rule texts against what three readers make of them. JudgeRule turns a rule into
 * the RuleShape a route can carry or refuses it with a reason, ReachOfRule and ReachesMeet tell
 * whether two rules can take the same request, and RuleMatcher answers for one concrete request.
 * Most tests loop over a local table and trace the rule text, so a failure names its row. Refusal
 * texts are compared in full, which makes their wording part of what is tested. The hostile texts
 * check only that a verdict comes back.
 */
#include "gateway/files/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/hostile_text.h"

namespace keldra::gateway::files {
namespace {

using Texts = std::vector<std::string>;

// What a route can carry of a rule comes out whole; anything more refuses the rule with the
// matcher named, never a wider rule with that matcher dropped.
TEST(JudgeRuleTest, CarriesHostsPrefixesAndReadingMethodsAndNothingMore) {
  // Rows fill the fields in the order declared here: hosts, prefixes, excluded names, then the
  // flag. A row that stops early leaves read_only false, so only the method row has to spell it
  // out.
  struct Carried {
    std::string rule;
    Texts hosts, prefixes, excluded;
    bool read_only = false;
  };
  // The rows also fix how names come out: lower case, in the order first seen and without repeats.
  // The second rule names three hosts, a.example.com twice, and yields two. A pattern for one
  // label in front of a domain comes out as a name with a star, so `^[^.]+\.example\.com$` becomes
  // *.example.com.
  const Carried carried[] = {
      {"Host(`A.example.com`)", {"a.example.com"}, {}, {}},
      {"Host(`a.example.com`) || Host(`B.example.com`) || Host(`a.example.com`)",
       {"a.example.com", "b.example.com"},
       {},
       {}},
      {"Host(`a.example.com`, `b.example.com`)", {"a.example.com", "b.example.com"}, {}, {}},
      {R"(Host("quoted.example.com"))", {"quoted.example.com"}, {}, {}},
      {R"(HostRegexp(`^[^.]+\.example\.com$`))", {"*.example.com"}, {}, {}},
      {"(Host(`a.example.com`)) && PathPrefix(`/api`)", {"a.example.com"}, {"/api"}, {}},
      {"Host(`a.example.com`) && (PathPrefix(`/a`) || pathprefix(`/b`))",
       {"a.example.com"},
       {"/a", "/b"},
       {}},
      {"Host(`a.example.com`) && (Method(`GET`) || Method(`head`) || Method(`OPTIONS`))",
       {"a.example.com"},
       {},
       {},
       true},
      // How the routes file writes a wildcard that gives way to a name another route serves.
      {R"(HostRegexp(`^[^.]+\.example\.com$`) && !Host(`app.example.com`))",
       {"*.example.com"},
       {},
       {"app.example.com"}},
  };
  for (const Carried& c : carried) {
    SCOPED_TRACE(c.rule);
    // The second argument says whether the rule belongs to a TCP router; false reads it with the
    // HTTP matchers.
    RuleShape got = JudgeRule(c.rule, false);
    // An empty Refusal is the only sign that the rule was carried, so it is checked along with the
    // lists.
    EXPECT_EQ(got.Refusal, "");
    EXPECT_EQ(got.Hosts, c.hosts);
    EXPECT_EQ(got.Prefixes, c.prefixes);
    EXPECT_EQ(got.Excluded, c.excluded);
    EXPECT_EQ(got.ReadOnly, c.read_only);
  }

  // The reason is the whole expected Refusal, including the part of the rule it quotes.
  struct Refused {
    std::string rule;
    std::string reason;
  };
  // A matcher that no route can carry is named by itself even inside a group, as with Header
  // beside PathPrefix. When the matchers are fine but their combination is not, the whole
  // condition is quoted instead. Methods pass only as GET, HEAD and OPTIONS joined by ||, so GET
  // alone is refused, and so is GET && HEAD, at its first half. The last row wraps a plain host in
  // 100 groups, which is past the nesting the reader takes.
  const Refused refused[] = {
      {"Host(`a.example.com`) && Path(`/status`)",
       "rule matcher Path(`/status`) matches one exact path, and a route matches path prefixes"},
      {"Host(`a.example.com`) && PathRegexp(`^/api/v[0-9]+`)",
       "rule matcher PathRegexp(`^/api/v[0-9]+`) matches paths by a pattern, and a route matches "
       "path prefixes"},
      {"Host(`a.example.com`) && Header(`X-Admin`, `1`)",
       "rule matcher Header(`X-Admin`, `1`) requires a request header, which a route cannot"},
      {"Host(`a.example.com`) && HeaderRegexp(`User-Agent`, `curl`)",
       "rule matcher HeaderRegexp(`User-Agent`, `curl`) requires a request header, which a route "
       "cannot"},
      {"Host(`a.example.com`) && Query(`token`, `x`)",
       "rule matcher Query(`token`, `x`) requires a query parameter, which a route cannot"},
      {"Host(`a.example.com`) && ClientIP(`192.168.1.0/24`)",
       "rule matcher ClientIP(`192.168.1.0/24`) limits the client addresses inside the rule, "
       "which a route cannot"},
      {"Host(`a.example.com`) && Method(`GET`)",
       "condition Method(`GET`) limits the methods otherwise than a route can (GET, HEAD and "
       "OPTIONS together)"},
      {"Host(`a.example.com`) && Method(`GET`) && Method(`HEAD`)",
       "condition Method(`GET`) limits the methods otherwise than a route can (GET, HEAD and "
       "OPTIONS together)"},
      {"Host(`a.example.com`) && (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`)) && "
       "(Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`))",
       "condition (Method(`GET`) || Method(`HEAD`) || Method(`OPTIONS`)) narrows an earlier one "
       "of its kind, which a route cannot carry"},
      {"Host(`app.example.com`) && !PathPrefix(`/admin`)",
       "negation !PathPrefix(`/admin`) excludes requests, which a route cannot"},
      {"Host(`a.example.com`) && !Host(`b.example.com`)",
       "rule \"Host(`a.example.com`) && !Host(`b.example.com`)\" excludes b.example.com, which "
       "is no single name under one of its wildcards, and a route cannot exclude it"},
      {"Host(`a.example.com`) && PathPrefix(`/a`) || Host(`b.example.com`)",
       "condition Host(`a.example.com`) && PathPrefix(`/a`) || Host(`b.example.com`) combines "
       "matchers in a way a route cannot carry"},
      {"Host(`a.example.com`) && (PathPrefix(`/a`) || Header(`X`, `y`))",
       "rule matcher Header(`X`, `y`) requires a request header, which a route cannot"},
      {"Host(`a.example.com`) || PathPrefix(`/a`)",
       "condition Host(`a.example.com`) || PathPrefix(`/a`) mixes kinds of matcher, which a "
       "route cannot carry"},
      {"Host(`a.example.com`) && Host(`b.example.com`)",
       "condition Host(`b.example.com`) narrows an earlier one of its kind, which a route cannot "
       "carry"},
      {"HostRegexp(`.*`)",
       "rule matcher HostRegexp(`.*`) matches host names by a pattern a route cannot carry (only "
       "one label in front of a domain)"},
      {"HostRegexp(`{sub:[a-z]+}.example.com`)",
       "rule matcher HostRegexp(`{sub:[a-z]+}.example.com`) matches host names by a pattern a "
       "route cannot carry (only one label in front of a domain)"},
      {R"(HostRegexp(`^[^.]+\.exa.ple\.com$`))",
       R"(rule matcher HostRegexp(`^[^.]+\.exa.ple\.com$`) matches host names by a pattern a )"
       "route cannot carry (only one label in front of a domain)"},
      {"PathPrefix(`/x`)", "no Host() in rule \"PathPrefix(`/x`)\""},
      {"Host(`a.example.com`", "rule \"Host(`a.example.com`\" does not read"},
      {"Host(`a.example.com`) &&", "rule \"Host(`a.example.com`) &&\" does not read"},
      {R"(Host("a\".example.com"))", R"x(rule "Host(\"a\\\".example.com\")" does not read)x"},
      {std::string(100, '(') + "Host(`a.example.com`)" + std::string(100, ')'),
       "rule \"" + std::string(100, '(') + "Host(`a.example.com`)" + std::string(100, ')') +
           "\" does not read"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.rule);
    RuleShape got = JudgeRule(c.rule, false);
    EXPECT_EQ(got.Refusal, c.reason);
    // A refused rule must hand out no hosts, even when its Host() part was readable. Otherwise a
    // caller that used the shape without looking at Refusal would build a route wider than the
    // rule.
    EXPECT_TRUE(got.Hosts.empty());
  }
}

// With the second argument true the HostSNI matchers apply, and the HTTP ones, Host() included,
// are refused as having no equivalent.
TEST(JudgeRuleTest, TCPRulesPickByNameOrTakeEveryConnection) {
  // The lone star is reported through CatchAll, since it picks no name and takes connections
  // whatever name they ask for.
  RuleShape all = JudgeRule("HostSNI(`*`)", true);
  EXPECT_TRUE(all.CatchAll);
  EXPECT_EQ(all.Refusal, "");
  RuleShape named =
      JudgeRule(R"(HostSNI(`db.example.com`) || HostSNIRegexp(`^[^.]+\.db\.example\.com$`))", true);
  // Exact names and patterns land in one list, in the order the rule gives them, with the pattern
  // written as a wildcard.
  EXPECT_EQ(named.Hosts, (Texts{"db.example.com", "*.db.example.com"}));
  EXPECT_FALSE(named.CatchAll);

  // Pairs of a rule and its full refusal. The star is accepted only on its own: joined by && it
  // would lose the other condition, and joined by || the other name would be pointless. An empty
  // rule counts as unreadable, not as a catch-all.
  const std::pair<std::string, std::string> refused[] = {
      {"HostSNI(`*`) && ClientIP(`10.0.0.0/8`)",
       "rule \"HostSNI(`*`) && ClientIP(`10.0.0.0/8`)\" combines HostSNI(`*`) with other "
       "matchers, which a stream route cannot"},
      {"HostSNI(`db.example.com`) && ClientIP(`10.0.0.0/8`)",
       "rule matcher ClientIP(`10.0.0.0/8`) has no equivalent for a TCP route"},
      {"HostSNI(`db.example.com`) && ALPN(`h2`)",
       "rule matcher ALPN(`h2`) has no equivalent for a TCP route"},
      {"HostSNI(`*`) || HostSNI(`db.example.com`)",
       "rule \"HostSNI(`*`) || HostSNI(`db.example.com`)\" combines HostSNI(`*`) with other "
       "matchers, which a stream route cannot"},
      {"Host(`db.example.com`)",
       "rule matcher Host(`db.example.com`) has no equivalent for a "
       "TCP route"},
      {"", "rule \"\" does not read"},
  };
  for (const auto& [rule, reason] : refused) {
    SCOPED_TRACE(rule);
    RuleShape got = JudgeRule(rule, true);
    EXPECT_EQ(got.Refusal, reason);
    // Two of these rules contain HostSNI(`*`), so the flag must not stay set from a part that was
    // read before the refusal; a stream route made from it would take every connection.
    EXPECT_FALSE(got.CatchAll);
  }
}

// Two rules meet when some request could match both; where a rule cannot be told exactly, it
// is taken to reach further, never less far.
TEST(ReachOfRuleTest, RulesMeetWhenSomeRequestMatchesBoth) {
  // The two rules of a row and whether at least one request could match both.
  struct Case {
    std::string a, b;
    bool meet;
  };
  // Paths meet when one can lie below the other: /ad and /admin do, because /admin starts with
  // /ad, while the exact paths /a and /b do not. A wildcard stands for one label, so *.example.com
  // meets shop.example.com but neither a.b.example.com nor example.com. A negated path is not
  // subtracted and the rule keeps its full reach, whereas a negated host under a wildcard is:
  // shop.example.com drops out and blog.example.com stays. Two different hosts joined by && leave
  // nothing to meet.
  const Case cases[] = {
      {"Host(`a.example.com`)", "Host(`A.example.com`) && Path(`/x`)", true},
      {"Host(`a.example.com`)", "Host(`b.example.com`)", false},
      {"Host(`a.example.com`) && PathPrefix(`/admin`)", "Host(`a.example.com`) && Path(`/admin/x`)",
       true},
      {"Host(`a.example.com`) && PathPrefix(`/admin`)",
       "Host(`a.example.com`) && Path(`/wp-login.php`)", false},
      {"Host(`a.example.com`) && PathPrefix(`/ad`)",
       "Host(`a.example.com`) && PathPrefix(`/admin`)", true},
      {"Host(`a.example.com`) && Path(`/a`)", "Host(`a.example.com`) && Path(`/b`)", false},
      {"Host(`a.example.com`) && Method(`POST`)", "Host(`a.example.com`) && Method(`GET`)", false},
      {"Host(`a.example.com`) && (Method(`POST`) || Method(`GET`))",
       "Host(`a.example.com`) && Method(`GET`)", true},
      {R"(HostRegexp(`^[^.]+\.example\.com$`))", "Host(`shop.example.com`)", true},
      {R"(HostRegexp(`^[^.]+\.example\.com$`))", "Host(`a.b.example.com`)", false},
      {R"(HostRegexp(`^[^.]+\.example\.com$`))", "Host(`example.com`)", false},
      // What cannot be told reaches everything of its kind.
      {R"(HostRegexp(`^.+$`))", "Host(`b.example.com`)", true},
      {"Host(`a.example.com`) && !PathPrefix(`/x`)", "Host(`a.example.com`) && PathPrefix(`/x`)",
       true},
      {"Host(`a.example.com`) && Header(`X-A`, `1`)", "Host(`a.example.com`) && Path(`/z`)", true},
      {"this does not read", "Host(`a.example.com`)", true},
      {"(Host(`a.example.com`) && Path(`/a`)) || Host(`c.example.com`)",
       "Host(`c.example.com`) && Path(`/b`)", true},
      {"Host(`a.example.com`) && Host(`b.example.com`)", "Host(`a.example.com`)", false},
      // The way the routes file writes a wildcard that gives way to a name another route serves.
      {R"(HostRegexp(`^[^.]+\.example\.com$`) && !Host(`shop.example.com`))",
       "Host(`shop.example.com`)", false},
      {R"(HostRegexp(`^[^.]+\.example\.com$`) && !Host(`shop.example.com`))",
       "Host(`blog.example.com`)", true},
      {"!Host(`shop.example.com`)", "Host(`shop.example.com`) || Host(`blog.example.com`)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReachesMeet(ReachOfRule(c.a), ReachOfRule(c.b)), c.meet) << c.a << " / " << c.b;
    // Meeting has no direction, so the swapped call must agree. It catches a comparison that tries
    // only whether the first reach covers the second.
    EXPECT_EQ(ReachesMeet(ReachOfRule(c.b), ReachOfRule(c.a)), c.meet) << c.b << " / " << c.a;
  }
}

// No rule can exhaust the reader's stack: a megabyte of one character, tens of thousands of
// nested groups or negations, as the whole rule or inside a matcher's pattern, end in a verdict.
TEST(JudgeRuleTest, LongAndDeeplyNestedRulesEndInAVerdict) {
  // Both kinds of rule go through the same texts, since each has its own matchers to refuse.
  for (bool sni : {false, true}) {
    SCOPED_TRACE(sni ? "TCP" : "HTTP");
    for (const auto& [name, rule] : keldra::testing::HostileTexts()) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(JudgeRule(rule, sni).Refusal.empty());
    }
    // The same texts behind a valid host and &&, so the reader is already inside a condition when
    // they begin. The readable first half must not rescue the rule.
    for (const auto& [name, rule] : keldra::testing::HostileTexts("Host(`a.example`) && ")) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(JudgeRule(rule, sni).Refusal.empty());
    }
    const std::string matcher = sni ? "HostSNIRegexp" : "HostRegexp";
    // Here the text sits inside the pattern, between the usual beginning and end of a one-label
    // wildcard, so it reaches the code that reads patterns and not only the one that reads rules.
    for (const auto& [name, rule] :
         keldra::testing::HostileTexts(matcher + R"((`^[^.]+\.)", R"($`))")) {
      SCOPED_TRACE(name);
      RuleShape got = JudgeRule(rule, sni);
      // Some of these texts may be plain enough to be part of a domain, so acceptance is allowed
      // too, but then exactly one host must come out.
      EXPECT_TRUE(!got.Refusal.empty() || got.Hosts.size() == 1) << got.Refusal;
    }
  }
  // The bound counts negations as it counts groups: a few are read, a rule nested past it is
  // refused as unreadable.
  const std::string excluded =
      "Host(`*.example.com`) && " + std::string(3, '!') + "(!Host(`a.example.com`))";
  // Three negations, a group and a fourth negation stay within the bound. The refusal therefore
  // speaks of the negation itself, which shows that the rule was read to its end.
  EXPECT_EQ(JudgeRule(excluded, false).Refusal,
            "negation !!!(!Host(`a.example.com`)) excludes requests, which a route cannot");
  // Forty negations are past the bound, and the refusal changes from what the rule means to the
  // rule not reading at all.
  const std::string deep = std::string(40, '!') + "Host(`a.example.com`)";
  EXPECT_EQ(JudgeRule(deep, false).Refusal, "rule \"" + deep + "\" does not read");
  // Length alone is no ground for refusal: 30000 plain letters hold no nesting and come back whole
  // as the domain behind the star.
  const std::string wildcard(30000, 'a');
  EXPECT_EQ(JudgeRule(R"(HostRegexp(`^[^.]+\.)" + wildcard + R"(\.com$`))", false).Hosts,
            Texts{"*." + wildcard + ".com"});
}

// A rule matches one request as Traefik matches it: host names without regard to case or a
// trailing dot, both syntaxes' placeholders and patterns, methods and client addresses.
TEST(RuleMatcherTest, MatchesRequestsAsTraefikDoes) {
  // The flag v2 selects the older rule syntax, and want is whether the request should match.
  struct Case {
    std::string rule;
    bool v2;
    std::string host, path, method, client;
    bool want;
  };
  // The same rule is tried under both syntaxes where they differ. `/{section:(admin|api)}` takes
  // /api/v1 under v2 and leaves /blog, while without v2 the braces are ordinary characters and
  // /api does not match. The Header row is false because RuleRequest is given no headers here. The
  // HostSNI row leaves path and method empty, as a TCP connection has neither.
  const Case cases[] = {
      {"Host(`TD.example.`) && PathPrefix(`/admin`)", false, "td.example", "/admin/x", "GET",
       "203.0.113.1", true},
      {"Host(`td.example`)", false, "td.example", "/", "GET", "203.0.113.1", true},
      {"PathPrefix(`/{section:(admin|api)}`)", true, "a.example", "/api/v1", "GET", "1.2.3.4",
       true},
      {"PathPrefix(`/{section:(admin|api)}`)", true, "a.example", "/blog", "GET", "1.2.3.4", false},
      {"PathPrefix(`/{section:(admin|api)}`)", false, "a.example", "/api", "GET", "1.2.3.4", false},
      {"HostRegexp(`{sub:[a-z]+}.example.com`)", true, "shop.example.com", "/", "GET", "1.2.3.4",
       true},
      {"HostRegexp(`^[^.]+\\.example\\.com$`)", false, "shop.example.com", "/", "GET", "1.2.3.4",
       true},
      {"Host(`a.example`, `b.example`)", true, "b.example", "/", "GET", "1.2.3.4", true},
      {"Host(`a.example`, `b.example`)", false, "c.example", "/", "GET", "1.2.3.4", false},
      {"Host(`a.example`) && !Method(`POST`)", false, "a.example", "/", "POST", "1.2.3.4", false},
      {"Host(`a.example`) && ClientIP(`192.168.0.0/16`)", false, "a.example", "/", "GET",
       "192.168.1.9", true},
      {"Host(`a.example`) && Header(`X-Admin`, `1`)", false, "a.example", "/", "GET", "1.2.3.4",
       false},
      {"HostSNI(`*`)", false, "db.example", "", "", "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto m = RuleMatcher::Compile(c.rule, c.v2);
    // Stops the test here on an empty result, because the next lines reach through it.
    ASSERT_TRUE(m);
    // The request's name is normalised before matching, the form in which served.cpp also looks up
    // hosts.
    const std::string host = NormalHost(c.host);
    EXPECT_EQ(m->Matches(RuleRequest{
                  .Host = host, .Path = c.path, .Method = c.method, .Client = c.client}),
              c.want);
  }
  // Compile gives an empty result both for a rule that breaks off and for a matcher it does not
  // know. Routing takes such a router as one Traefik refuses and lets it answer nothing.
  EXPECT_FALSE(RuleMatcher::Compile("Host(`a`) &&", false));
  EXPECT_FALSE(RuleMatcher::Compile("Bogus(`a`)", false));
}

}  // namespace
}  // namespace keldra::gateway::files
