/*
 * Runs the password reset command in-process against an HTTP server on loopback whose one route
 * calls the real local-reset handler over mocked user and token services. A test sets the
 * fixture's inputs (`new_password`, `typed`, `local`), calls Run, then compares the exit status,
 * the two captured streams and the counters of prompts, settings reads and requests. Command and
 * handler share nothing but HTTP and the secret stored in the data directory, so a test can break
 * one side on its own. The last two tests need no server: they check how the port is taken from an
 * address and how a password is read from a terminal.
 */
#include "auth/handlers/reset_password_cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "auth/handlers/auth_handler.h"
#include "auth/handlers/local_reset.h"
#include "lib/http/router.h"
#include "testing/auth_mocks.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::auth::handlers {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

const std::string kUsage = "usage: keldra reset-password <email> [new-password]\n";
const std::string kDone =
    "password for ann@example.com has been reset (replicated through the cluster)\n";

// The command against a server on loopback that answers local resets with the real handler.
class ResetPasswordCLITest : public ::testing::Test {
 protected:
  // The handler keeps the secret written under "data", and `local.data_dir` names the same
  // directory, which is how the command comes to present a matching one. `server_` is the last
  // member, so it is built after the handler and router its callback uses and is destroyed before
  // them.
  ResetPasswordCLITest()
      : secret_(*WriteLocalResetSecret(dir.Join("data"))),
        handler_(users, tokens_, false, log::Logger(Quiet()), secret_),
        server_([this](http::Request& req, http::Response& resp) {
          content_type = std::string(req.headers.Get("Content-Type"));
          ++requests;
          router_.Serve(req, resp);
        }) {
    router_.POST("/api/v1/auth/local-reset", [this](http::Request& req, http::Response& resp) {
      handler_.LocalReset(req, resp);
    });
    // The id 4 appears nowhere on the command line, so seeing it in ResetPassword proves that the
    // server looked the address up.
    users::User ann;
    ann.ID = 4;
    ann.Email = "ann@example.com";
    ON_CALL(users, GetByEmail(_, "ann@example.com"))
        .WillByDefault(Return(std::optional<users::User>(ann)));
    ON_CALL(users, ResetPassword(_, _, _)).WillByDefault(Return(Ok()));

    local.addr = ":" + std::to_string(server_.Port());
    local.data_dir = dir.Join("data");
    // The secret must never travel through a proxy; this one would swallow the request.
    env.Set("http_proxy", "http://127.0.0.1:9").Set("HTTP_PROXY", "http://127.0.0.1:9");
  }

  static log::Options Quiet() {
    log::Options o;
    o.to_stderr = false;
    return o;
  }

  // Both streams are emptied first, so a test sees the output of its latest run alone; the
  // counters are not reset and add up over the runs of a test.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    ResetPasswordIO io{.out = out,
                       .err = err,
                       .read_password = [this]() -> Result<std::string> {
                         ++prompts;
                         return typed;
                       },
                       .settings = {.new_password = new_password, .local_server = [this] {
                                      ++locates;
                                      return local;
                                    }}};
    return RunResetPasswordCLI(args, io);
  }

  keldra::testing::TempDir dir;
  keldra::testing::ScopedEnv env;
  LocalServer local;         // where the settings say the server is
  std::string new_password;  // KELDRA_NEW_PASSWORD
  int locates = 0;           // times the server's settings were read
  NiceMock<keldra::testing::MockUserService> users;
  std::ostringstream out, err;
  // Fails unless a test sets it, so a run that falls through to the prompt unexpectedly ends with
  // status 2 instead of passing.
  Result<std::string> typed = Failf("EOF");
  int prompts = 0;
  // Atomic so that the server's callback may count on a thread other than the test's.
  std::atomic<int> requests{0};
  std::string content_type;

 private:
  std::string secret_;
  NiceMock<keldra::testing::MockTokenService> tokens_;
  AuthHandler handler_;
  http::Router router_;
  keldra::testing::LoopbackServer server_;
};

// An address made of blanks counts as missing: both runs end with status 2 before a request is
// sent.
TEST_F(ResetPasswordCLITest, Usage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"  "}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err.str(), kUsage);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(requests, 0);
}

TEST_F(ResetPasswordCLITest, PasswordFromArgumentEnvironmentOrTerminal) {
  // The e-mail is trimmed, the password taken as it is.
  EXPECT_CALL(users, ResetPassword(_, 4u, " from arg 1 ")).WillOnce(Return(Ok()));
  EXPECT_EQ(Run({" ann@example.com ", " from arg 1 "}), 0);
  EXPECT_EQ(out.str(), kDone);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(content_type, "application/json");

  // `typed` still holds its failure here, so success shows that the environment's password was
  // taken without asking the terminal.
  new_password = "fromenv1";
  EXPECT_CALL(users, ResetPassword(_, 4u, "fromenv1")).WillOnce(Return(Ok()));
  EXPECT_EQ(Run({"ann@example.com"}), 0);

  // An empty environment value counts as not given and leads on to the prompt.
  new_password = "";
  typed = std::string("typed123");
  EXPECT_CALL(users, ResetPassword(_, 4u, "typed123")).WillOnce(Return(Ok()));
  EXPECT_EQ(Run({"ann@example.com"}), 0);
  // The fake reader prints nothing, so the newline after the prompt is the command's own.
  EXPECT_EQ(err.str(), "New password for ann@example.com: \n");
  EXPECT_EQ(out.str(), kDone);
  // One prompt over three runs: the argument and the environment each made it needless.
  EXPECT_EQ(prompts, 1);
}

