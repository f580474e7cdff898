// Passkeys end to end: the real server's routes, access layers, limiter and session cookies,
// answered by a software authenticator as a browser at http://localhost would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "testing/soft_authenticator.h"

namespace keldra {
namespace {

using e2e::Body;
using e2e::Browser;
using e2e::Reply;
using nlohmann::json;

constexpr char kPage[] = "http://localhost";

class PasskeysTest : public e2e::ServerFixture {
 protected:
  // Each browser comes through loopback as its own client, so the limiter counts it apart.
  void SetUp() override {
    Start(WithSecrets({{"KELDRA_TLS", "off"}, {"TRUSTED_PROXIES", "127.0.0.1"}}));
  }

  static Reply Post(Browser& b, const std::string& target, const std::string& body = "{}") {
    return b.Do("POST", target, body, {{"Origin", kPage}});
  }
};

TEST_F(PasskeysTest, RegisterThenSignInWithThePasskeyAlone) {
  Browser admin(port_, "192.0.2.10");
  ASSERT_EQ(RegisterAdmin(admin), 200);

  EXPECT_EQ(Body(admin.Get("/api/v1/auth/passkey/status")),
            (json{{"available", true}, {"rp_id", "localhost"}}));
  Reply by_ip = admin.Do("GET", "/api/v1/auth/passkey/status", {},
                         {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(Body(by_ip)["available"], false);
  EXPECT_EQ(Body(by_ip)["reason"],
            "passkeys need the dashboard to be opened by a domain name, not an IP address");

  Browser stranger(port_, "192.0.2.11");
  EXPECT_EQ(Post(stranger, "/api/v1/auth/passkey/register/begin").status, 401);
  EXPECT_EQ(stranger.Get("/api/v1/auth/passkeys").status, 401);

  testing::SoftAuthenticator authenticator(-7);
  Reply begun = Post(admin, "/api/v1/auth/passkey/register/begin", R"({"name":"e2e key"})");
  ASSERT_EQ(begun.status, 200) << begun.body;
  Reply added = Post(
      admin,
      "/api/v1/auth/passkey/register/finish?session=" + Body(begun)["session"].get<std::string>(),
      authenticator.Register(Body(begun)["options"], kPage));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(Body(added)["passkey"]["name"], "e2e key");

  // A browser with no cookies signs in with the passkey and holds a session afterwards.
  Browser device(port_, "192.0.2.12");
  Reply login = Post(device, "/api/v1/auth/passkey/login/begin");
  ASSERT_EQ(login.status, 200) << login.body;
  Reply in =
      Post(device,
           "/api/v1/auth/passkey/login/finish?session=" + Body(login)["session"].get<std::string>(),
           authenticator.Assert(Body(login)["options"], kPage));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(Body(in)["data"]["user"]["email"], "admin@example.com");
  EXPECT_TRUE(device.HasCookie("access_token") && device.HasCookie("refresh_token"));
  Reply me = device.Get("/api/v1/users/me");
  EXPECT_EQ(me.status, 200) << me.body;
  Reply list = device.Get("/api/v1/auth/passkeys");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Body(list)["passkeys"].size(), 1u);
}

TEST_F(PasskeysTest, SignInBeginAndFinishShareOneLimiter) {
  Browser client(port_, "192.0.2.20");
  int last = 0;
  for (int i = 0; i < 10; ++i) {
    last = Post(client, i % 2 ? "/api/v1/auth/passkey/login/finish?session=x"
                              : "/api/v1/auth/passkey/login/begin")
               .status;
    EXPECT_NE(last, 429) << "request " << i;
  }
  EXPECT_EQ(Post(client, "/api/v1/auth/passkey/login/begin").status, 429);
  // Another client keeps its own bucket.
  Browser other(port_, "192.0.2.21");
  EXPECT_EQ(Post(other, "/api/v1/auth/passkey/login/begin").status, 200);
}

}  // namespace
}  // namespace keldra
