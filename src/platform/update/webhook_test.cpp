/*
 * Exercises the webhook from its URL to the calls made, with loopback servers standing in for the
 * orchestrator and for a foreign host. The first test covers parsing and redaction, the second
 * redirects within and beyond the origin, the third addresses that must not be called. The URLs
 * carry a token, and the tests check that it does not travel with a redirect to another origin.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/update/service.h"
#include "testing/loopback_server.h"

namespace keldra::platform::update {
namespace {

TEST(WebhookURLTest, OnlyHTTPWithAHostIsAWebhookAndOnlyItsHostIsShown) {
  struct Case {
    const char* url;
    bool valid;
    const char* shown;
  };
  for (const Case& c : {
           Case{"https://deploy.example/api/hook?token=s", true, "https://deploy.example/…"},
           Case{"http://user:pw@10.0.0.2:3000/x", true, "http://10.0.0.2:3000/…"},
           Case{"HTTPS://[fd00::1]:8443", true, "https://[fd00::1]:8443/…"},
           Case{"ftp://deploy.example/x", false, "…"},
           Case{"https:///path", false, "…"},
           Case{"deploy.example/hook", false, "…"},
           Case{"http://host:port/x", false, "…"},
       }) {
    // Each URL goes through both functions, since one that is refused must also be hidden whole
    // when shown.
    EXPECT_EQ(ParseHTTPOrigin(c.url).has_value(), c.valid) << c.url;
    EXPECT_EQ(RedactWebhookURL(c.url), c.shown) << c.url;
  }
  EXPECT_EQ(RedactWebhookURL("  "), "");
}

TEST(RedeployViaWebhookTest, FollowsRedirectsOnTheSameOriginOnly) {
  std::atomic<int> elsewhere_calls = 0;
  testing::LoopbackServer elsewhere([&](http::Request&, http::Response& resp) {
    ++elsewhere_calls;
    resp.SetJSON(200, "{}");
  });
  // Three answers: /moved redirects within the origin by path alone, /away to the other server,
  // and any other path accepts only POST.
  testing::LoopbackServer orchestrator([&](http::Request& req, http::Response& resp) {
    if (req.path == "/moved") return resp.Redirect(307, "/hook");
    if (req.path == "/away") {
      return resp.Redirect(307,
                           "http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/steal?t=1");
    }
    // A GET would get 405 here, so the redirected call succeeds only if it is still a POST.
    resp.SetJSON(req.method == "POST" ? 200 : 405, "{}");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(orchestrator.Port());
  auto service = NewService("", "/nonexistent", false, nullptr, nullptr);

  auto none = service->RedeployViaWebhook(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no deploy webhook configured — set it in the update settings, or redeploy in your "
            "orchestrator");

  ASSERT_TRUE(service->SetDeployWebhook(base + "/moved?token=secret"));
  auto same = service->RedeployViaWebhook(Context::Background());
  EXPECT_TRUE(same) << same.error().Message();

  ASSERT_TRUE(service->SetDeployWebhook(base + "/away?token=secret"));
  auto away = service->RedeployViaWebhook(Context::Background());
  ASSERT_FALSE(away);
  EXPECT_EQ(elsewhere_calls, 0) << "the token must never reach another host";
  // The error may name the origin of the refused target, but not its path or query.
  EXPECT_EQ(away.error().Message().find("steal"), std::string::npos) << away.error().Message();
}

// The webhook's address is the administrator's to type, never the instance's metadata service,
// however it is written.
TEST(RedeployViaWebhookTest, NeverCallsALinkLocalOrMetadataAddress) {
  auto service = NewService("", "/nonexistent", false, nullptr, nullptr);
  for (const char* host : {"169.254.169.254", "2852039166", "0xa9fea9fe", "0251.0376.0251.0376",
                           "169.254.43518", "[fe80::1]", "[fd00:ec2::254]",
                           "[::ffff:169.254.169.254]"}) {
    // The setting accepts these URLs, as their form is valid; the refusal comes when the call is
    // made.
    ASSERT_TRUE(service->SetDeployWebhook(std::string("http://") + host + "/hook?token=secret"));
    auto called = service->RedeployViaWebhook(Context::Background());
    ASSERT_FALSE(called) << host;
    // The wording tells a refusal by the address filter from a mere failure to connect.
    EXPECT_NE(called.error().Message().find("is not allowed"), std::string::npos)
        << host << ": " << called.error().Message();
  }
}

}  // namespace
}  // namespace keldra::platform::update
