#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace keldra::version {
namespace {

TEST(VersionTest, ResolvesBuildVersionVariable) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "0.13.10"},
      {"", "0.13.10"},
      {"v1.4.0", "1.4.0"},
      {" 1.4.0\n", "1.4.0"},
      {"1.4", "0.13.10"},
      {"latest", "0.13.10"},
      {"1.4.0-rc.1+build.7", "1.4.0-rc.1+build.7"},
      {"vv1.4.0", "0.13.10"},
      {"1.4.0-", "0.13.10"},
      {"1.4.0 beta", "0.13.10"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.env), c.want) << (c.env ? c.env : "(unset)");
  std::string long_suffix = "1.0.0-" + std::string(59, 'a');  // 65 characters
  EXPECT_EQ(Resolve(long_suffix.c_str()), "0.13.10");
  std::string at_limit = "1.0.0-" + std::string(58, 'a');  // 64 characters
  EXPECT_EQ(Resolve(at_limit.c_str()), at_limit);
}

TEST(VersionTest, BuildStampsHaveTheirShapes) {
  EXPECT_TRUE(Commit() == "unknown" || std::regex_match(Commit(), std::regex("[0-9a-f]{7,}")))
      << Commit();
  EXPECT_TRUE(std::regex_match(BuildTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << BuildTime();
  EXPECT_TRUE(Deployment() == "docker" || Deployment() == "native");
}

}  // namespace
}  // namespace keldra::version
