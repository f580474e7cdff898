/*
 * Calls the handler's methods directly, on a real Keys object with an in-memory store and fixed
 * identity, and compares status and JSON. No middleware runs; the Mint helper puts into the
 * request what AuthJWT would have left there. SetUp builds and ticks the keys before the handler
 * that refers to them, afresh for each test.
 */
#include "auth/nodetoken/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/middleware/auth.h"

namespace keldra::auth::nodetoken {
namespace {

// A cell that starts empty and keeps what is written.
class HandlerStore final : public Store {
 public:
  Result<std::string> Get(const Context&) const override { return value_; }
  keldra::Status Set(const Context&, std::string_view value) const override {
    value_ = std::string(value);
    return Ok();
  }

 private:
  // Mutable because Set is const in the Store interface and still has to keep the value.
  mutable std::string value_;
};

class NodeTokenHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps deps;
    deps.Logger = log::Logger(log::Options{.to_stderr = false});
    deps.SiteStore = std::make_unique<HandlerStore>();
    deps.Secret = [] { return std::string("cluster-secret-0123456789abcdef0123"); };
    deps.Self = [] { return Identity{"c1", "a"}; };
    deps.MayMint = [] { return true; };
    keys_ = std::make_unique<Keys>(std::move(deps));
    // The one tick of the fixture; the tests mint and read the status on the state it leaves.
    keys_->Tick(Context::Background());
    handler_ = std::make_unique<Handler>(
        *keys_,
        [](const Context&, std::uint32_t id) -> Result<std::optional<UserInfo>> {
          // Id 7 is the known account, 8 makes the lookup fail, and any other id, such as 9, finds
          // nobody.
          if (id == 7) return UserInfo{"alice@example.com", "USER", 99};
          if (id == 8) return Failf("database is down");
          return std::optional<UserInfo>{};
        },
        [] {
          return std::vector<std::string>{"fwd-hmac", "node-token"};
        },
        "1.2.3");
  }

  // By default a signed-in user 7 with an ordinary session. Passing nullopt leaves the id out of
  // the request, as if nobody had signed in.
  http::Response Mint(std::string body, std::optional<std::uint32_t> user = 7,
                      bool via_node_token = false) {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    if (user) req.Set(middleware::kUserIDKey, *user);
    if (via_node_token) req.Set(middleware::kViaNodeTokenKey, true);
    http::Response resp;
    handler_->HandleMint(req, resp);
    return resp;
  }

  // Declared before the handler, which holds a reference to it; members are destroyed in reverse
  // order, so the handler goes first.
  std::unique_ptr<Keys> keys_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(NodeTokenHandlerTest, MintAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint32_t> user;
    int status;
    nlohmann::json answer;
  };
  // The rows follow the order of the checks in HandleMint: body, account, then Mint itself. The
  // blank node gets a different message from the absent one because it passes the handler's check
  // and is refused only after trimming.
  const Case cases[] = {
      {"no body", "", 7, 400, {{"error", "cluster_id and node_id are required"}}},
      {"no node",
       R"({"cluster_id":"c1"})",
       7,
       400,
       {{"error", "cluster_id and node_id are required"}}},
      {"blank node",
       R"({"cluster_id":"c1","node_id":"  "})",
       7,
       400,
       {{"error", "target cluster_id and node_id are required"}}},
      {"not signed in",
       R"({"cluster_id":"c1","node_id":"b"})",
       std::nullopt,
       401,
       {{"error", "unknown user"}}},
      {"deleted account",
       R"({"cluster_id":"c1","node_id":"b"})",
       9,
       401,
       {{"error", "unknown user"}}},
      {"unreadable account",
       R"({"cluster_id":"c1","node_id":"b"})",
       8,
       401,
       {{"error", "unknown user"}}},
      {"another cluster",
       R"({"cluster_id":"c2","node_id":"b"})",
       7,
       409,
       {{"code", "no_authority"}, {"error", std::string(kErrCannotSign.Message())}}},
  };
  for (const Case& c : cases) {
    http::Response resp = Mint(c.body, c.user);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(resp.body), c.answer) << c.name;
  }
}

// Only a user's own session mints: a node token that could mint its successor would never
// expire.
TEST_F(NodeTokenHandlerTest, ANodeTokenCannotMintItsSuccessor) {
  http::Response resp = Mint(R"({"cluster_id":"c1","node_id":"a"})", 7, true);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(nlohmann::json::parse(resp.body)["code"], "node_token_not_allowed");
  // The same body and user without the mark succeed, so the mark alone caused the 403.
  EXPECT_EQ(Mint(R"({"cluster_id":"c1","node_id":"a"})", 7, false).status, 200);
}

TEST_F(NodeTokenHandlerTest, MintedTokenCarriesTheAccountAndIsNeverCached) {
  // The spaces around both ids have to be gone from the audience, which is "node:c1/a".
  http::Response resp = Mint(R"({"cluster_id":" c1 ","node_id":"a "})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-store");
  auto body = nlohmann::json::parse(resp.body);
  EXPECT_EQ(body["audience"], "node:c1/a");
  EXPECT_FALSE(body["expires_at"].get<std::string>().empty());
  // The target is this node itself, so the same Keys object that minted the token can verify it.
  // The version 99 comes from the looked-up account and must arrive unchanged.
  auto claims = keys_->VerifyClaims(body["token"].get<std::string>());
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->Email, "alice@example.com");
  EXPECT_EQ(claims->Role, "USER");
  EXPECT_EQ(claims->TokenVersion, 99);
}

TEST_F(NodeTokenHandlerTest, IdentityAndStatus) {
  http::Request req;
  // Set so that the answer's "tls" can be seen to come from the request.
  req.tls = true;
  http::Response resp;
  handler_->HandleIdentity(req, resp);
  EXPECT_EQ(nlohmann::json::parse(resp.body),
            nlohmann::json::parse(R"({"cluster_id":"c1","node_id":"a",
              "capabilities":["fwd-hmac","node-token"],"version":"1.2.3","tls":true})"));

  http::Response status;
  handler_->HandleStatus(req, status);
  EXPECT_EQ(nlohmann::json::parse(status.body),
            nlohmann::json::parse(R"({"self":{"cluster_id":"c1","node_id":"a"},"site_key":true,
              "can_sign_site":true,"federation_key":false})"));
}

}  // namespace
}  // namespace keldra::auth::nodetoken
