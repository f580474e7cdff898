/*
 * Sends requests through a router to the account handlers, with a mocked user service behind them,
 * and checks status, JSON body and the arguments that reach the service. Serve passes method,
 * target, body and caller id to the chain; the mock's answer then decides which branch of the
 * handler runs. By default two accounts exist, the administrator 1 and the user 7, and other ids
 * are not found. The routes are registered without guards of their own, so the tests cover the
 * handlers' answers and not who may call them.
 */
#include "auth/handlers/users_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/handlers/handler_test_chain.h"
#include "cluster/raft/replicator.h"
#include "testing/auth_mocks.h"

namespace keldra::auth::handlers {
namespace {

using ::testing::_;
using testing::Chain;
using testing::ErrorBody;
using ::testing::NiceMock;
using testing::Reply;
using ::testing::Return;

users::User UserAccount(std::uint32_t id, std::string email, std::string role = "USER") {
  users::User u;
  u.ID = id;
  u.Email = std::move(email);
  u.Role = std::move(role);
  return u;
}

constexpr std::uint32_t kAdmin = 1;

class UsersHandlerTest : public ::testing::Test {
 protected:
  // `users` is declared before `handler`, so the mock exists before the handler takes its
  // reference and outlives it.
  UsersHandlerTest() : handler(users) {
    // Turns a member function into a route handler. The pointer is captured by value because `fn`
    // is gone once `bind` returns; the fixture is reached through `this` and must outlive the
    // routes.
    auto bind = [this](void (UsersHandler::*fn)(http::Request&, http::Response&)) {
      return [this, fn](http::Request& req, http::Response& resp) { (handler.*fn)(req, resp); };
    };
    auto& r = chain.router;
    r.GET("/api/v1/users/me", bind(&UsersHandler::Me));
    r.POST("/api/v1/users/me/password", bind(&UsersHandler::ChangeOwnPassword));
    r.GET("/api/v1/users", bind(&UsersHandler::List));
    // The parameter has to be called `id`, the name the handlers ask the request for.
    r.PATCH("/api/v1/users/:id", bind(&UsersHandler::UpdateRole));
    r.POST("/api/v1/users/:id/reset-password", bind(&UsersHandler::ResetUserPassword));
    r.DELETE("/api/v1/users/:id", bind(&UsersHandler::Delete));

    // A default action, not an expectation: tests may look accounts up as often as they like, and
    // a later EXPECT_CALL on GetByID takes precedence.
    ON_CALL(users, GetByID(_, _))
        .WillByDefault(
            [](const Context&, users::AccountID id) -> Result<std::optional<users::User>> {
              if (id == kAdmin) return UserAccount(kAdmin, "root@example.com", "ADMIN");
              if (id == 7) return UserAccount(7, "bob@example.com");
              return std::nullopt;
            });
  }

  // The caller is the administrator unless a test says otherwise; std::nullopt stands for a
  // request without a signed-in user. A query string goes into `target`.
  Reply Serve(std::string method, std::string target, std::string body = {},
              std::optional<std::uint32_t> caller = kAdmin) {
    return chain.Serve({.method = std::move(method),
                        .target = std::move(target),
                        .body = std::move(body),
                        .user_id = caller});
  }

  // NiceMock keeps gMock quiet about calls without an expectation, such as the account lookups.
  NiceMock<keldra::testing::MockUserService> users;
  Chain chain;
  UsersHandler handler;
};

TEST_F(UsersHandlerTest, Me) {
  Reply r = Serve("GET", "/api/v1/users/me", {}, 7);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json,
            nlohmann::json::parse(R"({"data":{"id":7,"email":"bob@example.com","role":"USER"}})"));

  r = Serve("GET", "/api/v1/users/me", {}, std::nullopt);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json, ErrorBody("unauthorized", "Authentication required"));

  // A caller id that is present but has no account: this is a 404, not a 401.
  r = Serve("GET", "/api/v1/users/me", {}, 99);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json, ErrorBody("user_not_found", "User not found"));

  EXPECT_CALL(users, GetByID(_, 7u)).WillOnce(Return(Fail(Error("db down"))));
  r = Serve("GET", "/api/v1/users/me", {}, 7);
  EXPECT_EQ(r.status, 500);
  // The handler passes "Failed to get user" for this case, yet the client is to see the general
  // text, and nothing of "db down".
  EXPECT_EQ(r.json, ErrorBody("internal_error", "Internal server error"));
}

