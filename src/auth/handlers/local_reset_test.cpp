/*
 * Checks the local password reset from the HTTP route down to the secret file. The fixture mounts
 * a real AuthHandler on the test router with mocked user and token services, so a case sends a
 * request and compares the status and JSON answer, while the mocks show whether a password would
 * have been changed. Separate tests call the address check and the secret file functions directly,
 * without the fixture.
 */
#include "auth/handlers/local_reset.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/handlers/auth_handler.h"
#include "auth/handlers/handler_test_chain.h"
#include "testing/auth_mocks.h"
#include "testing/temp_dir.h"

namespace keldra::auth::handlers {
namespace {

using ::testing::_;
using testing::Call;
using testing::Chain;
using testing::ErrorBody;
using ::testing::NiceMock;
using testing::Reply;
using ::testing::Return;

// Both the handler and the default request headers use this value, so a case passes the secret
// check unless it changes one of them.
const std::string kSecret = "3f13c32dbe20f338694ed41b4ba88f6e9fe4aa594f1bb00b0b1d0b5097fa3217";

// Members are initialised in declaration order, so the mocks exist before the handler that is
// constructed from them. The route's lambda captures this and reaches the handler only when a
// request is served. The ON_CALL defaults describe a successful reset of user 4; a test overrides
// just the step it wants to fail.
class LocalResetTest : public ::testing::Test {
 protected:
  explicit LocalResetTest(std::string secret = kSecret)
      : handler(users, tokens, false, log::Logger(Quiet()), std::move(secret)) {
    chain.router.POST("/api/v1/auth/local-reset", [this](http::Request& req, http::Response& resp) {
      handler.LocalReset(req, resp);
    });
    users::User u;
    u.ID = 4;
    u.Email = "ann@example.com";
    ON_CALL(users, GetByEmail(_, _)).WillByDefault(Return(std::optional<users::User>(u)));
    ON_CALL(users, ResetPassword(_, _, _)).WillByDefault(Return(Ok()));
  }

  static log::Options Quiet() {
    log::Options o;
    o.to_stderr = false;
    return o;
  }

  // A request as the reset-password command sends it, adjusted by the case.
  Reply Reset(std::string remote_ip,
              std::vector<std::pair<std::string, std::string>> headers = {{"X-Keldra-Local", "1"},
                                                                          {"X-Keldra-Local-Secret",
                                                                           kSecret}},
              std::string body = R"({"email":" Ann@Example.com ","new_password":"n3w-pass"})") {
    // The method is left at Call's default, POST, which is the one the route is registered for.
    return chain.Serve(Call{.target = "/api/v1/auth/local-reset",
                            .body = std::move(body),
                            .headers = std::move(headers),
                            .remote_ip = std::move(remote_ip)});
  }

  NiceMock<keldra::testing::MockUserService> users;
  NiceMock<keldra::testing::MockTokenService> tokens;
  Chain chain;
  AuthHandler handler;
};

// Every refusal is compared with this same body, so the answer does not tell the caller which
// check failed.
const nlohmann::json kForbidden =
    ErrorBody("forbidden", "local reset is only accepted from the machine itself");

// Starts from a request that would be accepted and spoils one thing per case: the peer address,
// the marker, the secret or an added proxy header.
TEST_F(LocalResetTest, RefusedUnlessFromThisMachineWithHeaderAndSecret) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string remote;
    Headers headers;
  };
  const Headers good = {{"X-Keldra-Local", "1"}, {"X-Keldra-Local-Secret", kSecret}};
  auto plus = [&](std::string name, std::string value) {
    Headers h = good;
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  // The X-Real-IP row sends the name in lower case and a loopback value: header names match
  // regardless of case, and the mere presence of the header refuses the request, whatever address
  // it holds.
  const Case cases[] = {
      {"another host", "192.0.2.10", good},
      {"another host on v6", "2001:db8::1", good},
      {"not an address", "localhost", good},
      {"no marker header", "127.0.0.1", {{"X-Keldra-Local-Secret", kSecret}}},
      {"marker true",
       "127.0.0.1",
       {{"X-Keldra-Local", "true"}, {"X-Keldra-Local-Secret", kSecret}}},
      {"no secret", "127.0.0.1", {{"X-Keldra-Local", "1"}}},
      {"wrong secret", "127.0.0.1", {{"X-Keldra-Local", "1"}, {"X-Keldra-Local-Secret", "guess"}}},
      {"secret twice", "127.0.0.1", plus("X-Keldra-Local-Secret", kSecret)},
      // A reverse proxy on this machine relays someone from outside.
      {"X-Forwarded-For", "127.0.0.1", plus("X-Forwarded-For", "198.51.100.7")},
      {"X-Forwarded-Host", "127.0.0.1", plus("X-Forwarded-Host", "keldra.example.com")},
      {"X-Forwarded-Proto", "127.0.0.1", plus("X-Forwarded-Proto", "https")},
      {"Forwarded", "::1", plus("Forwarded", "for=198.51.100.7")},
      {"X-Real-IP", "127.0.0.1", plus("x-real-ip", "127.0.0.1")},
  };
  // Set before the first request, so that a reset in any of the cases fails the test even if the
  // answer looks right.
  EXPECT_CALL(users, ResetPassword(_, _, _)).Times(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reset(c.remote, c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json, kForbidden);
  }

  // The forwarded client address counts for nothing, even when it claims to be local.
  http::Request req;
  // Calls the check directly because Call can set the connection's peer but not client_ip.
  req.remote_ip = "192.0.2.10";
  req.client_ip = "127.0.0.1";
  for (const auto& [k, v] : good) req.headers.Add(k, v);
  EXPECT_FALSE(IsLocalResetCaller(req, kSecret));
}

TEST_F(LocalResetTest, ResetsThroughTheUserService) {
  for (const char* remote : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(remote);
    // With no action given, the call falls back to the fixture's ON_CALL and finds user 4. Each
    // pass adds expectations for exactly one call, and gmock tries the newest first, so each
    // request is matched by its own pass.
    EXPECT_CALL(users, GetByEmail(_, " Ann@Example.com "));
    EXPECT_CALL(users, ResetPassword(_, 4u, "n3w-pass")).WillOnce(Return(Ok()));
    Reply r = Reset(remote);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, nlohmann::json({{"status", "ok"}, {"email", "ann@example.com"}}));
  }
}

