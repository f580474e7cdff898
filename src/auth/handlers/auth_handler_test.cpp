/*
 * Drives the register, login, refresh and logout handlers through a request chain and checks the
 * status, JSON, cookies and calls that reach the mocked user and token services. The fixture owns
 * the mocks, a fake clock, the chain and the handler; Post turns a path, body, headers and
 * optional caller into one Call and gets a Reply back. ON_CALL sets what a service would answer,
 * while EXPECT_CALL asserts which calls must or must not happen. The refresh tests follow one
 * path: validate the token, consume its row, issue a new pair. When consuming yields false, the
 * token is looked up again with revoked rows allowed, and the age of the revocation decides.
 */
#include "auth/handlers/auth_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/handlers/handler_test_chain.h"
#include "testing/auth_mocks.h"
#include "testing/fake_clock.h"

namespace keldra::auth::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using testing::Call;
using testing::Chain;
using ::testing::ElementsAre;
using testing::ErrorBody;
using ::testing::Field;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Optional;
using testing::Reply;
using ::testing::Return;

// The Set-Cookie values that sign a browser out when Secure does not apply. Each Path must equal
// the one the cookie was set with: a browser tells cookies apart by name, domain and path, so
// another path would leave the old cookie in place.
const std::vector<std::string> kCleared = {
    "access_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
    "refresh_token=; Path=/api/v1/auth; Max-Age=0; HttpOnly; SameSite=Lax"};

// PasswordHash is filled in so that a handler writing the whole user into its answer would fail
// the exact JSON comparison in the sign-in test.
users::User Account(std::uint32_t id, std::string email, std::string role = "USER") {
  users::User u;
  u.ID = id;
  u.Email = std::move(email);
  u.Role = std::move(role);
  u.PasswordHash = "$2b$10$x";
  return u;
}

// The suffix tells apart the pairs of successive issues, so a test can see which call a cookie
// came from. ExpiresIn is 3600 to agree with the one-hour access lifetime the fixture sets.
users::TokenPair Pair(std::string n) {
  return {.AccessToken = "access." + n, .RefreshToken = "refresh." + n, .ExpiresIn = 3600};
}

// A live row: RevokedAt keeps its default, and the grace tests set it themselves. Passing a
// default User as the owner models a row whose account is gone.
users::RefreshToken Row(std::string jti, const users::User& owner) {
  users::RefreshToken row;
  row.JTI = std::move(jti);
  row.UserID = owner.ID;
  row.User = owner;
  return row;
}

// Both flags have defaults because TEST_F default-constructs its fixture; a test that needs
// another configuration uses a subclass that passes the flag on.
class AuthHandlerTest : public ::testing::Test {
 protected:
  // The debug flag goes to the chain and not to the handler, since it is the error layer that
  // decides how much of a failure the answer shows.
  explicit AuthHandlerTest(bool cookie_secure = false, bool debug = false)
      : chain(debug), handler(users, tokens, cookie_secure, log::Logger(Quiet()), "secret", clock) {
    // These lifetimes give the Max-Age values expected below: 1 h is 3600 seconds and 2160 h is 90
    // days, or 7776000 seconds.
    ON_CALL(tokens, AccessTokenTTL()).WillByDefault(Return(std::chrono::nanoseconds(1h)));
    ON_CALL(tokens, RefreshTokenTTL()).WillByDefault(Return(std::chrono::nanoseconds(2160h)));
    // A mock's built-in default for bool is false, which would make each registration end in 503
    // before reaching the user service.
    ON_CALL(tokens, SecretsConfigured()).WillByDefault(Return(true));
    // Turns a member function pointer into a route callback. It captures the fixture by pointer,
    // so handler may be built after chain as long as no request is served before the constructor
    // ends.
    auto bind = [this](void (AuthHandler::*fn)(http::Request&, http::Response&)) {
      return [this, fn](http::Request& req, http::Response& resp) { (handler.*fn)(req, resp); };
    };
    chain.router.POST("/api/v1/auth/register", bind(&AuthHandler::Register));
    chain.router.POST("/api/v1/auth/login", bind(&AuthHandler::Login));
    chain.router.POST("/api/v1/auth/refresh", bind(&AuthHandler::Refresh));
    chain.router.POST("/api/v1/auth/logout", bind(&AuthHandler::Logout));
  }

