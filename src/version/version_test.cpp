/*
 * Checks which configured versions Resolve accepts, then that the values stamped into this build
 * are well formed and agree with each other. The expected fallback is read from BuiltIn, so the
 * cases do not depend on one release number.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace keldra::version {
namespace {

TEST(VersionTest, ResolvesBuildVersionVariable) {
  const std::string built_in = BuiltIn();
  // Only one v is removed, so vv1.4.0 leaves v1.4.0, which the pattern refuses; 1.4.0- fails
  // because a suffix needs at least one character after its sign.
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, built_in},
      {"", built_in},
      {"v1.4.0", "1.4.0"},
      {" 1.4.0\n", "1.4.0"},
      {"1.4", built_in},
      {"latest", built_in},
      {"1.4.0-rc.1+build.7", "1.4.0-rc.1+build.7"},
      {"vv1.4.0", built_in},
      {"1.4.0-", built_in},
      {"1.4.0 beta", built_in},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.env), c.want) << (c.env ? c.env : "(unset)");
  std::string long_suffix = "1.0.0-" + std::string(59, 'a');  // 65 characters
  EXPECT_EQ(Resolve(long_suffix.c_str()), built_in);
  std::string at_limit = "1.0.0-" + std::string(58, 'a');  // 64 characters
  EXPECT_EQ(Resolve(at_limit.c_str()), at_limit);
}

TEST(VersionTest, BuildStampsHaveTheirShapes) {
  // A build from a checkout counts its commits and names its revision; the version then reads
  // as one the configuration would accept too.
  std::smatch m;
  // For 0.13.11+git812.1a2b3c4, m[1] is +git812.1a2b3c4 and m[2] is 1a2b3c4. m keeps iterators
  // into the string, which stay valid because BuiltIn returns a reference to a static.
  ASSERT_TRUE(std::regex_match(BuiltIn(), m, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(\+git[0-9]+\.(.+))?)")))
      << BuiltIn();
  if (Commit() == "unknown") {
    EXPECT_FALSE(m[1].matched) << BuiltIn();
  } else {
    EXPECT_EQ(m[2], Commit()) << BuiltIn();
  }
  EXPECT_EQ(Resolve(BuiltIn().c_str()), BuiltIn());
  EXPECT_TRUE(Commit() == "unknown" || std::regex_match(Commit(), std::regex("[0-9a-f]{7,}")))
      << Commit();
  EXPECT_TRUE(std::regex_match(BuildTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << BuildTime();
  EXPECT_TRUE(Deployment() == "docker" || Deployment() == "native");
}

}  // namespace
}  // namespace keldra::version
