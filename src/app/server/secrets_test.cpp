/*
 * Runs one table of secret pairs through CheckTokenSecrets and compares the exact error text, so a
 * change of wording, of the order of checks or of a limit shows up here.
 */
#include "app/server/secrets.h"

#include <gtest/gtest.h>

namespace keldra::app::server {
namespace {

TEST(CheckTokenSecretsTest, RefusesShortUniformSharedAndExampleSecrets) {
  // The first secret is exactly 32 bytes, the minimum, so its first 31 bytes fall one short and
  // fail on length alone.
  const std::string a = "0123456789abcdef0123456789abcdef",
                    b = "a-refresh-secret-of-forty-bytes-0123456";
  // Long and varied enough to pass the other checks, so only the comparison with the examples can
  // refuse it.
  const std::vector<std::string> examples = {"example-access-secret-0123456789abcdef"};
  struct Case {
    std::string jwt, refresh;
    const char* error;  // null: accepted
  } cases[] = {
      {"", "", nullptr},  // set-up mode: nothing to check yet
      {a, b, nullptr},
      {a, "", nullptr},
      {a.substr(0, 31), b,
       "JWT_SECRET is 31 bytes long; it must be at least 32 (a random one: openssl rand -hex 32)"},
      {a, "short",
       "REFRESH_SECRET is 5 bytes long; it must be at least 32 (a random one: openssl rand -hex "
       "32)"},
      {a, a, "JWT_SECRET and REFRESH_SECRET are the same; each needs a secret of its own"},
      {std::string(32, 'a'), b,
       "JWT_SECRET has only 1 different characters; it needs at least 8 (a random one: openssl "
       "rand -hex 32)"},
      {a, std::string(64, 'z'),
       "REFRESH_SECRET has only 1 different characters; it needs at least 8 (a random one: "
       "openssl rand -hex 32)"},
      {examples[0], b,
       "JWT_SECRET is the example from the help text; set a random secret of its own"},
      {a, examples[0],
       "REFRESH_SECRET is the example from the help text; set a random secret of its own"},
  };
  for (const Case& c : cases) {
    Status st = CheckTokenSecrets(c.jwt, c.refresh, examples);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.jwt << " / " << c.refresh << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT: it leaves the test before the next line reads an error from a
      // successful Status.
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace keldra::app::server
