/*
 * Sends requests built in memory through the auth layers and checks the answer, or the identity a
 * handler would see. The fixture keeps accounts and issued tokens in maps that the mocked token
 * service and the lookups read at call time, so a test changes the maps and sends the same token
 * again. Through plays the chain, and Outcome carries what came of it. Tests of the role check and
 * the fixed bearer check need no accounts and use Through alone.
 */
#include "auth/middleware/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "testing/auth_mocks.h"

namespace keldra::auth::middleware {
namespace {

using auth::users::Claims;
using auth::users::User;
using ::testing::_;
using ::testing::NiceMock;

// A header and payload the way another node mints them; the signature is the verifier's business.
const std::string kNodeToken =
    "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJlbWFpbCI6ImFAeC5pbyJ9.c2ln";  // {"alg":"EdDSA",...}
// Has the shape of a node token, so AuthJWT hands it to the verifier, which refuses it until a
// test registers it.
const std::string kForgedNodeToken = "eyJhbGciOiJFZERTQSJ9.e30.Zm9yZ2Vk";  // {"alg":"EdDSA"}

// Accepts exactly the tokens in its map and answers with the claims stored there; a test makes a
// token valid by adding an entry, without keys or signatures.
class FakeVerifier : public NodeTokenVerifier {
 public:
  Result<NodeTokenClaims> Verify(std::string_view token) override {
    if (auto it = tokens.find(std::string(token)); it != tokens.end()) return it->second;
    return Failf("node token: signature invalid");
  }
  std::map<std::string, NodeTokenClaims> tokens;
};

// What came of one request. The id, email and role are filled only when the request reached the
// end of the chain, the body only when it did not.
struct Outcome {
  int status = 0;
  nlohmann::json body;
  bool passed = false;
  std::optional<std::uint32_t> id;
  std::string email;
  std::string role;
  std::string retry_after;
};

Outcome Through(const std::vector<http::Middleware>& layers, http::Request req) {
  Outcome out;
  http::Response resp;
  // step(i) runs layer i, and step(layers.size()) is the handler. With two layers the calls go
  // step(0), step(1), step(2). It is a named std::function so that the lambda can call itself
  // through its reference capture.
  std::function<void(std::size_t)> step = [&](std::size_t i) {
    if (i == layers.size()) {
      out.passed = true;
      out.id = UserIDFrom(req);
      if (const auto* e = req.Get<std::string>(kUserEmailKey)) out.email = *e;
      if (const auto* r = req.Get<std::string>(kUserRoleKey)) out.role = *r;
      resp.SetText(200, "ok");
      return;
    }
    // A layer that refuses does not call this continuation, so the later steps do not run and
    // passed stays false.
    layers[i](req, resp, [&] { step(i + 1); });
  };
  step(0);
  out.status = resp.status;
  out.retry_after = std::string(resp.headers.Get("Retry-After"));
  // An admitted request answers with the plain text "ok", which is not JSON and would make parse
  // throw.
  if (!out.passed) out.body = nlohmann::json::parse(resp.body);
  return out;
}

http::Request RequestWith(std::initializer_list<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/v1/users/me";
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  return req;
}

// Role and hash are parameters because the tests change these two fields to make the account's
// CredentialVersion differ.
User Account(std::uint32_t id, std::string email, std::string role, std::string hash) {
  User u;
  u.ID = id;
  u.Email = std::move(email);
  u.Role = std::move(role);
  u.PasswordHash = std::move(hash);
  return u;
}

// Two accounts, each with a token issued for it. An issued token keeps its own copy of the claims,
// so a later change to the account leaves the token with the old credential version.
class AuthJWTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts[7] = Account(7, "ann@example.com", "ADMIN", "$2b$10$ann");
    accounts[8] = Account(8, "bob@example.com", "USER", "$2b$10$bob");
    // Reads the map when called, so tokens that a test issues later are known too. A token that is
    // not in the map fails as one with a bad signature would.
    ON_CALL(tokens, ValidateAccessToken(_)).WillByDefault([this](std::string_view t) {
      if (auto it = issued.find(std::string(t)); it != issued.end())
        return Result<Claims>(it->second);
      return Result<Claims>(Failf("failed to parse token: signature is invalid"));
    });
    Issue("ann-token", accounts[7]);
    Issue("bob-token", accounts[8]);
  }

