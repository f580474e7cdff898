// The dashboard wallpaper end to end: keldra pointed at a stand-in photo search API saves the
// key checked and sealed, and serves the photo of the current five minutes with its lifetime.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "testing/fake_pexels.h"

namespace keldra {
namespace {

using e2e::Body;
using e2e::Browser;
using nlohmann::json;
using testing::FakePexels;

// Walks one administrator from a server without a photo source to a served wallpaper. The fake
// search API is started first because its URL goes into the server's environment. The requests are
// ordered: the route is read with no connector, a wrong and then a missing key are refused, and a
// good key makes the photo answer possible.
class WallpaperTest : public e2e::ServerFixture {};

TEST_F(WallpaperTest, ServesThePhotoWithItsCacheLifetime) {
  FakePexels fake;
  fake.SetPhotos("black", 1, json::array({FakePexels::Photo(1)}));
  // With page 1 above, pages 1 to 5 hold one photo each, so a search for any of them finds one.
  for (int page = 2; page <= 5; ++page) {
    fake.SetPhotos("black", page, json::array({FakePexels::Photo(page)}));
  }
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"PEXELS_API_BASE", fake.URL()}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  auto r = admin.Get("/api/v1/wallpaper");
  EXPECT_EQ(r.status, 204) << "no photo connector yet";
  EXPECT_EQ(r.Header("cache-control"), "private, max-age=60");

  r = admin.Post("/api/v1/connectors/pexels", json{{"api_key", "wrong"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["code"], "auth_failed");
  r = admin.Post("/api/v1/connectors/pexels", json{{"query", "sea"}}.dump());
  EXPECT_EQ(r.status, 400) << "the missing key is the caller's to give";
  EXPECT_EQ(Body(r)["error"], "api_key: an API key is required for the first setup");
  r = admin.Post("/api/v1/connectors/pexels", json{{"api_key", "fake-key"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("fake-key"), std::string::npos);

  r = admin.Get("/api/v1/wallpaper?mode=dark");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string cache = r.Header("cache-control");
  ASSERT_TRUE(cache.starts_with("private, max-age=")) << cache;
  // The prefix is 17 characters long, so "private, max-age=120" leaves "120".
  int age = std::stoi(cache.substr(17));
  // The age depends on when in the five minutes the request lands, so only its range is fixed.
  EXPECT_GE(age, 1);
  EXPECT_LE(age, 300);
  json data = Body(r)["data"];
  EXPECT_TRUE(data["url"].get<std::string>().starts_with("https://images.example/photos/"));
  EXPECT_EQ(data["rotate_seconds"], 300);

  // A new Browser carries no session.
  EXPECT_EQ(Browser(port_).Get("/api/v1/wallpaper").status, 401);
}

}  // namespace
}  // namespace keldra
