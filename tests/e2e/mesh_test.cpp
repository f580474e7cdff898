// NetBird mesh membership end to end: the administrator's endpoints of a server that has no
// deployment controller beside it (whether or not the test machine is itself a container), so
// that this node refuses to run an agent and says why, and the access rules of each endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"

namespace keldra {
namespace {

using e2e::Body;
using e2e::Browser;
using nlohmann::json;

class MeshTest : public e2e::ServerFixture {};

TEST_F(MeshTest, EndpointsRefuseWhatThisNodeCannotDo) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  auto r = admin.Get("/api/v1/netbird/node");
  ASSERT_EQ(r.status, 200) << r.body;
  json node = Body(r);
  EXPECT_TRUE(node["local"]);
  EXPECT_FALSE(node["managed"]);
  EXPECT_TRUE(node["join"].is_null());
  EXPECT_FALSE(node["agent"]["supported"]);
  EXPECT_FALSE(node["agent"]["reason"].get<std::string>().empty());
  EXPECT_TRUE(node["names"]["group"].get<std::string>().starts_with("kd-standalone-"));
  EXPECT_EQ(admin.Get("/api/v1/netbird/node/join").body, "null");

  r = admin.Post("/api/v1/netbird/node/join", R"({"role":"client"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Body(r)["error"], "unsupported");
  EXPECT_EQ(Body(r)["reason"], node["agent"]["reason"]);

  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"/api/v1/netbird/node/join", "", 400, "invalid_request"},
      {"/api/v1/netbird/node/join", R"({"role":"gateway"})", 400, "invalid_request"},
      {"/api/v1/netbird/node/leave", "", 409, "not_managed"},
      {"/api/v1/netbird/node/cleanup", "", 409, "nothing_to_clean"},
      {"/api/v1/netbird/node/agent/update", R"({"version":"v1"})", 400, "invalid_request"},
      {"/api/v1/netbird/node/agent/update", "", 409, "not_managed"},
  };
  for (const auto& c : cases) {
    r = admin.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.path;
  }
  r = admin.Get("/api/v1/netbird/node?host_id=web");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["message"], "invalid host_id");

  // A user who is not an administrator, and nobody at all, get nothing of it.
  r = admin.Post("/api/v1/invitations", R"({"email":"bob@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = Body(r)["data"]["token"];
  Browser bob(port_, "192.0.2.3");
  r = bob.Post(
      "/api/v1/auth/register",
      R"({"email":"bob@example.com","password":"bobpass12","invite_token":")" + token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  Browser stranger(port_, "192.0.2.4");
  for (const char* path : {"/api/v1/netbird/node", "/api/v1/netbird/node/join"}) {
    EXPECT_EQ(bob.Get(path).status, 403) << path;
    EXPECT_EQ(stranger.Get(path).status, 401) << path;
  }
  EXPECT_EQ(bob.Post("/api/v1/netbird/node/leave", "").status, 403);
  EXPECT_EQ(stranger.Post("/api/v1/netbird/node/join", R"({"role":"client"})").status, 401);
}

}  // namespace
}  // namespace keldra
