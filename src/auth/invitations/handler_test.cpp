/*
 * Tests the two endpoints by calling the handler's methods directly on hand-built requests, with
 * the real service, repository and an SQLite file underneath. No router, guard or limiter runs, so
 * the signed-in user has to be placed in the request by the test itself. Create and Validate cover
 * the ordinary requests, while the link test builds its own because it also varies TLS and proxy
 * trust. What is checked is the answer: status, JSON body and the address the link starts with.
 */
#include "auth/invitations/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/invitations/tables.h"
#include "lib/db/schema.h"
#include "testing/temp_dir.h"

namespace keldra::auth::invitations {
namespace {

// The handler over the real service and an SQLite file.
class InvitationHandlerTest : public ::testing::Test {
 protected:
  // Builds the stack from the bottom up, since the repository, service and handler each hold a
  // reference to the layer below. The table has to be migrated before a test calls the handler.
  void SetUp() override {
    auto db = db::Database::OpenSQLite(dir_.Path() + "/keldra.db");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(db::AutoMigrate(*db_, InvitationsTable()));
    repo_ = NewRepository(*db_);
    svc_ = NewService(*repo_, log::Logger(log::Options{.to_stderr = false}));
    handler_ = std::make_unique<Handler>(*svc_, log::Logger(log::Options{.to_stderr = false}));
  }

  // By default the request comes from user 1 and names a host with a port. Passing std::nullopt
  // leaves "userID" unset, which is how the handler recognises an unauthenticated request.
  http::Response Create(std::string body, std::optional<std::uint32_t> user = 1,
                        std::vector<std::pair<std::string, std::string>> headers = {
                            {"Host", "mon.example.com:8080"}}) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/v1/invitations";
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    if (user) req.Set("userID", *user);
    http::Response resp;
    handler_->CreateInvitation(req, resp);
    return resp;
  }

  http::Response Validate(std::string_view raw_query) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/invitations/validate";
    req.raw_query = std::string(raw_query);
    req.target = req.path + "?" + req.raw_query;
    http::Response resp;
    handler_->ValidateInvitation(req, resp);
    return resp;
  }

  static nlohmann::json Body(const http::Response& r) { return nlohmann::json::parse(r.body); }

