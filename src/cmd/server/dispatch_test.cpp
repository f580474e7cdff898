#include "cmd/server/dispatch.h"

#include <gtest/gtest.h>

namespace keldra::cmd {
namespace {

TEST(DispatchTest, ModeWordIsTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> argv;
    const char* mode;
  } cases[] = {
      {{"keldra"}, ""},
      {{"keldra", "service"}, "service"},
      {{"keldra", "Service"}, ""},
      {{"keldra", "SERVICE"}, ""},
      {{"keldra", "-help"}, ""},
      {{"keldra", "db-slim", "-offline"}, "db-slim"},
      {{"keldra", "update", "--check"}, "update"},
      {{"keldra", "reset-password"}, "reset-password"},
      {{"keldra", "gen-compose"}, "gen-compose"},
      {{"keldra", "controller"}, "controller"},
      {{"keldra", "appjob"}, "appjob"},
      {{"keldra", "join"}, "join"},
      {{"keldra", "wait"}, "wait"},
      {{"keldra", "foo", "service"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeOf(c.argv), c.mode) << c.argv.back();
}

}  // namespace
}  // namespace keldra::cmd
