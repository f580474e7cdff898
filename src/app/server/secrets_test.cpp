#include "app/server/secrets.h"

#include <gtest/gtest.h>

namespace keldra::app::server {
namespace {

TEST(CheckTokenSecretsTest, RefusesShortSharedAndExampleSecrets) {
  const std::string a(32, 'a'), b(40, 'b');
  const std::vector<std::string> examples = {"example-access-secret-0123456789abcdef"};
  struct Case {
    std::string jwt, refresh;
    const char* error;  // null: accepted
  } cases[] = {
      {"", "", nullptr},  // set-up mode: nothing to check yet
      {a, b, nullptr},
      {a, "", nullptr},
      {std::string(31, 'a'), b,
       "JWT_SECRET is 31 bytes long; it must be at least 32 (a random one: openssl rand -hex 32)"},
      {a, "short",
       "REFRESH_SECRET is 5 bytes long; it must be at least 32 (a random one: openssl rand -hex "
       "32)"},
      {a, a, "JWT_SECRET and REFRESH_SECRET are the same; each needs a secret of its own"},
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
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace keldra::app::server