TEST_F(UsersHandlerTest, ListPagesWithSaneBounds) {
  struct Case {
    std::string query;
    int offset;
    int limit;
  };
  // Values out of range fall back to the defaults and are not clamped: limit=101 gives 20 and
  // offset=-5 gives 0. %2B3 decodes to "+3" and is read as 3, "2.5" is refused for its fraction,
  // and the twenty nines do not fit a long long.
  const Case cases[] = {
      {"", 0, 20},
      {"?offset=5&limit=10", 5, 10},
      {"?offset=-5&limit=0", 0, 20},
      {"?limit=101", 0, 20},
      {"?limit=100&offset=%2B3", 3, 100},
      {"?offset=+3", 0, 20},  // a plus in a query is a blank
      {"?limit=1", 0, 1},
      {"?offset=x&limit=2.5", 0, 20},
      {"?offset=99999999999999999999", 0, 20},
  };
  ON_CALL(users, Count(_)).WillByDefault(Return(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Several cases expect (0, 20) again. gMock tries the newest expectation first, so a call
    // meets that of the current case and not a used-up earlier one.
    EXPECT_CALL(users, List(_, c.offset, c.limit))
        .WillOnce(Return(std::vector<users::User>{UserAccount(kAdmin, "root@example.com", "ADMIN"),
                                                  UserAccount(7, "bob@example.com")}));
    Reply r = Serve("GET", "/api/v1/users" + c.query);
    EXPECT_EQ(r.status, 200);
    // The applied bounds are reported, so for limit=101 the client reads 20 here.
    EXPECT_EQ(r.json["meta"],
              nlohmann::json({{"total", 2}, {"offset", c.offset}, {"limit", c.limit}}));
    EXPECT_EQ(r.json["data"].size(), 2u);
    EXPECT_EQ(r.json["data"][1],
              nlohmann::json({{"id", 7}, {"email", "bob@example.com"}, {"role", "USER"}}));
  }

  // An empty page must be an empty array; null would fail this comparison.
  EXPECT_CALL(users, List(_, _, _)).WillOnce(Return(std::vector<users::User>{}));
  EXPECT_EQ(Serve("GET", "/api/v1/users").json["data"], nlohmann::json::array());

  EXPECT_CALL(users, List(_, _, _)).WillOnce(Return(Fail(Error("db down"))));
  EXPECT_EQ(Serve("GET", "/api/v1/users").json,
            ErrorBody("internal_error", "Internal server error"));
  // List has to succeed here, because the handler returns on its failure before it asks for the
  // count.
  EXPECT_CALL(users, List(_, _, _)).WillOnce(Return(std::vector<users::User>{}));
  EXPECT_CALL(users, Count(_)).WillOnce(Return(Fail(Error("db down"))));
  Reply r = Serve("GET", "/api/v1/users");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, ErrorBody("internal_error", "Internal server error"));
}

TEST_F(UsersHandlerTest, IDsThatAreNotThirtyTwoBitNumbers) {
  // A bad id must be refused before the service is reached, whichever of the three routes it came
  // by.
  EXPECT_CALL(users, UpdateRole(_, _, _, _)).Times(0);
  EXPECT_CALL(users, ResetPassword(_, _, _)).Times(0);
  EXPECT_CALL(users, Delete(_, _, _)).Times(0);
  // 4294967296 is the first value above 32 bits, and %201 decodes to a blank followed by 1.
  for (const char* id :
       {"4294967296", "-1", "+1", "abc", "1.0", "0x10", "%201", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    const std::string path = std::string("/api/v1/users/") + id;
    // The bodies are valid, so the id alone can be the cause of a 400. All three requests are
    // served while the list is built, before the first reply is checked.
    for (Reply r : {Serve("PATCH", path, R"({"role":"USER"})"),
                    Serve("POST", path + "/reset-password", R"({"new_password":"abcdefg1"})"),
                    Serve("DELETE", path)}) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json, ErrorBody("invalid_user_id", "Invalid user ID"));
    }
  }
  // The largest id, leading zeros and zero itself are accepted; empty text is not.
  EXPECT_EQ(ParseUserID("4294967295"), 4294967295u);
  EXPECT_EQ(ParseUserID("007"), 7u);
  EXPECT_EQ(ParseUserID("0"), 0u);
  EXPECT_EQ(ParseUserID(""), std::nullopt);
}

