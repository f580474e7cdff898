// A page on another origin cannot use the administrator's session: the browser would attach the
// SameSite=Lax cookies to a form posted from another port of the same host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Reply;

class CrossSiteTest : public e2e::ServerFixture {};

TEST_F(CrossSiteTest, FormsAndForeignOriginsCannotUseTheSession) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  Reply invite = admin.Post("/api/v1/invitations", R"({"email":"bob@example.com"})");
  ASSERT_EQ(invite.status, 200) << invite.body;
  Browser bob(port_);
  Reply bob_reg = bob.Post(
      "/api/v1/auth/register",
      R"({"email":"bob@example.com","password":"bobpass12","invite_token":")" +
          nlohmann::json::parse(invite.body)["data"]["token"].get<std::string>() + R"("})");
  ASSERT_EQ(bob_reg.status, 200) << bob_reg.body;
  const int bob_id = nlohmann::json::parse(bob_reg.body)["data"]["user"]["id"];
  const std::string reset = "/api/v1/users/" + std::to_string(bob_id) + "/reset-password";
  // The test client names the server "localhost".
  const std::string other_port = "http://localhost:" + std::to_string(port_ + 1);

  // What a form on another port can send: a text/plain body with the cookies attached.
  e2e::HeaderList form = admin.CookieHeader();
  form.emplace_back("Content-Type", "text/plain");
  form.emplace_back("Origin", other_port);
  auto conn = e2e::Conn::Dial(port_);
  ASSERT_NE(conn, nullptr);
  Reply forged = conn->Do("POST", reset, form, R"({"new_password":"attacker1"})");
  EXPECT_EQ(forged.status, 415) << forged.body;
  Reply foreign =
      admin.Do("POST", reset, R"({"new_password":"attacker1"})", {{"Origin", other_port}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(
      admin.Do("DELETE", "/api/v1/users/" + std::to_string(bob_id), {}, {{"Origin", other_port}})
          .status,
      403);
  // Bob's password is unchanged.
  Browser again(port_);
  EXPECT_EQ(
      again.Post("/api/v1/auth/login", R"({"email":"bob@example.com","password":"bobpass12"})")
          .status,
      200);

  // The dashboard's own requests pass.
  Reply own =
      admin.Do("POST", reset, R"({"new_password":"newpass12"})", {{"Origin", "http://localhost"}});
  EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace
}  // namespace keldra
