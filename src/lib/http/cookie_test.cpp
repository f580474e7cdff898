/*
 * Checks the cookie text in both directions: the exact Set-Cookie line for given attributes, the
 * value picked from Cookie headers, and a round trip through both. The requests and responses are
 * built in memory, so no server is involved.
 */
#include "lib/http/cookie.h"

#include <gtest/gtest.h>

namespace keldra::http {
namespace {

TEST(CookieTest, SetCookieAttributes) {
  EXPECT_EQ(FormatSetCookie({.name = "a",
                             .value = "x y/z=",
                             .path = "/api",
                             .max_age = 60,
                             .http_only = true,
                             .secure = true,
                             .same_site = "Lax"}),
            "a=x+y%2Fz%3D; Path=/api; Max-Age=60; HttpOnly; Secure; SameSite=Lax");
  // A removal is an immediate expiry, never a negative age.
  EXPECT_EQ(FormatSetCookie({.name = "a", .max_age = -1}), "a=; Max-Age=0");
  // Attributes left at their defaults add nothing to the line.
  EXPECT_EQ(FormatSetCookie({.name = "a", .value = "v"}), "a=v");

  Response resp;
  SetCookie(resp, {.name = "a", .value = "1"});
  SetCookie(resp, {.name = "b", .value = "2"});
  // The second cookie must be added beside the first, not replace it.
  ASSERT_EQ(resp.headers.Values("Set-Cookie").size(), 2u);
}

TEST(CookieTest, ReadsFirstMatchUnescapedAndSkipsJunk) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  // "tokens" must not match "token", and an empty value is still a value, unlike an absent cookie.
  const Case cases[] = {
      {{"token=abc"}, "abc"},
      {{"other=1; token=a%2Fb+c; token=second"}, "a/b c"},
      {{"=x; junk; token=\"quoted\""}, "quoted"},
      {{"tokens=no"}, std::nullopt},
      {{"a=1", "token=from-second-header"}, "from-second-header"},
      {{"token="}, ""},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Request req;
    for (const auto& h : c.headers) req.headers.Add("Cookie", h);
    EXPECT_EQ(CookieValue(req, "token"), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
  // Whatever is written comes back.
  Request req;
  // Holds '+', '%' and a blank, which are written as "%2B", "%25" and '+'; mixing up any of them
  // would change the result.
  const std::string value = "eyJ.a-b_c~d+e%f g";
  std::string header = FormatSetCookie({.name = "t", .value = value});
  req.headers.Add("Cookie", header);
  EXPECT_EQ(CookieValue(req, "t"), value);
}

}  // namespace
}  // namespace keldra::http