TEST_F(UsersHandlerTest, UpdateRole) {
  EXPECT_CALL(users, UpdateRole(_, kAdmin, 7u, "ADMIN")).WillOnce(Return(Ok()));
  // "007" reaches the service as 7 and comes back as the number 7. The mocked lookup still says
  // USER, so ADMIN in the reply shows that the role is taken from the request.
  Reply r = Serve("PATCH", "/api/v1/users/007", R"({"role":"ADMIN"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json,
            nlohmann::json::parse(R"({"data":{"id":7,"email":"bob@example.com","role":"ADMIN"}})"));

  // Wrong case, wrong type, missing field and no JSON at all share one code. The wording of
  // `detail` belongs to the binder, so it is just checked to be a string.
  for (const char* body : {R"({"role":"admin"})", R"({"role":1})", "{}", "nope"}) {
    SCOPED_TRACE(body);
    r = Serve("PATCH", "/api/v1/users/7", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], "validation_error");
    EXPECT_EQ(r.json["error"], "Invalid request data");
    EXPECT_TRUE(r.json["detail"].is_string());
  }
  // Account 8 does not exist. The expectation above is used up, so a call to UpdateRole here would
  // fail the test.
  EXPECT_EQ(Serve("PATCH", "/api/v1/users/8", R"({"role":"USER"})").status, 404);

  struct Case {
    Error err;
    int status;
    nlohmann::json body;
  };
  // The last case wraps an error that matches no sentinel; its text must not show in the reply.
  const Case cases[] = {
      {users::kErrCannotDemoteSelf, 400, ErrorBody("cannot_demote_self", "Cannot demote yourself")},
      {users::kErrCannotDemoteLastAdmin, 400,
       ErrorBody("cannot_demote_last_admin", "Cannot demote the last admin")},
      {Wrap("role changed here but not replicated", Error("raft: no leader")), 500,
       ErrorBody("internal_error", "Internal server error")},
  };
  for (const Case& c : cases) {
    EXPECT_CALL(users, UpdateRole(_, _, _, _)).WillOnce(Return(Fail(c.err)));
    r = Serve("PATCH", "/api/v1/users/1", R"({"role":"USER"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.body);
  }
}