TEST_F(LocalResetTest, Failures) {
  // A missing member, a member of the wrong type and a body that is not JSON all end in the same
  // 400 answer.
  for (const char* body : {R"({"email":"a@example.com"})", R"({"new_password":"x"})",
                           R"({"email":1,"new_password":"x"})", "garbage"}) {
    SCOPED_TRACE(body);
    Reply r =
        Reset("127.0.0.1", {{"X-Keldra-Local", "1"}, {"X-Keldra-Local-Secret", kSecret}}, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, ErrorBody("validation_error", "email and new_password are required"));
  }

  const nlohmann::json not_found = ErrorBody("not_found", "no user with that e-mail");
  // The actions are used up in order: the first request finds no user, the second gets a lookup
  // error, and later ones find user 4. The first two must give the same not_found answer; the
  // third gets as far as ResetPassword.
  EXPECT_CALL(users, GetByEmail(_, _))
      .WillOnce(Return(std::optional<users::User>()))
      .WillOnce(Return(Fail(Error("db down"))))
      .WillRepeatedly(Return(std::optional<users::User>(users::User{.ID = 4, .Email = "a@b.c"})));
  EXPECT_EQ(Reset("127.0.0.1").json, not_found);
  EXPECT_EQ(Reset("127.0.0.1").json, not_found);

  EXPECT_CALL(users, ResetPassword(_, _, _)).WillOnce(Return(Fail(users::kErrWeakPassword)));
  Reply r = Reset("127.0.0.1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json,
            ErrorBody("reset_failed",
                      "password must be at least 8 characters and contain a letter and a digit"));
}

// Runs the fixture with a handler that holds no secret to compare against.
class NoSecretTest : public LocalResetTest {
 protected:
  NoSecretTest() : LocalResetTest("") {}
};

TEST_F(NoSecretTest, WithoutASecretNothingIsAccepted) {
  EXPECT_EQ(Reset("127.0.0.1", {{"X-Keldra-Local", "1"}, {"X-Keldra-Local-Secret", ""}}).json,
            kForbidden);
  EXPECT_EQ(Reset("127.0.0.1", {{"X-Keldra-Local", "1"}}).json, kForbidden);
}

TEST(IsLoopbackTest, Addresses) {
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.1:8080", true},
      {"::1", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"0.0.0.0", false},
      {"::", false},
      {"localhost", false},
      {"", false},
      {"127.0.0.1.nip.io", false},
      {"[127.0.0.1]x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopback(c.address), c.want) << c.address;
}

// The mode of the leftover temporary file must not carry over to the secret: the finished file has
// to be 0600 and the temporary one gone.
TEST(LocalResetSecretTest, WrittenOwnerOnlyAndFreshEachStart) {
  keldra::testing::TempDir dir;
  const std::string data = dir.Join("data/nested");
  // A leftover temporary file from a crash, readable by everyone.
  std::filesystem::create_directories(data);
  dir.WriteFile("data/nested/local-reset.token.tmp", "stale");
  ::chmod((data + "/local-reset.token.tmp").c_str(), 0644);

  auto first = WriteLocalResetSecret(data);
  ASSERT_TRUE(first) << first.error().Message();
  // 32 random bytes written as two hex digits each.
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/local-reset.token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(data + "/local-reset.token.tmp"));
  EXPECT_EQ(ReadLocalResetSecret(data), *first);

  // A second start replaces the first secret, so a value read earlier no longer matches the file.
  auto second = WriteLocalResetSecret(data);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(ReadLocalResetSecret(data), *second);

  // A missing file and one holding only a newline are both errors, not an empty secret.
  EXPECT_FALSE(ReadLocalResetSecret(dir.Join("elsewhere")));
  dir.WriteFile("blank/local-reset.token", "\n");
  EXPECT_FALSE(ReadLocalResetSecret(dir.Join("blank")));
}

}  // namespace
}  // namespace keldra::auth::handlers
