// One client holding many silent sockets, or another asking for many TLS handshakes and leaving
// them stalled, against the real server: everyone else is still answered, plain and TLS alike.
// Bodies built to cost memory when parsed (deep nesting, a flood of tiny values) are refused
// before they are parsed, on every route, signed in or not.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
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

class BodyShapeTest : public e2e::ServerFixture {};

std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(BodyShapeTest, DeepOrSwollenJSONIsRefusedBeforeItIsParsedOnEveryRoute) {
  Start(WithSecrets({}));
  e2e::Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  const std::string megabyte_of_brackets((1 << 20) - 64, '[');
  const std::string deep_member = R"({"email":"a@example.com","password":)" + Nested(40) + "}";
  // Flat, but tens of thousands of values: fine behind a sign-in, too many where anyone may call.
  std::string many_values = R"({"email":"a@example.com","password":"x","pad":[)";
  for (int i = 0; i < 20000; ++i) many_values += "0,";
  many_values += "0]}";
  const std::string deep = "JSON nested too deeply";
  const std::string swollen = "JSON has too many values";

  struct Case {
    std::string name;
    bool signed_in;
    std::string method, target, body;
    int status;
    std::string error;  // empty: not refused for its shape
  } cases[] = {
      {"login, a megabyte of brackets", false, "POST", "/api/v1/auth/login", megabyte_of_brackets,
       400, deep},
      {"login, behind a byte-order mark", false, "POST", "/api/v1/auth/login",
       "\xEF\xBB\xBF" + megabyte_of_brackets, 400, deep},
      {"login, one member nested", false, "POST", "/api/v1/auth/login", deep_member, 400, deep},
      {"login, too many values", false, "POST", "/api/v1/auth/login", many_values, 400, swollen},
      {"register", false, "POST", "/api/v1/auth/register", megabyte_of_brackets, 400, deep},
      {"refresh", false, "POST", "/api/v1/auth/refresh", megabyte_of_brackets, 400, deep},
      {"passkey login", false, "POST", "/api/v1/auth/passkey/login/begin", megabyte_of_brackets,
       400, deep},
      {"passkey login, too many values", false, "POST", "/api/v1/auth/passkey/login/begin",
       many_values, 400, swollen},
      {"cluster join", false, "POST", "/api/v1/raft/join", megabyte_of_brackets, 400, deep},
      {"set-up completion", false, "POST", "/api/v1/setup/complete", many_values, 400, swollen},
      {"no route at all", false, "POST", "/api/v1/nowhere", megabyte_of_brackets, 400, deep},
      {"signed in: gateway import", true, "POST", "/api/v1/gateway/import", deep_member, 400, deep},
      {"signed in: settings", true, "PUT", "/api/v1/gateway/config", megabyte_of_brackets, 400,
       deep},
      // Many values behind a sign-in reach the handler, which judges the members.
      {"signed in: many values pass", true, "PUT", "/api/v1/gateway/config", many_values, 200, ""},
      // Nesting inside a string is text.
      {"brackets in a string", false, "POST", "/api/v1/auth/login",
       R"({"email":"a@example.com","password":")" + std::string(5000, '[') + R"("})", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Browser anonymous(port_);
    e2e::Reply r = (c.signed_in ? admin : anonymous).Do(c.method, c.target, c.body);
    if (c.error.empty()) {
      EXPECT_NE(e2e::Body(r).value("error", ""), deep) << r.body;
      EXPECT_NE(e2e::Body(r).value("error", ""), swollen) << r.body;
      if (c.status != 200) {
        EXPECT_EQ(r.status, c.status) << r.body;
      }
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(e2e::Body(r).value("code", ""), "validation_error") << r.body;
    EXPECT_EQ(e2e::Body(r).value("error", ""), c.error) << r.body;
  }

  // Forty-eight at once from five addresses, as the sign-in limiter's buckets allow: every one
  // refused, and the server goes on answering.
  std::vector<std::thread> senders;
  std::vector<int> statuses(48, 0);
  for (int i = 0; i < 48; ++i) {
    senders.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(2 + i % 5);
      auto conn = e2e::Conn::Dial(port_, source.c_str());
      if (conn == nullptr) return;
      statuses[i] = conn->Do("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                             megabyte_of_brackets)
                        .status;
    });
  }
  for (std::thread& t : senders) t.join();
  for (int i = 0; i < 48; ++i) EXPECT_EQ(statuses[i], 400) << i;
  EXPECT_EQ(Get("/api/v1/health").status, 200) << server_->ErrSoFar();
  auto login = e2e::Browser(port_).Post(
      "/api/v1/auth/login", R"({"email":"admin@example.com","password":"wrong-password1"})");
  EXPECT_EQ(login.status, 401) << login.body;

  testing::ProcessResult stopped = Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace keldra