  // A token as the token service issues it for the account as it is now.
  void Issue(const std::string& token, const User& u) {
    Claims c;
    c.UserID = u.ID;
    c.Email = u.Email;
    c.Role = u.Role;
    c.JTI = token + "-jti";
    // Fixed at this moment; the account's own value moves on when its role or hash changes.
    c.CredentialVersion = u.CredentialVersion();
    issued[token] = c;
  }

  // Gives the three answers AuthJWT tells apart: a failure while lookup_fails is set, the account,
  // or an empty optional for an unknown id. It captures the fixture, so a layer built early still
  // sees later changes to the accounts.
  UserByID ByID() {
    return [this](const Context&, auth::users::AccountID id) -> Result<std::optional<User>> {
      if (lookup_fails) return Failf("database is locked");
      if (auto it = accounts.find(id); it != accounts.end()) return it->second;
      return std::nullopt;
    };
  }
  // Finds the account by comparing e-mails exactly. It does not look at lookup_fails, which
  // affects ByID only.
  UserByEmail ByEmail() {
    return [this](const Context&, std::string_view email) -> Result<std::optional<User>> {
      for (const auto& [id, u] : accounts) {
        if (u.Email == email) return u;
      }
      return std::nullopt;
    };
  }

  // NiceMock keeps gMock from warning about calls that no test set an expectation for.
  NiceMock<testing::MockTokenService> tokens;
  std::map<std::string, Claims> issued;
  std::map<std::uint32_t, User> accounts;
  bool lookup_fails = false;
  FakeVerifier verifier;
};

// Covers where the token is taken from and which message each refusal gives. The message matters
// because it shows how far the request came: "Token required" means the prefix matched, "Invalid
// or expired token" that a token was found and then refused.
TEST_F(AuthJWTTest, HeaderAndCookieCases) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // empty: admitted
    std::uint32_t id = 0;
  };
  const Case cases[] = {
      {"nothing", {}, 401, "Authorization required"},
      {"empty header", {{"Authorization", ""}}, 401, "Authorization required"},
      {"basic scheme",
       {{"Authorization", "Basic YTpi"}},
       401,
       "Invalid authorization header format"},
      {"lower-case bearer",
       {{"Authorization", "bearer ann-token"}},
       401,
       "Invalid authorization header format"},
      {"too short", {{"Authorization", "Bearer"}}, 401, "Invalid authorization header format"},
      {"no token", {{"Authorization", "Bearer "}}, 401, "Token required"},
      {"untrimmed token",
       {{"Authorization", "Bearer  ann-token"}},
       401,
       "Invalid or expired token"},
      {"unknown token", {{"Authorization", "Bearer forged"}}, 401, "Invalid or expired token"},
      {"bearer", {{"Authorization", "Bearer ann-token"}}, 200, "", 7},
      {"cookie", {{"Cookie", "theme=dark; access_token=bob-token"}}, 200, "", 8},
      {"cookie wins over header",
       {{"Cookie", "access_token=bob-token"}, {"Authorization", "Bearer ann-token"}},
       200,
       "",
       8},
      {"empty cookie counts as absent",
       {{"Cookie", "access_token="}, {"Authorization", "Bearer ann-token"}},
       200,
       "",
       7},
      {"malformed cookie", {{"Cookie", "access_token"}}, 401, "Authorization required"},
      {"bad cookie is not rescued by the header",
       {{"Cookie", "access_token=forged"}, {"Authorization", "Bearer ann-token"}},
       401,
       "Invalid or expired token"},
      // Without node tokens enabled, a node token is just a token the service does not know.
      {"node token on a user-only route",
       {{"Authorization", "Bearer " + kNodeToken}},
       401,
       "Invalid or expired token"},
  };
  // One layer serves all the rows, as it serves many requests in use; no row may depend on the one
  // before.
  auto layer = AuthJWT(tokens, ByID());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    // Added by hand because RequestWith takes an initializer list, which cannot be made from a
    // row's vector.
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    Outcome out = Through({layer}, std::move(req));
    EXPECT_EQ(out.status, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(out.passed);
      EXPECT_EQ(out.id, c.id);
    } else {
      EXPECT_FALSE(out.passed);
      // Compares the whole body, so an additional member would fail the test as well.
      EXPECT_EQ(out.body, nlohmann::json({{"code", "unauthorized"}, {"error", c.error}}));
    }
  }
}