  // Members are destroyed in reverse order, so the handler goes before the service it refers to,
  // and the database goes before the directory holding its file. Keep this order when adding
  // members.
  keldra::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(InvitationHandlerTest, CreatedInvitationValidatesUntilUsed) {
  auto created = Create(R"({"email":"Friend@Example.COM"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto data = Body(created)["data"];
  std::string token = data["token"];
  EXPECT_EQ(data["link"], "http://mon.example.com:8080/auth?invite=" + token);
  // The key is checked first because operator[] on a mutable JSON object inserts null for a
  // missing key, so is_null() alone would also pass if "expires_at" were left out.
  ASSERT_TRUE(data.contains("expires_at"));
  EXPECT_TRUE(data["expires_at"].is_null());

  auto valid = Validate("token=" + token);
  ASSERT_EQ(valid.status, 200) << valid.body;
  EXPECT_EQ(Body(valid), nlohmann::json({{"data", {{"email", "friend@example.com"}}}}));

  // The handler has no endpoint for using up an invitation, so the test goes to the service: it
  // looks up the row's ID by token and consumes it for account 2.
  auto inv = svc_->ValidateToken(Context::Background(), token);
  ASSERT_TRUE(inv);
  ASSERT_TRUE(svc_->Consume(Context::Background(), inv->ID, 2));
  nlohmann::json refused{{"code", "invalid_invitation"},
                         {"error", "Invalid or already used invitation link"}};
  auto used = Validate("token=" + token);
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(Body(used), refused);
  // 64 characters of "f" have the length and alphabet of a real token, so only the look-up can
  // refuse it.
  auto unknown = Validate("token=" + std::string(64, 'f'));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Body(unknown), refused) << "unknown and used tokens look alike";
  // No query, an empty value and an unrelated parameter all count as a missing token, which gets a
  // different code from a refused one.
  for (const char* q : {"", "token=", "other=1"}) {
    auto missing = Validate(q);
    EXPECT_EQ(missing.status, 400) << q;
    EXPECT_EQ(Body(missing),
              nlohmann::json({{"code", "validation_error"}, {"error", "Token is required"}}))
        << q;
  }
}

TEST_F(InvitationHandlerTest, CreateRefusals) {
  // The body is valid here, so the missing user alone causes the 401.
  auto anonymous = Create(R"({"email":"a@example.com"})", std::nullopt);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(Body(anonymous),
            nlohmann::json({{"code", "unauthorized"}, {"error", "Authentication required"}}));

  // A missing field, a malformed address and a body that is not JSON share one code and one
  // message; the cause is told only in "detail".
  for (const char* body : {R"({})", R"({"email":"not an address"})", "not json"}) {
    auto bad = Create(body);
    EXPECT_EQ(bad.status, 400) << body;
    auto j = Body(bad);
    EXPECT_EQ(j["code"], "validation_error") << body;
    EXPECT_EQ(j["error"], "Email is required and must be valid") << body;
    EXPECT_TRUE(j["detail"].is_string()) << body;
  }

  // Without the table the insert fails, which leads to the 500 answer. This comes last because
  // later creations in this test would fail as well.
  ASSERT_TRUE(db_->Exec("DROP TABLE user_invitations"));
  auto failed = Create(R"({"email":"a@example.com"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["code"], "internal_error");
  // rfind with position 0 can match only at the start, so this is a prefix test; the database's
  // own text after it is left open.
  EXPECT_EQ(Body(failed)["error"].get<std::string>().rfind("failed to create invitation: ", 0), 0u);
}

// Two cases show the parsing: "HTTPS, http" is cut at the comma and lower-cased to "https", and
// "a.example, b" gives "a.example". A forwarded host with a slash or an "@" is dropped, and the
// link falls back to the Host header.
TEST_F(InvitationHandlerTest, LinkFollowsTheAddressTheBrowserUsed) {
  // Forwarding headers count only from a trusted proxy, and only as a plain http(s) address.
  struct Case {
    bool tls;
    bool trusted_proxy;
    std::vector<std::pair<std::string, std::string>> headers;
    // Only the start of the link is compared, because the token that follows is random.
    const char* prefix;
  } cases[] = {
      {false, false, {{"Host", "h:80"}}, "http://h:80/auth?invite="},
      {true, false, {{"Host", "h"}}, "https://h/auth?invite="},
      {false,
       true,
       {{"Host", "internal:8080"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "mon.example.com"}},
       "https://mon.example.com/auth?invite="},
      {true, true, {{"Host", "h"}, {"X-Forwarded-Proto", "http"}}, "http://h/auth?invite="},
      {false,
       true,
       {{"Host", "h"}, {"X-Forwarded-Proto", "HTTPS, http"}, {"X-Forwarded-Host", "a.example, b"}},
       "https://a.example/auth?invite="},
      // Anyone may send these headers; from a client that is no proxy of ours they are ignored.
      {false,
       false,
       {{"Host", "h:8080"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "evil.example"}},
       "http://h:8080/auth?invite="},
      {false,
       true,
       {{"Host", "h:8080"}, {"X-Forwarded-Proto", "javascript"}},
       "http://h:8080/auth?invite="},
      {false,
       true,
       {{"Host", "h:8080"}, {"X-Forwarded-Host", "evil.example/x?"}},
       "http://h:8080/auth?invite="},
      {false,
       true,
       {{"Host", "h:8080"}, {"X-Forwarded-Host", "user@evil.example"}},
       "http://h:8080/auth?invite="},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.method = "POST";
    req.body = R"({"email":"a@example.com"})";
    req.tls = c.tls;
    req.from_trusted_proxy = c.trusted_proxy;
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    req.Set("userID", std::uint32_t{1});
    http::Response resp;
    handler_->CreateInvitation(req, resp);
    ASSERT_EQ(resp.status, 200) << resp.body;
    std::string link = Body(resp)["data"]["link"];
    EXPECT_EQ(link.rfind(c.prefix, 0), 0u) << link;
  }
}

}  // namespace
}  // namespace keldra::auth::invitations
