/*
 * Pins the address rule and the credential blanking that decide what may leave a site, calling
 * both functions directly on text.
 */
#include "gateway/model/federation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keldra::gateway {
namespace {

TEST(CIDRIsPublicTest, OnlyTheAddressBeforeTheSlashCounts) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"8.8.8.0/24", true},     {" 1.2.3.4 ", true},
      {"1.2.3.4/0", true},      {"2001:db8::1", true},
      {"10.1.0.0/16", false},   {"172.16.5.4", false},
      {"172.32.0.1", true},     {"192.168.1.1/32", false},
      {"100.64.1.0/24", false}, {"100.128.0.1", true},
      {"169.254.0.1", false},   {"0.0.0.0/0", false},
      {"127.0.0.1", false},     {"224.0.0.1", false},
      {"::1", false},           {"::", false},
      {"fd00::1", false},       {"fe80::1", false},
      {"ff02::1", false},       {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true}, {"not an address", false},
      {"1.2.3.4/33", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CIDRIsPublic(c.text), c.want) << c.text;
}

// A copy of a route kept or shipped elsewhere carries no credential.
TEST(BlankRouteSecretsTest, EmptiesOnlyTheCredentialsPresent) {
  // route_id goes in first and comes out last, which shows that the keys are sorted again.
  auto route = BlankRouteSecrets(
      nlohmann::ordered_json{{"route_id", "r"}, {"basic_auth_users", "ann:hash"}}.dump());
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, R"({"basic_auth_users":"","route_id":"r"})") << "absent keys stay absent";
  // Valid JSON, but an array has no members to blank, so it is an error.
  EXPECT_FALSE(BlankRouteSecrets("[1]"));
}

}  // namespace
}  // namespace keldra::gateway