// Follows two tokens through changes to their accounts. The steps build on each other: bob's new
// hash stays in place, so the later steps issue fresh tokens for him.
TEST_F(AuthJWTTest, TokenStopsWorkingWhenTheAccountChanges) {
  auto layer = AuthJWT(tokens, ByID());
  auto bearer = [](const std::string& t) {
    return RequestWith({{"Authorization", "Bearer " + t}});
  };

  // The identity comes from the stored account.
  Outcome ok = Through({layer}, bearer("ann-token"));
  ASSERT_TRUE(ok.passed);
  EXPECT_EQ(ok.email, "ann@example.com");
  EXPECT_EQ(ok.role, "ADMIN");

  // Expects the same 401 and message for each reason, so that the caller is not told which one
  // applied.
  auto refused = [&](const std::string& why, const std::string& token) {
    SCOPED_TRACE(why);
    Outcome out = Through({layer}, bearer(token));
    EXPECT_FALSE(out.passed);
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.body["error"], "Invalid or expired token");
  };

  // A demotion voids the administrator's token rather than leaving it admin until expiry.
  accounts[7].Role = "USER";
  refused("role changed", "ann-token");
  accounts[7].Role = "ADMIN";
  // Putting the role back makes the same token work again, so the credential version follows from
  // the account's present contents and does not count changes.
  EXPECT_TRUE(Through({layer}, bearer("ann-token")).passed);

  accounts[8].PasswordHash = "$2b$10$new";
  refused("password changed", "bob-token");

  accounts.erase(7);
  refused("account deleted", "ann-token");

  // Issued after the password change, so its version would match; removing the version is then the
  // only reason for the refusal.
  Issue("old-release", accounts[8]);
  issued["old-release"].CredentialVersion.reset();
  refused("token without a credential version", "old-release");

  // An account store that cannot be read is no verdict on the token: 503, so the browser
  // keeps its session instead of signing out, and comes back after the wait it is told.
  Issue("bob-now", accounts[8]);
  // Only the lookup fails here. The token itself is current, as the last line shows by sending it
  // again once the lookup works.
  lookup_fails = true;
  Outcome down = Through({layer}, bearer("bob-now"));
  EXPECT_FALSE(down.passed);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body["code"], "service_unavailable");
  EXPECT_EQ(down.retry_after, "5");
  lookup_fails = false;
  EXPECT_TRUE(Through({layer}, bearer("bob-now")).passed);
}

// The claims say ADMIN while their credential version still matches bob's account. AuthJWT
// therefore admits the token, and the refusal comes from RequireAdmin as 403, not 401.
TEST_F(AuthJWTTest, RoleIsTheStoredOneNotTheTokens) {
  Issue("stale-role", accounts[8]);
  issued["stale-role"].Role = "ADMIN";
  Outcome out = Through({AuthJWT(tokens, ByID()), RequireAdmin()},
                        RequestWith({{"Authorization", "Bearer stale-role"}}));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, nlohmann::json({{"code", "forbidden"}, {"error", "Insufficient role"}}));
}

TEST_F(AuthJWTTest, NodeTokens) {
  // The claims say ADMIN for an account stored as USER, so the checks below can tell which of the
  // two roles was used.
  verifier.tokens[kNodeToken] = {"bob@example.com", "ADMIN", accounts[8].CredentialVersion()};
  auto layer = AuthJWT(tokens, ByID(), {WithNodeTokens(&verifier, ByEmail())});

  // A node token wins over the session cookie, and the local account decides the role.
  Outcome out = Through({layer}, RequestWith({{"Cookie", "access_token=ann-token"},
                                              {"Authorization", "Bearer  " + kNodeToken + " "}}));
  // The header had two spaces before the token and one after it. The node token way trims them,
  // unlike the access token way, where the additional space makes the token unknown.
  ASSERT_TRUE(out.passed);
  EXPECT_EQ(out.id, 8u);
  EXPECT_EQ(out.email, "bob@example.com");
  EXPECT_EQ(out.role, "USER");
  out = Through({layer, RequireAdmin()}, RequestWith({{"Authorization", "Bearer " + kNodeToken}}));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body["error"], "Insufficient role");

  // A rejected node token never falls back to the cookie.
  out = Through({layer}, RequestWith({{"Cookie", "access_token=ann-token"},
                                      {"Authorization", "Bearer " + kForgedNodeToken}}));
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body,
            nlohmann::json({{"code", "unauthorized"}, {"error", "Invalid or expired node token"}}));

  // An ordinary bearer token still goes the access-token way.
  EXPECT_EQ(Through({layer}, RequestWith({{"Authorization", "Bearer ann-token"}})).id, 7u);

  // Now the verifier accepts this token, but no account has its e-mail. The answer turns from 401
  // into 403: the token is good and the user is not known here.
  verifier.tokens[kForgedNodeToken] = {"eve@example.com", "ADMIN", 1};
  out = Through({layer}, RequestWith({{"Authorization", "Bearer " + kForgedNodeToken}}));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, nlohmann::json({{"code", "unknown_user"},
                                      {"error", "This account does not exist on this node"}}));

  // The registered claims keep the version from before this change, so they no longer match the
  // account.
  accounts[8].PasswordHash = "$2b$10$changed";
  out = Through({layer}, RequestWith({{"Authorization", "Bearer " + kNodeToken}}));
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body["error"],
            "This account changed since the token was issued \u2014 sign in again");

  // Half-configured node tokens stay off.
  auto half = AuthJWT(tokens, ByID(), {WithNodeTokens(&verifier, nullptr)});
  out = Through({half}, RequestWith({{"Authorization", "Bearer " + kNodeToken}}));
  // The wording shows the way taken: the node token way would have said "Invalid or expired node
  // token", so this token went to the token service.
  EXPECT_EQ(out.body["error"], "Invalid or expired token");
}

