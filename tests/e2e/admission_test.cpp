// One client holding many silent sockets, or another asking for many TLS handshakes and leaving
// them stalled, against the real server: everyone else is still answered, plain and TLS alike.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client.h"
#include "testing/self_signed.h"

namespace keldra {
namespace {

using e2e::Conn;
using e2e::Reply;

class AdmissionTest : public e2e::ServerFixture {};

// Silent sockets past the old cap of 1,024 on everything still silent, which refused every
// newcomer, and past any cap per address or on handshakes in progress.
constexpr int kSilent = 1100;
constexpr int kStalledHandshakes = 300;

TEST_F(AdmissionTest, ManySilentSocketsAndStalledHandshakesLockNoOneOut) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = kSilent + kStalledHandshakes + 256;
  if (files.rlim_cur < needed && files.rlim_max >= needed) {
    files.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < needed) GTEST_SKIP() << "too few descriptors: " << files.rlim_cur;

  testing::Pem pem = testing::MakeSelfSigned("keldra-e2e");
  Start({{"KELDRA_TEST_TLS_CERT", dir_.WriteFile("tls/cert.pem", pem.cert)},
         {"KELDRA_TEST_TLS_KEY", dir_.WriteFile("tls/key.pem", pem.key)}});

  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kSilent; ++i) {
    held.push_back(Conn::Dial(port_));
    ASSERT_NE(held.back(), nullptr) << i;
  }
  // From another client, TLS record headers announcing a ClientHello that never follows: past
  // its budget of new handshakes the server closes them at once.
  for (int i = 0; i < kStalledHandshakes; ++i) {
    held.push_back(Conn::Dial(port_, "127.0.0.2"));
    ASSERT_NE(held.back(), nullptr) << i;
    ASSERT_TRUE(held.back()->Write(std::string_view("\x16\x03\x01\x02\x00", 5)));
  }

  Reply plain = Get("/api/v1/health");
  EXPECT_EQ(plain.status, 200) << server_->ErrSoFar();
  auto tls = Conn::Dial(port_);
  ASSERT_NE(tls, nullptr);
  std::string why;
  ASSERT_TRUE(tls->StartTls(&why)) << why;
  EXPECT_EQ(tls->Do("GET", "/api/v1/health").status, 200);
  auto flooder = Conn::Dial(port_, "127.0.0.2");
  ASSERT_NE(flooder, nullptr);
  EXPECT_FALSE(flooder->StartTls(&why)) << "the flooder's next handshake is refused";

  held.clear();
  testing::ProcessResult r = Stop();
  EXPECT_EQ(r.status, 0);
  // Hundreds of evictions and refusals, one line about each.
  for (const char* what : {"HTTP connections evicted", "TLS handshakes refused"}) {
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = r.err.find(what, at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << what << "\n" << r.err;
  }
}

}  // namespace
}  // namespace keldra