  // Static, because the constructor calls it in its initializer list, while the fixture is still
  // being built.
  static log::Options Quiet() {
    log::Options o;
    o.to_stderr = false;
    return o;
  }

  // Leaving user empty makes the call anonymous, which logout refuses. There is no parameter for
  // an access token reference, so tests that need one call chain.Serve directly.
  Reply Post(std::string path, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::optional<std::uint32_t> user = std::nullopt, bool tls = false) {
    return chain.Serve(Call{.target = "/api/v1/auth/" + path,
                            .body = std::move(body),
                            .headers = std::move(headers),
                            .user_id = user,
                            .tls = tls});
  }

  // The mocks and the clock must stay declared before handler, which keeps references to them:
  // members are built in this order and destroyed in reverse. NiceMock keeps calls without an
  // expectation quiet, so a test names just the calls it is about.
  NiceMock<keldra::testing::MockUserService> users;
  NiceMock<keldra::testing::MockTokenService> tokens;
  keldra::testing::FakeClock clock;
  Chain chain;
  AuthHandler handler;
};

TEST_F(AuthHandlerTest, SignInSetsBothCookiesAndNeverShowsTheTokens) {
  const users::User ann = Account(1, "ann@example.com", "ADMIN");
  // The address must reach the service as typed, capitals included; the answer then shows the
  // address of the account that came back, here in lower case.
  EXPECT_CALL(users, Register(_, "Ann@Example.com", "password1", _)).WillOnce(Return(ann));
  EXPECT_CALL(users, Login(_, "ann@example.com", "password1")).WillOnce(Return(ann));
  // The two results are used up in order: registration gets pair a and login gets pair b.
  EXPECT_CALL(tokens, GenerateTokens(_, Field(&users::User::ID, 1u)))
      .WillOnce(Return(Pair("a")))
      .WillOnce(Return(Pair("b")));

  // Compared as a whole, so one more field in the answer, such as a token or the password hash,
  // fails the test.
  const nlohmann::json want = {
      {"data",
       {{"user", {{"id", 1}, {"email", "ann@example.com"}, {"role", "ADMIN"}}},
        {"expires_in", 3600}}}};
  Reply r = Post("register", R"({"email":"Ann@Example.com","password":"password1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, want);
  // The order matters as well: access cookie first, then refresh. The narrower refresh path keeps
  // browsers from sending the long-lived token with requests outside the auth routes.
  EXPECT_THAT(r.cookies,
              ElementsAre("access_token=access.a; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax",
                          "refresh_token=refresh.a; Path=/api/v1/auth; Max-Age=7776000; "
                          "HttpOnly; SameSite=Lax"));
  EXPECT_EQ(r.body.find("access.a"), std::string::npos);

  // The unknown field "extra" must be ignored, not rejected.
  r = Post("login", R"({"email":"ann@example.com","password":"password1","extra":[1]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, want);
  EXPECT_EQ(r.cookies.size(), 2u);
}

// The requests of this fixture do not use TLS, so the Secure attribute can come from the
// configuration flag alone.
class SecureCookieTest : public AuthHandlerTest {
 protected:
  SecureCookieTest() : AuthHandlerTest(/*cookie_secure=*/true) {}
};

TEST_F(SecureCookieTest, CookiesCarrySecureWhenConfigured) {
  EXPECT_CALL(users, Login(_, _, _)).WillOnce(Return(Account(2, "bob@example.com")));
  EXPECT_CALL(tokens, GenerateTokens(_, _)).WillOnce(Return(Pair("s")));
  Reply r = Post("login", R"({"email":"bob@example.com","password":"password1"})");
  EXPECT_THAT(r.cookies, ElementsAre("access_token=access.s; Path=/; Max-Age=3600; HttpOnly; "
                                     "Secure; SameSite=Lax",
                                     "refresh_token=refresh.s; Path=/api/v1/auth; "
                                     "Max-Age=7776000; HttpOnly; Secure; SameSite=Lax"));
  // Clearing keeps the same attributes.
  r = Post("logout", "", {}, 2);
  EXPECT_THAT(r.cookies,
              ElementsAre("access_token=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
                          "refresh_token=; Path=/api/v1/auth; Max-Age=0; HttpOnly; Secure; "
                          "SameSite=Lax"));
}

// Over TLS the cookies are Secure even when COOKIE_SECURE is off.
TEST_F(AuthHandlerTest, CookiesSetOverTLSAreSecure) {
  EXPECT_CALL(users, Login(_, _, _)).WillOnce(Return(Account(2, "bob@example.com")));
  EXPECT_CALL(tokens, GenerateTokens(_, _)).WillOnce(Return(Pair("t")));
  Reply r = Post("login", R"({"email":"bob@example.com","password":"password1"})", {}, std::nullopt,
                 /*tls=*/true);
  // The fixture was built with cookie_secure off, so Secure here follows from the tls flag of this
  // one request.
  EXPECT_THAT(r.cookies, ElementsAre("access_token=access.t; Path=/; Max-Age=3600; HttpOnly; "
                                     "Secure; SameSite=Lax",
                                     "refresh_token=refresh.t; Path=/api/v1/auth; "
                                     "Max-Age=7776000; HttpOnly; Secure; SameSite=Lax"));
  // Logout needs a caller, hence user 2; an anonymous call would get 401 and leave no cookies to
  // compare.
  r = Post("logout", "", {}, 2, /*tls=*/true);
  EXPECT_THAT(r.cookies,
              ElementsAre("access_token=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
                          "refresh_token=; Path=/api/v1/auth; Max-Age=0; HttpOnly; Secure; "
                          "SameSite=Lax"));
}

// Without signing secrets no session could follow, so the account is never made.
TEST_F(AuthHandlerTest, RegistrationWithoutSecretsMakesNoAccount) {
  // A later ON_CALL takes precedence over the one in the fixture, so this turns the default off
  // for this test.
  ON_CALL(tokens, SecretsConfigured()).WillByDefault(Return(false));
  EXPECT_CALL(users, Register(_, _, _, _)).Times(0);
  Reply r = Post("register", R"({"email":"a@example.com","password":"password1"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["code"], "auth_not_configured");
  EXPECT_TRUE(r.cookies.empty());
}

TEST_F(AuthHandlerTest, InvitationTokenFromBodyOrQuery) {
  ON_CALL(tokens, GenerateTokens(_, _)).WillByDefault(Return(Pair("i")));
  const users::User u = Account(3, "cy@example.com");
  // Each of the three expectations matches a different invitation value and allows one call, so
  // the order in which they are declared does not matter.
  EXPECT_CALL(users, Register(_, _, _, Optional(std::string_view("from-query"))))
      .WillOnce(Return(u));
  EXPECT_CALL(users, Register(_, _, _, Optional(std::string_view("from-body"))))
      .WillOnce(Return(u));
  // An empty optional is expected for an explicit null: it counts as no invitation, whereas a
  // number in that field is a binding error.
  EXPECT_CALL(users, Register(_, _, _, std::optional<std::string_view>())).WillOnce(Return(u));

  // The closing brace is left off on purpose, so each request can append its own invite_token or
  // just end the object.
  const std::string body = R"({"email":"cy@example.com","password":"password1")";
  EXPECT_EQ(
      chain.Serve({.target = "/api/v1/auth/register?invite=from-query", .body = body + "}"}).status,
      200);
  // With a token in both places the one in the body must win; passing on "from-query" again would
  // exceed its single allowed call.
  EXPECT_EQ(chain
                .Serve({.target = "/api/v1/auth/register?invite=from-query",
                        .body = body + R"(,"invite_token":"from-body"})"})
                .status,
            200);
  EXPECT_EQ(Post("register", body + R"(,"invite_token":null})").status, 200);
}

TEST_F(AuthHandlerTest, BodiesThatDoNotBindAre400) {
  EXPECT_CALL(users, Register(_, _, _, _)).Times(0);
  EXPECT_CALL(users, Login(_, _, _)).Times(0);
  // Each entry fails for one reason: short password, missing field, malformed address, wrong type,
  // an array instead of an object, form encoding, or no body at all. The first password has seven
  // characters where eight are required, and login applies that limit too.
  const char* bodies[] = {
      R"({"email":"a@example.com","password":"passwd7"})",  // seven characters
      R"({"email":"a@example.com"})",
      R"({"email":"not an address","password":"password1"})",
      R"({"email":5,"password":"password1"})",
      R"({"email":"a@example.com","password":"password1","invite_token":7})",
      R"(["a@example.com","password1"])",
      "email=a@example.com&password=password1",
      "",
  };
  for (const char* body : bodies) {
    for (const char* path : {"register", "login"}) {
      // Login does not read invite_token, so that body would bind there and reach the user
      // service, against the expectation of no calls. The pair is skipped for that reason.
      const bool login_ignores_it =
          std::string_view(body).find("invite_token") != std::string_view::npos;
      if (std::string_view(path) == "login" && login_ignores_it) continue;
      SCOPED_TRACE(std::string(path) + " " + body);
      Reply r = Post(path, body);
      EXPECT_EQ(r.status, 400);
      // Without debug the binding detail stays in the log.
      EXPECT_EQ(r.json, ErrorBody("validation_error", "Invalid request data"));
      EXPECT_TRUE(r.cookies.empty());
    }
  }
}

class DebugAuthHandlerTest : public AuthHandlerTest {
 protected:
  DebugAuthHandlerTest() : AuthHandlerTest(false, /*debug=*/true) {}
};

TEST_F(DebugAuthHandlerTest, DebugShowsTheBindingDetail) {
  // "short" has five characters, below the minimum of eight, so binding fails on the password
  // field and the detail has to name it.
  Reply r = Post("login", R"({"email":"a@example.com","password":"short"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["code"], "validation_error");
  EXPECT_THAT(r.json["detail"].get<std::string>(), ::testing::HasSubstr("password"));
}

TEST_F(AuthHandlerTest, RegistrationAndLoginFailures) {
  struct Case {
    std::string path;
    Error err;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"register",
       Wrap("registration is disabled: users already exist",
            Error(users::kErrRegistrationDisabled)),
       403, "registration_disabled",
       "Registration is disabled. Users already exist in the system."},
      {"register",
       WrapAs(users::kErrInvitationEmailMismatch, "invitation is for b@example.com",
              Error("mismatch")),
       400, "invitation_email_mismatch", "Email must match the invited address."},
      {"register", Wrap("x", Error(users::kErrInvalidInvitation)), 400, "invalid_invitation",
       "Invalid or already used invitation link."},
      {"register", Wrap("x", Error(users::kErrEmailAlreadyExists)), 409, "email_already_exists",
       "User with this email already exists"},
      {"register", Error("failed to create user: disk full"), 500, "internal_error",
       "Failed to register user"},
      {"register", Error(users::kErrWeakPassword), 400, "weak_password",
       "password must be at least 8 characters and contain a letter and a digit"},
      {"register", Error(users::kErrPasswordNotStorable), 400, "weak_password",
       "password must be at most 72 bytes long and contain no NUL character"},
      {"login", Error(users::kErrInvalidCredentials), 401, "invalid_credentials",
       "Invalid email or password"},
      {"login", Error("failed to find user: database is locked"), 500, "internal_error",
       "Failed to authenticate user"},
  };
  // A failed sign-in must stop before issuing, or a refresh token would be stored for a session
  // nobody holds.
  EXPECT_CALL(tokens, GenerateTokens(_, _)).Times(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Both methods get the error in each round, and the path of the case picks the one that is
    // called. The newest ON_CALL replaces that of the round before.
    ON_CALL(users, Register(_, _, _, _)).WillByDefault(Return(Fail(c.err)));
    ON_CALL(users, Login(_, _, _)).WillByDefault(Return(Fail(c.err)));
    Reply r = Post(c.path, R"({"email":"a@example.com","password":"password1"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, ErrorBody(c.code, c.message));
    EXPECT_TRUE(r.cookies.empty());
  }
}

TEST_F(AuthHandlerTest, IssuingFailuresSetNoCookies) {
  ON_CALL(users, Login(_, _, _)).WillByDefault(Return(Account(1, "a@example.com")));
  // The first login meets missing secrets and gets 503 with setup advice; the second meets a
  // storage error and gets a plain 500 whose text hides "disk full".
  EXPECT_CALL(tokens, GenerateTokens(_, _))
      .WillOnce(Return(Fail(Wrap("x", Error(users::kErrAuthSecretsNotConfigured)))))
      .WillOnce(Return(Failf("failed to persist refresh token: disk full")));
  Reply r = Post("login", R"({"email":"a@example.com","password":"password1"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json,
            ErrorBody("auth_not_configured",
                      "Complete initial setup or set JWT_SECRET and REFRESH_SECRET, then restart "
                      "the server."));
  EXPECT_TRUE(r.cookies.empty());
  r = Post("login", R"({"email":"a@example.com","password":"password1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, ErrorBody("token_generation_error", "Failed to generate tokens"));
  EXPECT_TRUE(r.cookies.empty());

  // StartSession writes nothing on failure either.
  EXPECT_CALL(tokens, GenerateTokens(_, _)).WillOnce(Return(Failf("boom")));
  // Called directly, without router or error layer, so the headers show just what StartSession
  // itself wrote.
  http::Request req;
  http::Response resp;
  EXPECT_FALSE(handler.StartSession(req, resp, Account(1, "a@example.com")));
  EXPECT_TRUE(resp.headers.Empty());
}

TEST_F(AuthHandlerTest, RefreshRotates) {
  const users::User bob = Account(5, "bob@example.com");
  // The cookie wins over the body.
  EXPECT_CALL(tokens, ValidateRefreshToken(_, "from-cookie")).WillOnce(Return(Row("j1", bob)));
  // True means this request took the token out of use, which entitles it to a new pair.
  EXPECT_CALL(tokens, ConsumeRefreshToken(_, "j1")).WillOnce(Return(true));
  EXPECT_CALL(tokens, GenerateTokens(_, Field(&users::User::ID, 5u))).WillOnce(Return(Pair("r")));
  // Two different tokens are sent. The expectation accepts "from-cookie" alone, so validating the
  // one in the body would fail the test.
  Reply r = Post("refresh", R"({"refresh_token":"from-body"})",
                 {{"Cookie", "refresh_token=from-cookie"}});
  EXPECT_EQ(r.status, 200);
  // Unlike sign-in, a refresh answers without the user.
  EXPECT_EQ(r.json, nlohmann::json({{"data", {{"expires_in", 3600}}}}));
  ASSERT_EQ(r.cookies.size(), 2u);
  EXPECT_TRUE(r.cookies[0].starts_with("access_token=access.r;"));
  EXPECT_TRUE(r.cookies[1].starts_with("refresh_token=refresh.r;"));

  // Without a cookie (or with an empty one) the body names the token.
  EXPECT_CALL(tokens, ValidateRefreshToken(_, "from-body")).WillOnce(Return(Row("j2", bob)));
  EXPECT_CALL(tokens, ConsumeRefreshToken(_, "j2")).WillOnce(Return(true));
  EXPECT_CALL(tokens, GenerateTokens(_, _)).WillOnce(Return(Pair("s")));
  // An empty cookie value must count as absent; otherwise it would hide the usable token in the
  // body.
  EXPECT_EQ(
      Post("refresh", R"({"refresh_token":"from-body"})", {{"Cookie", "refresh_token="}}).status,
      200);
}

TEST_F(AuthHandlerTest, RefreshWithoutAToken) {
  EXPECT_CALL(tokens, ValidateRefreshToken(_, _)).Times(0);
  // A body that cannot be parsed is treated like one without a token, so the caller gets "Refresh
  // token required" and not the general binding message. An empty string is no token either.
  for (const char* body :
       {"", "{}", "not json", R"({"refresh_token":42})", R"({"refresh_token":""})"}) {
    SCOPED_TRACE(body);
    Reply r = Post("refresh", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, ErrorBody("validation_error", "Refresh token required"));
  }
}

TEST_F(AuthHandlerTest, RejectedRefreshClearsTheCookies) {
  struct Case {
    std::string name;
    Result<users::RefreshToken> validated;
    int status;
    std::string code;
  };
  // The last case passes validation, yet its row carries a default User. It has to be refused
  // before the token is consumed, as the expectations below demand.
  const Case cases[] = {
      {"rotated or revoked", Fail(Error("refresh token not found")), 401,
       "invalid_or_revoked_refresh"},
      {"secrets missing", Fail(Wrap("x", Error(users::kErrAuthSecretsNotConfigured))), 503,
       "auth_not_configured"},
      // The row outlived its account.
      {"account deleted", Row("j9", users::User{}), 401, "invalid_or_revoked_refresh"},
  };
  EXPECT_CALL(tokens, ConsumeRefreshToken(_, _)).Times(0);
  EXPECT_CALL(tokens, GenerateTokens(_, _)).Times(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ON_CALL(tokens, ValidateRefreshToken(_, _)).WillByDefault(Return(c.validated));
    Reply r = Post("refresh", "", {{"Cookie", "refresh_token=old"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json["code"], c.code);
    // Missing secrets clear the cookies too, although the status is 503 as in a database failure,
    // where the cookies stay.
    EXPECT_EQ(r.cookies, kCleared);
  }
}

// The database failing at any step of a refresh is no verdict on the token: 503, and the
// browser keeps both cookies to try again.
TEST_F(AuthHandlerTest, UnreadableSessionsLeaveTheCookies) {
  const users::User bob = Account(5, "bob@example.com");
  const Error down = WrapAs(users::kErrSessionsUnavailable, "failed to find refresh token: db down",
                            Error("db down"));
  struct Case {
    const char* name;
    Result<users::RefreshToken> validated;
    Result<bool> consumed;
    Result<users::RefreshToken> recheck;
  };
  // One case for each step that can fail; values behind the failing step are fillers that are not
  // reached. The consuming case carries an untagged error and still gives 503, while the two
  // lookups carry kErrSessionsUnavailable.
  const Case cases[] = {
      {"checking the token", Fail(down), true, Row("j1", bob)},
      {"consuming the token", Row("j1", bob), Fail(Error("db down")), Row("j1", bob)},
      {"checking a token another tab consumed", Row("j1", bob), false, Fail(down)},
  };
  EXPECT_CALL(tokens, GenerateTokens(_, _)).Times(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ON_CALL(tokens, ValidateRefreshToken(_, _)).WillByDefault(Return(c.validated));
    ON_CALL(tokens, ConsumeRefreshToken(_, _)).WillByDefault(Return(c.consumed));
    ON_CALL(tokens, ValidateRefreshTokenAllowRevoked(_, _)).WillByDefault(Return(c.recheck));
    Reply r = Post("refresh", "", {{"Cookie", "refresh_token=tok"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json, ErrorBody("service_unavailable",
                                "Sessions cannot be checked right now; try again shortly"));
    EXPECT_EQ(r.retry_after, "5");
    // No Set-Cookie at all: a clearing cookie here would sign the user out because of a passing
    // outage.
    EXPECT_TRUE(r.cookies.empty());
  }
}

// A sign-in while the accounts cannot be read is no verdict on the password and no fault of the
// server's: the caller is asked to try again shortly, as every other request is then.
TEST_F(AuthHandlerTest, ASignInWhileTheAccountsCannotBeReadAsksForARetry) {
  // The kind kErrAccountsUnavailable is what makes this 503 with a retry hint; the same call
  // failing with an untagged error gives 500 in the failure table above.
  ON_CALL(users, Login(_, _, _))
      .WillByDefault(Return(Fail(WrapAs(users::kErrAccountsUnavailable,
                                        "failed to find user: connection refused",
                                        Error("connection refused")))));
  EXPECT_CALL(tokens, GenerateTokens(_, _)).Times(0);
  Reply r = Post("login", R"({"email":"a@example.com","password":"password1"})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json, ErrorBody("service_unavailable",
                              "Accounts cannot be read right now; try again shortly"));
  EXPECT_EQ(r.retry_after, "5");
  EXPECT_TRUE(r.cookies.empty());
}

TEST_F(AuthHandlerTest, TwoTabsRefreshingTogetherBothKeepASession) {
  const users::User bob = Account(5, "bob@example.com");
  users::RefreshToken revoked = Row("j1", bob);
  // Exactly the grace of 60 seconds, so the limit is inclusive: 60 still passes here, and the next
  // test refuses 61. The clock is not moved, which keeps the difference exact.
  revoked.RevokedAt = clock.Now() - 60s;
  // Validation succeeds for both requests, as it does when both tabs check the token before either
  // has consumed it. This lets two calls made one after the other stand for the race.
  ON_CALL(tokens, ValidateRefreshToken(_, "tok")).WillByDefault(Return(Row("j1", bob)));
  {
    // The sequence fixes the order across methods: the second pair may be issued only after
    // consuming has yielded false and the revoked row has been read.
    InSequence order;
    EXPECT_CALL(tokens, ConsumeRefreshToken(_, "j1")).WillOnce(Return(true));
    EXPECT_CALL(tokens, GenerateTokens(_, _)).WillOnce(Return(Pair("first")));
    // The second tab lost the race; the token was revoked a moment ago.
    EXPECT_CALL(tokens, ConsumeRefreshToken(_, "j1")).WillOnce(Return(false));
    EXPECT_CALL(tokens, ValidateRefreshTokenAllowRevoked(_, "tok")).WillOnce(Return(revoked));
    EXPECT_CALL(tokens, GenerateTokens(_, Field(&users::User::ID, 5u)))
        .WillOnce(Return(Pair("second")));
  }
  Reply first = Post("refresh", "", {{"Cookie", "refresh_token=tok"}});
  Reply second = Post("refresh", "", {{"Cookie", "refresh_token=tok"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  ASSERT_EQ(second.cookies.size(), 2u);
  // The loser gets a pair of its own, not a copy of the winner's.
  EXPECT_NE(first.cookies[0], second.cookies[0]);
  EXPECT_TRUE(second.cookies[0].starts_with("access_token=access.second;"));
}

TEST_F(AuthHandlerTest, ReplayAfterTheGraceIsRefused) {
  const users::User bob = Account(5, "bob@example.com");
  auto revoked_ago = [&](std::chrono::seconds ago) {
    users::RefreshToken row = Row("j1", bob);
    row.RevokedAt = clock.Now() - ago;
    return row;
  };
  struct Case {
    std::string name;
    Result<users::RefreshToken> recheck;
    Result<users::TokenPair> issued;
  };
  // Each case breaks one condition for the grace. In the first four a pair is ready to be issued,
  // so letting the replay through would show as 200. In the last the revocation is 1 second old
  // and acceptable, but issuing fails, and the answer is still 401 and not 500.
  const Case cases[] = {
      {"revoked 61 s ago", revoked_ago(61s), Pair("x")},
      {"recheck fails", Fail(Error("invalid refresh token hash")), Pair("x")},
      {"not revoked at all", Row("j1", bob), Pair("x")},
      {"account gone", Row("j1", users::User{}), Pair("x")},
      {"issuing fails", revoked_ago(1s), Fail(Error("boom"))},
  };
  ON_CALL(tokens, ValidateRefreshToken(_, _)).WillByDefault(Return(Row("j1", bob)));
  // False sends each request down the path of the loser, where the recheck decides.
  ON_CALL(tokens, ConsumeRefreshToken(_, _)).WillByDefault(Return(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ON_CALL(tokens, ValidateRefreshTokenAllowRevoked(_, _)).WillByDefault(Return(c.recheck));
    ON_CALL(tokens, GenerateTokens(_, _)).WillByDefault(Return(c.issued));
    Reply r = Post("refresh", "", {{"Cookie", "refresh_token=tok"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json, ErrorBody("token_already_used", "Refresh token already used"));
    EXPECT_EQ(r.cookies, kCleared);
  }
}

TEST_F(AuthHandlerTest, LogoutRevokesOnlyTheCallersTokens) {
  const users::User bob = Account(5, "bob@example.com");
  const users::User eve = Account(6, "eve@example.com");
  ON_CALL(tokens, ValidateRefreshToken(_, "bobs")).WillByDefault(Return(Row("jb", bob)));
  ON_CALL(tokens, ValidateRefreshToken(_, "eves")).WillByDefault(Return(Row("je", eve)));
  ON_CALL(tokens, ValidateRefreshToken(_, "junk")).WillByDefault(Return(Fail(Error("bad"))));

  // The answer is the same 204 with cleared cookies whether the token is the caller's, someone
  // else's or invalid, so it tells nothing about the token. Caller 5 is bob.
  auto logout = [&](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    Reply r = Post("logout", std::move(body), std::move(headers), 5);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.cookies, kCleared);
  };

  // Three of the five calls below name bob's token as the deciding one. The other two name eve's
  // and an invalid one, and must revoke nothing.
  EXPECT_CALL(tokens, RevokeRefreshToken(_, "jb")).Times(3);
  EXPECT_CALL(tokens, RevokeRefreshToken(_, "je")).Times(0);
  // A foreign or invalid token must not be taken for a missing one, which would sign the caller
  // out everywhere.
  EXPECT_CALL(tokens, RevokeAllUserTokens(_, _)).Times(0);
  logout(R"({"refresh_token":"bobs"})", {});
  logout("", {{"Cookie", "refresh_token=bobs"}});
  // The body wins over the cookie; a body that does not bind falls back to the cookie.
  logout(R"({"refresh_token":"bobs"})", {{"Cookie", "refresh_token=eves"}});
  logout(R"({"refresh_token":"eves"})", {});
  logout("junk", {{"Cookie", "refresh_token=junk"}});
  ::testing::Mock::VerifyAndClearExpectations(&tokens);

  // No token at all signs out everywhere; a failing revocation is not the caller's problem.
  EXPECT_CALL(tokens, RevokeAllUserTokens(_, 5u)).WillOnce(Return(Fail(Error("db down"))));
  // The object binds but holds no token, and there is no cookie, so logout falls through to
  // revoking all tokens of user 5. The failure it meets must not change the 204.
  logout("{}", {});
}

// Signing out ends the access token the caller came with, too, not only the refresh token.
TEST_F(AuthHandlerTest, LogoutRevokesTheAccessTokenItCameWith) {
  // An arbitrary fixed instant; the handler has to hand it on unchanged together with the token's
  // id.
  const users::TimePoint expires = users::TimePoint{} + std::chrono::seconds(1'800'000'000);
  EXPECT_CALL(tokens, RevokeAccessToken(_, "access-jti", expires)).WillOnce(Return(Ok()));
  Reply r = chain.Serve({.target = "/api/v1/auth/logout",
                         .user_id = 5,
                         .access_token = auth::middleware::AccessTokenRef{.JTI = "access-jti",
                                                                          .ExpiresAt = expires}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.cookies, kCleared);

  // A revocation the cluster did not take still signs out here.
  EXPECT_CALL(tokens, RevokeAccessToken(_, "again", _))
      .WillOnce(Return(Fail(Error("raft: no leader"))));
  r = chain.Serve(
      {.target = "/api/v1/auth/logout",
       .user_id = 5,
       .access_token = auth::middleware::AccessTokenRef{.JTI = "again", .ExpiresAt = expires}});
  // A failed revocation must not turn sign-out into an error, so the status stays 204.
  EXPECT_EQ(r.status, 204);
}

TEST_F(AuthHandlerTest, LogoutNeedsAnAuthenticatedCaller) {
  EXPECT_CALL(tokens, RevokeAllUserTokens(_, _)).Times(0);
  // The refresh cookie alone does not identify a caller. The request is refused before anything is
  // revoked, and the cookies are left as they were.
  Reply r = Post("logout", "", {{"Cookie", "refresh_token=bobs"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json, ErrorBody("unauthorized", "Authentication required"));
  EXPECT_TRUE(r.cookies.empty());
}

}  // namespace
}  // namespace keldra::auth::handlers
