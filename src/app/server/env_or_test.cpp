/*
 * Checks trimming, and the fallback for a blank or missing variable.
 */
#include "app/server/env_or.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace keldra::app::server {
namespace {

TEST(GetEnvOrTest, TrimmedValueOrFallback) {
  testing::ScopedEnv env;
  env.Set("KELDRA_RELEASE_CHANNEL", "  beta\t");
  EXPECT_EQ(getEnvOr("KELDRA_RELEASE_CHANNEL", "stable"), "beta");
  // Set but blank ends like unset: trimming leaves nothing, so the fallback is returned.
  env.Set("KELDRA_RELEASE_CHANNEL", "   ");
  EXPECT_EQ(getEnvOr("KELDRA_RELEASE_CHANNEL", "stable"), "stable");
  env.Unset("KELDRA_RELEASE_CHANNEL");
  EXPECT_EQ(getEnvOr("KELDRA_RELEASE_CHANNEL", "stable"), "stable");
}

}  // namespace
}  // namespace keldra::app::server