TEST_F(UsersHandlerTest, Passwords) {
  EXPECT_CALL(users, ChangePassword(_, 7u, "old-pass1", "new-pass1")).WillOnce(Return(Ok()));
  Reply r = Serve("POST", "/api/v1/users/me/password",
                  R"({"current_password":"old-pass1","new_password":"new-pass1"})", 7);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, nlohmann::json::parse(
                        R"({"data":{"message":"Password changed. Please sign in again."}})"));

  // The id from the path is the account that is reset, whereas the change above worked on the
  // caller's own id, 7.
  EXPECT_CALL(users, ResetPassword(_, 7u, "new-pass1")).WillOnce(Return(Ok()));
  r = Serve("POST", "/api/v1/users/7/reset-password", R"({"new_password":"new-pass1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, nlohmann::json::parse(R"({"data":{"id":7,"message":"Password reset"}})"));
  ::testing::Mock::VerifyAndClearExpectations(&users);

  const nlohmann::json weak = ErrorBody(
      "weak_password", "password must be at least 8 characters and contain a letter and a digit");
  const nlohmann::json too_long = ErrorBody(
      "weak_password", "password must be at most 72 bytes long and contain no NUL character");
  // One service error is sent through both password routes, with the reply expected from the
  // change and from the reset.
  struct Case {
    Error err;
    int change_status;
    nlohmann::json change_body;
    int reset_status;
    nlohmann::json reset_body;
  };
  // The routes disagree on two errors. A wrong current password is a 400 for the change but
  // unexpected in a reset, so 500 there; kErrInvalidCredentials is the reset's way to learn of a
  // missing account, so 404 there and 500 for the change.
  const Case cases[] = {
      {users::kErrWrongCurrentPassword, 400,
       ErrorBody("wrong_current_password", "Current password is incorrect"), 500,
       ErrorBody("internal_error", "Internal server error")},
      {users::kErrWeakPassword, 400, weak, 400, weak},
      {users::kErrPasswordNotStorable, 400, too_long, 400, too_long},
      {users::kErrInvalidCredentials, 500, ErrorBody("internal_error", "Internal server error"),
       404, ErrorBody("user_not_found", "User not found")},
      {Error("failed to replicate the password change (nothing was changed): no leader"), 500,
       ErrorBody("internal_error", "Internal server error"), 500,
       ErrorBody("internal_error", "Internal server error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    // Default actions suffice because the earlier expectations were verified and cleared; had they
    // stayed, these calls with other arguments would fail the test.
    ON_CALL(users, ChangePassword(_, _, _, _)).WillByDefault(Return(Fail(c.err)));
    ON_CALL(users, ResetPassword(_, _, _)).WillByDefault(Return(Fail(c.err)));
    // Passwords like "b" get through to the mock: the handler checks that the fields are present
    // and are strings, and leaves their strength to the service.
    r = Serve("POST", "/api/v1/users/me/password", R"({"current_password":"a","new_password":"b"})",
              7);
    EXPECT_EQ(r.status, c.change_status);
    EXPECT_EQ(r.json, c.change_body);
    r = Serve("POST", "/api/v1/users/7/reset-password", R"({"new_password":"b"})");
    EXPECT_EQ(r.status, c.reset_status);
    EXPECT_EQ(r.json, c.reset_body);
  }

  EXPECT_EQ(
      Serve("POST", "/api/v1/users/me/password", R"({"current_password":"a"})", 7).json["code"],
      "validation_error");
  // The body is invalid as well, so 401 shows that the caller is checked first.
  EXPECT_EQ(Serve("POST", "/api/v1/users/me/password", "{}", std::nullopt).status, 401);
  EXPECT_EQ(Serve("POST", "/api/v1/users/7/reset-password", R"({"new_password":[]})").status, 400);
}

TEST_F(UsersHandlerTest, Delete) {
  EXPECT_CALL(users, Delete(_, kAdmin, 7u)).WillOnce(Return(Ok()));
  Reply r = Serve("DELETE", "/api/v1/users/7");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // Account 1 is the default caller, so this is an attempt at self-deletion. It and the two
  // requests after it must stop before the service: the one permitted Delete call has been used.
  r = Serve("DELETE", "/api/v1/users/1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json, ErrorBody("self_deletion_not_allowed", "Cannot delete your own account"));
  EXPECT_EQ(Serve("DELETE", "/api/v1/users/8").status, 404);
  EXPECT_EQ(Serve("DELETE", "/api/v1/users/7", {}, std::nullopt).status, 401);

  struct Case {
    Error err;
    int status;
    nlohmann::json body;
  };
  // The sentinel lies below an outer wrap, so the handler has to find it through the chain. The
  // body compared below holds the whole message, starting with the outer context.
  const Error mixed = Wrap("cluster gate", WrapAs(cluster::raft::kErrMixedVersions,
                                                  "mixed versions: node-2 runs an older release",
                                                  Error("release check")));
  const Case cases[] = {
      {users::kErrCannotDeleteLastAdmin, 400,
       ErrorBody("cannot_delete_last_admin", "Cannot delete the last admin")},
      {mixed, 409, ErrorBody("mixed_versions", mixed.Message())},
      {Error("deleted here but not replicated: no leader"), 500,
       ErrorBody("internal_error", "Internal server error")},
  };
  for (const Case& c : cases) {
    // Account 7 passes the handler's own checks, so the reply depends on the service's error
    // alone.
    EXPECT_CALL(users, Delete(_, _, _)).WillOnce(Return(Fail(c.err)));
    r = Serve("DELETE", "/api/v1/users/7");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.body);
  }
}

}  // namespace
}  // namespace keldra::auth::handlers
