/*
 * Checks, through tables of cases, which texts read as a version and how versions compare.
 */
#include "netbird/monitor/version.h"

#include <gtest/gtest.h>

namespace keldra::netbird {
namespace {

TEST(ParseVersion, Forms) {
  // A null second value means the text must be refused. The others show what is dropped: blanks, a
  // small "v" and a suffix, but not a capital "V".
  const std::pair<const char*, const char*> cases[] = {
      {"v0.31.2", "0.31.2"}, {"  0.31.2 ", "0.31.2"}, {"0.31.2-dev+abc", "0.31.2"},
      {"0.31", "0.31.0"},    {"1.2.3.4", nullptr},    {"latest", nullptr},
      {"", nullptr},         {"0.x.1", nullptr},      {"0.-1.2", nullptr},
      {"V0.31.2", nullptr},
  };
  for (auto [in, want] : cases) {
    auto v = ParseVersion(in);
    if (want == nullptr) {
      EXPECT_FALSE(v) << in;
    } else {
      ASSERT_TRUE(v) << in;
      EXPECT_EQ(v->String(), want) << in;
    }
  }
}

TEST(Versions, OutdatedOlderAndNewest) {
  struct Case {
    const char* newest;
    const char* v;
    bool outdated;
  };
  // One minor back is still current and two are not. A lower major is outdated whatever the minor,
  // and text that does not parse on either side gives false.
  const Case cases[] = {
      {"0.31.5", "0.30.9", false}, {"0.31.5", "0.29.9", true},  {"0.31.5", "0.31.0", false},
      {"2.0.0", "1.0.0", true},    {"0.30.1", "0.29.0", false}, {"0.30.1", "0.28.9", true},
      {"0.30.1", "1.0.0", false},  {"", "0.1.0", false},        {"0.31.5", "dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutdatedAgainst(c.newest, c.v), c.outdated) << c.v;

  EXPECT_TRUE(VersionOlder("0.30.0", "0.30.1"));
  EXPECT_FALSE(VersionOlder("0.30.1", "0.30.1"));
  EXPECT_FALSE(VersionOlder("dev", "0.30.1"));
  EXPECT_FALSE(VersionOlder("0.30.0", "dev"));

  // The unreadable version is passed over, and the two-part "0.31" wins and is printed with its
  // third part.
  std::vector<Peer> peers = {{.Version = "0.30.0"}, {.Version = "garbage"}, {.Version = "0.31"}};
  EXPECT_EQ(NewestPeerVersion(peers), "0.31.0");
  EXPECT_EQ(NewestPeerVersion({{.Version = "x"}}), "");
}

}  // namespace
}  // namespace keldra::netbird