// Each refused row breaks one condition of the shape: the dot, the base64url decoding, the JSON
// object, or an alg that is exactly the text "EdDSA".
TEST(IsNodeTokenTest, Shapes) {
  struct Case {
    std::string token;
    bool want;
  };
  const Case cases[] = {
      {kNodeToken, true},
      {"eyJhbGciOiJFZERTQSJ9", false},                           // no dot
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.c2ln", false},  // HS256
      {"eyJhbGciOiJlZGRzYSJ9.e30.c2ln", false},                  // "eddsa": case matters
      {"eyJhbGciOjF9.e30.c2ln", false},                          // alg is a number
      {"WyJFZERTQSJd.e30.c2ln", false},                          // an array
      {"eyJhbGciOiJFZERTQSJ9==.e30.c2ln", false},                // padded
      {"not base64!.e30.c2ln", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNodeToken(c.token), c.want) << c.token;
}

TEST(RequireRoleTest, Cases) {
  // Puts only the role into the request, as AuthJWT would, so the role check is tested without
  // tokens or accounts.
  auto with_role = [](std::optional<std::string> role) {
    http::Request req;
    if (role) req.Set(kUserRoleKey, *role);
    return req;
  };
  Outcome out = Through({RequireAdmin()}, with_role(std::nullopt));
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body,
            nlohmann::json({{"code", "unauthorized"}, {"error", "Authentication required"}}));
  // The comparison is exact, so lower-case "admin" is not the administrator role.
  out = Through({RequireAdmin()}, with_role("admin"));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, nlohmann::json({{"code", "forbidden"}, {"error", "Insufficient role"}}));
  EXPECT_TRUE(Through({RequireAdmin()}, with_role("ADMIN")).passed);
  EXPECT_TRUE(Through({RequireRole("USER")}, with_role("USER")).passed);
}

// The 401 rows have no usable header, the 403 rows a token that does not match. The last row shows
// that an empty configured token refuses even the empty token that equals it.
TEST(AuthBearerTokenTest, Cases) {
  struct Case {
    std::string configured;
    std::optional<std::string> header;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"s3cret", std::nullopt, 401, "missing authorization header"},
      {"s3cret", "Basic czNjcmV0", 401, "invalid authorization scheme"},
      {"s3cret", "bearer s3cret", 401, "invalid authorization scheme"},
      {"s3cret", "Bearer wrong", 403, "invalid token"},
      {"s3cret", "Bearer s3cret ", 403, "invalid token"},
      {"s3cret", "Bearer s3cret", 200, ""},
      {"", "Bearer ", 403, "invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)") + " vs " + c.configured);
    http::Request req;
    if (c.header) req.headers.Add("Authorization", *c.header);
    Outcome out = Through({AuthBearerToken(c.configured)}, std::move(req));
    EXPECT_EQ(out.status, c.status);
    if (!c.error.empty()) {
      // This layer's errors carry no "code" member, unlike those of AuthJWT and RequireRole.
      EXPECT_EQ(out.body, nlohmann::json({{"error", c.error}}));
    }
  }
}

}  // namespace
}  // namespace keldra::auth::middleware
