#include "gateway/files/middleware_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "gateway/files/read.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files {
namespace {

using Options = std::map<std::string, std::set<std::string>>;

// The kinds of Traefik's middleware reference with the top-level name of each option
// ("tls.{ca, cert}" is tls, "sourceCriterion.{ipStrategy.*}" is sourceCriterion).
Options ReferenceOptions() {
  std::ifstream in(std::string(KELDRA_GATEWAY_TESTDATA) + "/traefik-middleware-options.md");
  std::vector<std::string> entries;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("- ")) {
      entries.push_back(line.substr(2));
    } else if (line.starts_with("  ") && !entries.empty()) {
      entries.back() += " " + std::string(strings::Trim(line));
    }
  }
  Options out;
  for (const std::string& entry : entries) {
    auto colon = entry.find(':');
    // "ipWhiteList (older name)": the kind is the first word.
    std::string kind = entry.substr(0, std::min(colon, entry.find(' ')));
    std::set<std::string>& names = out[kind];
    int depth = 0;
    std::string item;
    auto flush = [&] {
      std::string_view text = strings::Trim(item);
      std::string name(text.substr(0, text.find_first_of(".[{ ")));
      if (!name.empty()) names.insert(name);
      item.clear();
    };
    for (char c : entry.substr(colon + 1)) {
      if (c == '{' || c == '(') depth++;
      if (c == '}' || c == ')') depth--;
      if (c == ',' && depth == 0) {
        flush();
      } else {
        item += c;
      }
    }
    flush();
  }
  return out;
}

// Every kind of the reference is known, and every option of a kind the import reads is in its
// closed list, carried or refused, with no name the reference does not have.
TEST(MiddlewareOptionsTest, EveryOptionOfTheReferenceIsCarriedOrRefused) {
  Options reference = ReferenceOptions();
  ASSERT_GE(reference.size(), 20u) << "the reference copy did not read";
  std::set<std::string> kinds;
  for (const MiddlewareKind& kind : MiddlewareKinds()) kinds.insert(std::string(kind.kind));
  for (const auto& [kind, names] : reference) {
    SCOPED_TRACE(kind);
    const MiddlewareKind* known = FindMiddlewareKind(kind);
    ASSERT_NE(known, nullptr) << "a kind the import does not classify";
    kinds.erase(kind);
    if (known->use != KindUse::kRead) {
      EXPECT_TRUE(known->options.empty()) << "a kind dropped or refused whole lists no options";
      continue;
    }
    for (const std::string& name : names) {
      EXPECT_NE(FindMiddlewareOption(*known, name), nullptr)
          << name << " is neither carried nor refused";
    }
    for (const MiddlewareOption& o : known->options) {
      EXPECT_TRUE(names.contains(std::string(o.name))) << o.name << " is no option of the kind";
    }
  }
  EXPECT_TRUE(kinds.empty()) << *kinds.begin() << " is no kind of the reference";
}

// The closed list is what the reader applies: every refused option, set, skips its router with
// the option named and the list's reason, and so does an option the list does not know; the
// value a route writes itself is carried.
TEST(MiddlewareOptionsTest, ARefusedOrUnknownOptionSkipsItsRouterNamingIt) {
  // A value of the type the reader expects where it reads the option, else any text.
  const std::map<std::string, std::string> values{{"allowedHosts", "[a.example.com]"},
                                                  {"maxResponseBodySize", "5"}};
  // What each kind needs to be imported at all.
  const std::map<std::string, std::string> base{
      {"basicAuth", "users: [\"ana:$apr1$x$y\"]"},
      {"forwardAuth", "address: \"http://sso:9091/\""},
      {"ipAllowList", "sourceRange: [10.0.0.0/8]"},
      {"stripPrefix", "prefixes: [/app]"},
      {"redirectScheme", "scheme: https"},
  };
  auto read = [](const std::string& kind, const std::string& options) {
    std::string yaml = fmt::format(
        "http:\n  routers:\n    app: {{rule: \"Host(`app.example.com`) && "
        "PathPrefix(`/app`)\", service: s, middlewares: [m]}}\n  services:\n"
        "    s: {{loadBalancer: {{servers: [{{url: \"http://10.0.0.8\"}}]}}}}\n"
        "  middlewares:\n    m: {{{}: {{{}}}}}\n",
        kind, options);
    auto got = ParseDynamic(yaml);
    EXPECT_TRUE(got.has_value()) << yaml << (got ? "" : got.error().Message());
    return got ? *got : DynamicRoutes{};
  };
  for (const MiddlewareKind& kind : MiddlewareKinds()) {
    if (kind.use != KindUse::kRead) continue;
    std::string k(kind.kind);
    std::string prefix = base.contains(k) ? base.at(k) + ", " : "";
    for (const MiddlewareOption& o : kind.options) {
      if (o.use != OptionUse::kRefused) continue;
      std::string name(o.name);
      SCOPED_TRACE(k + "." + name);
      std::string value = values.contains(name) ? values.at(name) : "x";
      DynamicRoutes got = read(k, prefix + name + ": " + value);
      ASSERT_EQ(got.Skipped.size(), 1u);
      // One sentence per refusal, the table's own.
      ASSERT_TRUE(o.refusal.starts_with("which ")) << o.refusal;
      EXPECT_EQ(got.Skipped[0].Reason,
                fmt::format("middleware m ({}) sets {}, {}", k, name, o.refusal));
      if (!o.also_carried.empty()) {
        got = read(k, prefix + name + ": " + std::string(o.also_carried));
        EXPECT_TRUE(got.Skipped.empty()) << got.Skipped[0].Reason;
        EXPECT_EQ(got.Routes.size(), 1u);
      }
    }
    SCOPED_TRACE(k);
    DynamicRoutes got = read(k, prefix + "someNewOption: x");
    ASSERT_EQ(got.Skipped.size(), 1u);
    EXPECT_EQ(got.Skipped[0].Reason,
              fmt::format("middleware m ({}) sets someNewOption, which is no option of {} the "
                          "import knows",
                          k, k));
  }
}

}  // namespace
}  // namespace keldra::gateway::files
