// Google sign-in end to end: the real server, configured by an administrator, signs existing
// accounts in through the web and the device flows against a Google stand-in on loopback, and
// ends where a password sign-in ends: the same two session cookies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "testing/db_fixture.h"
#include "testing/fake_google.h"

namespace keldra {
namespace {

using e2e::Body;
using e2e::Browser;
using e2e::Reply;

class GoogleSignInTest : public e2e::ServerFixture,
                         public ::testing::WithParamInterface<db::Dialect> {
 protected:
  void SetUp() override {
    env_ = WithSecrets({{"KELDRA_TLS", "off"},
                        {"KELDRA_GOOGLE_AUTH_URL", google_.AuthURL()},
                        {"KELDRA_GOOGLE_TOKEN_URL", google_.TokenURL()},
                        {"KELDRA_GOOGLE_DEVICE_URL", google_.DeviceURL()},
                        {"KELDRA_GOOGLE_USERINFO_URL", google_.UserInfoURL()}});
    if (GetParam() == db::Dialect::kPostgres) {
      schema_ = std::make_unique<e2e::PostgresSchema>();
      if (!schema_->Available()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
      for (auto& [k, v] : schema_->Env()) env_[k] = v;
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    admin_ = Browser(port_);
    ASSERT_EQ(RegisterAdmin(admin_), 200);
    Reply saved = admin_.Do("PUT", "/api/v1/auth/google/config",
                            R"({"client_id":"web-client","client_secret":"web-secret",
                                "device_client_id":"tv-client","device_client_secret":"tv-secret"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // The web flow in a fresh browser: start, Google's redirect back, the callback. Returns the
  // callback's answer.
  Reply WebSignIn(Browser& browser, const std::string& return_path) {
    Reply start = browser.Get("/api/v1/auth/google/start?return=" + return_path);
    EXPECT_EQ(start.status, 302);
    const std::string to_google = start.Header("location");
    EXPECT_TRUE(to_google.starts_with(google_.AuthURL() + "?")) << to_google;
    const std::string base = google_.BaseURL();
    auto conn = e2e::Conn::Dial(std::stoi(base.substr(base.rfind(':') + 1)));
    if (!conn) return {};
    Reply at_google = conn->Do("GET", to_google.substr(base.size()));
    EXPECT_EQ(at_google.status, 302) << at_google.body;
    const std::string back = at_google.Header("location");
    return browser.Get(back.substr(back.find("/api/v1/")));
  }

  // The session cookies' names and attributes (not their values).
  static std::vector<std::pair<std::string, std::map<std::string, std::string>>> SessionCookies(
      const Reply& r) {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
    for (const std::string& raw : r.set_cookies) {
      e2e::SetCookie c = e2e::ParseSetCookie(raw);
      if (c.name == "access_token" || c.name == "refresh_token") out.emplace_back(c.name, c.attrs);
    }
    return out;
  }

  std::unique_ptr<e2e::PostgresSchema> schema_;
  testing::FakeGoogle google_{{{"web-client", "web-secret"}, {"tv-client", "tv-secret"}}};
  Browser admin_{0};
};

TEST_P(GoogleSignInTest, WebAndDeviceSignInsEndInThePasswordSessionCookies) {
  Browser by_password(port_);
  Reply login = by_password.Post("/api/v1/auth/login",
                                 R"({"email":"admin@example.com","password":"adminpass1"})");
  ASSERT_EQ(login.status, 200);
  const auto password_cookies = SessionCookies(login);
  ASSERT_EQ(password_cookies.size(), 2u);

  Browser web(port_);
  Reply status = web.Get("/api/v1/auth/google/status");
  EXPECT_EQ(Body(status),
            nlohmann::json::parse(R"({"redirect":true,"device":true,"enabled":true})"));
  google_.SetAccount({"Admin@Example.com"});
  Reply done = WebSignIn(web, "%2Fhosts");
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.Header("location"), "/hosts");
  EXPECT_EQ(SessionCookies(done), password_cookies);
  EXPECT_FALSE(web.HasCookie("kd_google_state"));
  Reply me = web.Get("/api/v1/users/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(Body(me)["data"]["email"], "admin@example.com");

  Browser tv(port_);
  Reply device = tv.Post("/api/v1/auth/google/device/start", "{}");
  ASSERT_EQ(device.status, 200) << device.body;
  EXPECT_EQ(Body(device)["user_code"], "GQVQ-JKEC");
  Reply polled = tv.Post(
      "/api/v1/auth/google/device/poll?session=" + Body(device)["session"].get<std::string>(),
      "{}");
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(Body(polled)["status"], "ok");
  EXPECT_EQ(SessionCookies(polled), password_cookies);
  EXPECT_EQ(tv.Get("/api/v1/users/me").status, 200);
}

TEST_P(GoogleSignInTest, UnknownAddressesAndUnsafeReturnPathsAreRefused) {
  Browser stranger(port_);
  google_.SetAccount({"nobody@example.com"});
  Reply refused = WebSignIn(stranger, "%2F");
  EXPECT_EQ(refused.Header("location"),
            "/auth?google_error=no+user+here+has+the+address+nobody%40example.com+%E2%80%94+an+"
            "admin+has+to+invite+it+first");
  EXPECT_TRUE(SessionCookies(refused).empty());
  EXPECT_FALSE(stranger.HasCookie("access_token"));

  // Return paths that would lead the browser off this site come back as "/".
  google_.SetAccount({"admin@example.com"});
  for (const char* unsafe :
       {"%2F%2Fevil.example", "%2F%5Cevil.example", "%2F%09%2Fevil.example",
        "https%3A%2F%2Fevil.example", "evil.example", "%2F%20%2Fevil.example"}) {
    Browser browser(port_);
    Reply back = WebSignIn(browser, unsafe);
    EXPECT_EQ(back.status, 302) << unsafe;
    EXPECT_EQ(back.Header("location"), "/") << unsafe;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, GoogleSignInTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         testing::DialectTestName);

}  // namespace
}  // namespace keldra
