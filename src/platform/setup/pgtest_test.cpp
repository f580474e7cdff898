/*
 * Runs the connection test against texts that must fail and, where one is configured, a server
 * that must answer. Failures are sorted by whether the error wraps kErrAddressRefused, which
 * separates a refused address from an ordinary connection failure.
 */
#include "platform/setup/pgtest.h"

#include <gtest/gtest.h>

#include "lib/httpclient/httpclient.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"

namespace keldra::platform::setup {
namespace {

TEST(TestPostgresDSNTest, ReportsTheDriversFailure) {
  const std::string closed = "host=127.0.0.1 port=" + std::to_string(testing::FreePort()) +
                             " user=u password='a b' dbname=d sslmode=disable";
  auto st = TestPostgresDSN(Context::Background(), closed);
  ASSERT_FALSE(st);
  // The first letter is left out so that either capitalisation matches.
  EXPECT_NE(st.error().Message().find("onnection refused"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(TestPostgresDSN(Context::Background(), "not a dsn"));
}

// A connection text naming a link-local or metadata address, in any of libpq's forms, is refused
// before anything is dialled; a socket directory and loopback are this machine.
TEST(TestPostgresDSNTest, NeverDialsALinkLocalOrMetadataAddress) {
  const std::string port = std::to_string(testing::FreePort());
  // One forbidden address anywhere is enough, even behind a harmless first host or in hostaddr,
  // which libpq dials instead of host. The hexadecimal form is the same address: a9.fe.a9.fe is
  // 169.254.169.254.
  const std::string refused[] = {
      "host=169.254.169.254 user=u",
      "postgresql://u@169.254.169.254:5432/d",
      "postgresql://u@[fd00:ec2::254]/d",
      "host=0xa9fea9fe user=u",
      "host=localhost,169.254.169.254 user=u",
      "host=localhost hostaddr=169.254.169.254 user=u",
      "host=/tmp,[fe80::1] user=u",
  };
  for (const std::string& dsn : refused) {
    auto st = TestPostgresDSN(Context::Background(), dsn);
    ASSERT_FALSE(st) << dsn;
    EXPECT_TRUE(st.error().Is(httpclient::kErrAddressRefused)) << dsn << ": " << st.error().Message();
  }
  // These must fail too, but for want of a listener or socket, so the refusal does not reach too
  // far.
  for (const std::string& dsn : {"host=127.0.0.1 port=" + port + " user=u sslmode=disable",
                                 "host=/nonexistent port=" + port + " user=u"}) {
    auto st = TestPostgresDSN(Context::Background(), dsn);
    ASSERT_FALSE(st) << dsn;
    EXPECT_FALSE(st.error().Is(httpclient::kErrAddressRefused)) << dsn;
  }
}

TEST(TestPostgresDSNTest, AnswersForTheTestServer) {
  // The qualified name is the fixture's helper; the unqualified call below is the function under
  // test.
  const std::string dsn = testing::TestPostgresDSN();
  if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  auto st = TestPostgresDSN(Context::Background(), dsn);
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace keldra::platform::setup
