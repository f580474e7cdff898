#include "platform/setup/pgtest.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"
#include "testing/ports.h"

namespace keldra::platform::setup {
namespace {

TEST(TestPostgresDSNTest, ReportsTheDriversFailure) {
  const std::string closed = "host=127.0.0.1 port=" + std::to_string(testing::FreePort()) +
                             " user=u password='a b' dbname=d sslmode=disable";
  auto st = TestPostgresDSN(Context::Background(), closed);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("onnection refused"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(TestPostgresDSN(Context::Background(), "not a dsn"));
}

TEST(TestPostgresDSNTest, AnswersForTheTestServer) {
  const std::string dsn = testing::TestPostgresDSN();
  if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  auto st = TestPostgresDSN(Context::Background(), dsn);
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace keldra::platform::setup