// Without a terminal (a script, a service) the command says how else to give the password.
TEST_F(ResetPasswordCLITest, UnreadablePassword) {
  struct Case {
    Error read;
    std::string said;
  } cases[] = {
      {Error("EOF"), "could not read password: EOF\n"},
      {Error(kErrNoTerminal),
       "could not read password: standard input is not a terminal; give the new password as the "
       "second argument or in KELDRA_NEW_PASSWORD\n"},
  };
  for (const Case& c : cases) {
    typed = Fail(c.read);
    EXPECT_EQ(Run({"ann@example.com"}), 2);
    EXPECT_EQ(err.str(), "New password for ann@example.com: \n" + c.said);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(locates, 0) << "the env file is read only once the password is known";
}

TEST_F(ResetPasswordCLITest, RefusedByTheServer) {
  // WillOnce allows a single call, so the second run below, with its stale secret, would fail the
  // test if it got as far as ResetPassword.
  EXPECT_CALL(users, ResetPassword(_, _, _)).WillOnce(Return(Fail(users::kErrWeakPassword)));
  EXPECT_EQ(Run({"ann@example.com", "short"}), 1);
  EXPECT_EQ(err.str(),
            "reset failed (400 Bad Request): password must be at least 8 characters and contain a "
            "letter and a digit\n");
  EXPECT_EQ(out.str(), "");

  // A secret from an earlier start of the server is worthless.
  dir.WriteFile("data/local-reset.token", "0123456789abcdef\n");
  // The command reads the token file again on this run while the handler still holds the secret
  // from its construction; they differ, hence the 403.
  EXPECT_EQ(Run({"ann@example.com", "password1"}), 1);
  EXPECT_EQ(err.str(),
            "reset failed (403 Forbidden): local reset is only accepted from the machine itself\n");
}

TEST_F(ResetPasswordCLITest, ServerNotReachable) {
  const std::string port = std::to_string(keldra::testing::FreePort());
  // The blanks around the address must be gone from the message, which names the bare host and
  // port.
  local.addr = " 127.0.0.1:" + port + " ";
  EXPECT_EQ(Run({"ann@example.com", "password1"}), 1);
  const std::string text = err.str();
  // The text between the parentheses is the connection error, so just the fixed start and end are
  // compared.
  EXPECT_TRUE(text.starts_with("keldra is not reachable on 127.0.0.1:" + port + " (")) << text;
  EXPECT_TRUE(text.ends_with(") \u2014 it must be running; set ADDR if it listens elsewhere\n"))
      << text;
}

TEST_F(ResetPasswordCLITest, NoSecretNoRequest) {
  // No secret was written to this directory, and the command must give up before it contacts the
  // server.
  local.data_dir = dir.Join("empty");
  EXPECT_EQ(Run({"ann@example.com", "password1"}), 1);
  EXPECT_TRUE(err.str().starts_with("could not read the local reset secret (")) << err.str();
  EXPECT_EQ(requests, 0);
}

TEST(LocalResetPortTest, FromADDR) {
  struct Case {
    const char* addr;
    const char* port;
  };
  // A port counts when it follows the single colon of a host or the bracket of an IPv6 address;
  // otherwise 8080 is expected. So "9000" (no colon), "[::1]" (colons inside the brackets),
  // "a:b:9000" (two bare colons) and ":" (nothing after it) all give 8080.
  const Case cases[] = {
      {":9000", "9000"},
      {"9000", "8080"},
      {"0.0.0.0:9000", "9000"},
      {"[::1]:9000", "9000"},
      {"[::1]", "8080"},
      {":", "8080"},
      {"", "8080"},
      {"a:b:9000", "8080"},
      {"[::1]:", "8080"},
      {"keldra.lan:443", "443"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalResetPort(c.addr), c.port) << c.addr;
}

TEST(ReadPasswordNoEchoTest, TerminalOnlyAndEchoRestored) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  (void)!::write(pipe_fds[1], "secret1\n", 8);
  // A whole line is already waiting in the pipe, so the refusal is about the kind of descriptor,
  // not about missing input.
  auto piped = ReadPasswordNoEcho(pipe_fds[0]);
  ASSERT_FALSE(piped);
  EXPECT_TRUE(piped.error().Is(kErrNoTerminal)) << piped.error().Message();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // Echo has to be on beforehand, or finding it on afterwards would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);

  (void)!::write(master, "s3cret pass\r\n", 13);
  // The line was written before the read begins: a reader that flushed pending input while
  // switching echo off would lose it and block here. Of the 13 bytes, the 11 of the password must
  // come back, inner blank included, without the line ending.
  auto got = ReadPasswordNoEcho(slave);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "s3cret pass");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace keldra::auth::handlers
