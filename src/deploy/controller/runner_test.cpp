/*
 * Checks the line helpers, the bounded buffer and env-file rewriting on small inputs, and the
 * command side by running real processes. The ExecRunner tests put a fake docker program in
 * docker's place: a test sets rules for what it prints, how long it sleeps or how it exits, runs a
 * command, and checks the result or the recorded calls. Killing a process group is tested with a
 * real shell instead, because that needs a grandchild process.
 */
#include "deploy/controller/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/fake_docker_cli.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::deploy::controller {
namespace {

using testing::FakeDockerCLI;
using testing::ReadFile;
using testing::TempDir;
using Json = nlohmann::json;

TEST(LinesTest, TailAndFirstLine) {
  const std::string four = "a\n\n  b  \nc";
  EXPECT_EQ(tailLines(four, 2), "b | c");
  EXPECT_EQ(tailLines(four, 5), "a | b | c");
  EXPECT_EQ(tailLines("", 3), "");
  EXPECT_EQ(firstLine("\n   \n  first one \nsecond"), "first one");
  EXPECT_EQ(firstLine(" \n\t\n"), "");
  EXPECT_EQ(tailNonEmpty("x\n\ny\nz\n", 2), (std::vector<std::string>{"y", "z"}));
}

// The first write leaves room for 2 bytes, so "defg" adds "de" and "h" adds nothing, yet the
// returned counts stay 3, 4 and 1.
TEST(LimitedBufferTest, KeepsItsMaximumAndReportsEveryByte) {
  LimitedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.Write("h"), 1u);
  EXPECT_EQ(b.String(), "abcde");
}

TEST(UpsertEnvKeyTest, ReplacesTheFirstLineOfTheKeyAndKeepsTheRest) {
  TempDir dir;
  const std::string env = dir.Join(".env");
  // The file does not exist yet, so this covers creating it with the key as its single line.
  ASSERT_TRUE(upsertEnvKey(env, "KELDRA_PORT", "9090"));
  EXPECT_EQ(ReadFile(env), "KELDRA_PORT=9090\n");

  struct Case {
    std::string before, after;
  };
  // In order: an indented first match is replaced while a later duplicate stays; trailing blank
  // lines are dropped before appending; a commented-out key is not a match; a longer key is not a
  // match, and its missing final newline is supplied.
  const Case cases[] = {
      {"A=1\n  KELDRA_PORT=1\nKELDRA_PORT=2\n", "A=1\nKELDRA_PORT=9090\nKELDRA_PORT=2\n"},
      {"A=1\n\n\n\n", "A=1\nKELDRA_PORT=9090\n"},
      {"# KELDRA_PORT=1\n", "# KELDRA_PORT=1\nKELDRA_PORT=9090\n"},
      {"KELDRA_PORTS=1", "KELDRA_PORTS=1\nKELDRA_PORT=9090\n"},
  };
  for (const auto& c : cases) {
    dir.WriteFile(".env", c.before);
    ASSERT_TRUE(upsertEnvKey(env, "KELDRA_PORT", "9090"));
    EXPECT_EQ(ReadFile(env), c.after) << c.before;
  }
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UpsertEnvKeyTest, RefusesValuesThatWouldAddLines) {
  TempDir dir;
  const std::string env = dir.WriteFile(".env", "A=1\n");
  // The NUL case needs the explicit length 3, since a string built from the bare literal would
  // stop at "x" and be accepted.
  for (std::string bad : {std::string("x\ny=1"), std::string("x\r"), std::string("x\0y", 3)}) {
    EXPECT_FALSE(upsertEnvKey(env, "KELDRA_IMAGE", bad));
  }
  EXPECT_EQ(ReadFile(env), "A=1\n");
}

class ExecRunnerTest : public ::testing::Test {
 protected:
  // One limit serves both compose and docker, so a test can shorten them together; by default
  // docker gets the compose limit here too.
  ExecRunner Runner(std::chrono::nanoseconds limit = kComposeLimit) {
    return ExecRunner({.stack_dir = stack_.Path(),
                       .project = "keldra",
                       .program = docker_.Program(),
                       .compose_limit = limit,
                       .docker_limit = limit});
  }
  TempDir stack_;
  FakeDockerCLI docker_{KELDRA_FAKE_DOCKER_CLI};
};

// The controller's own image and memory limit stay out of the variables compose fills the
// stack file with: the server would move to the image, or run under the controller's limit.
TEST_F(ExecRunnerTest, ComposeRunsForTheProjectWithoutTheControllersOwnSettings) {
  testing::ScopedEnv env;
  env.Set("KELDRA_IMAGE", "ghcr.io/x/y:1");
  env.Set("KELDRA_MEMORY_LIMIT", "128MiB");
  // Both streams share one buffer, and trimming removes the outer blanks but keeps the line break
  // between "out" and "err".
  docker_.SetRules(Json::array({{{"args", {"ps"}}, {"stdout", "  out\n"}, {"stderr", "err\n"}}}));
  auto r = Runner().compose({"ps"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.output, "out\nerr");
  auto calls = docker_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"],
            Json({"compose", "-p", "keldra", "--project-directory", stack_.Path(), "ps"}));
  EXPECT_EQ(calls[0]["cwd"], stack_.Path());
  EXPECT_FALSE(calls[0].contains("keldra_image"));
  EXPECT_FALSE(calls[0].contains("keldra_memory_limit"));
  // The docker operation keeps the environment as it is.
  (void)Runner().docker({"info"});
  // Index 1 is the docker call, recorded after the compose call at index 0.
  EXPECT_EQ(docker_.Calls().at(1)["keldra_image"], "ghcr.io/x/y:1");
  EXPECT_EQ(docker_.Calls().at(1)["keldra_memory_limit"], "128MiB");
}

TEST_F(ExecRunnerTest, OutputIsBoundedAndErrorsNameStandardError) {
  // The first rule writes 10,485,760 bytes, of which 1,048,577 are kept; the rest must still be
  // drained for the command to finish with success. The other two separate a failure with standard
  // error, whose blank first line is skipped, from one without.
  docker_.SetRules(Json::array(
      {{{"args", {"big"}}, {"stdout_bytes", 10 * 1024 * 1024}},
       {{"args", {"fail"}}, {"stdout", "partial"}, {"stderr", "\nfirst\nsecond\n"}, {"exit", 1}},
       {{"args", {"quiet"}}, {"stdout", "partial"}, {"exit", 3}}}));
  auto runner = Runner();
  auto big = runner.output(Context::Background(), {"big"});
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.output.size(), kOutputLimit);
  auto fail = runner.output(Context::Background(), {"fail"});
  ASSERT_FALSE(fail.err);
  EXPECT_EQ(fail.err.error().Message(), "first: exit status 1");
  EXPECT_EQ(fail.output, "partial");
  auto quiet = runner.output(Context::Background(), {"quiet"});
  ASSERT_FALSE(quiet.err);
  EXPECT_EQ(quiet.err.error().Message(), "exit status 3");
  // The merged output of the other operations is bounded too.
  EXPECT_EQ(runner.docker({"big"}).output.size(), kOutputLimit);
}

TEST_F(ExecRunnerTest, AHangingCommandIsKilledAtItsLimitWithItsChildren) {
  TempDir scratch;
  // The shell writes the pid of its background sleep here, then stays in wait until the limit ends
  // it.
  const std::string pid_file = scratch.Join("child.pid");
  // The command leaves a child of its own behind, still holding the output pipe.
  auto r = RunCommand({.argv = {"sh", "-c", "sleep 600 & echo $! > " + pid_file + "; wait"},
                       .limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.killed);
  EXPECT_NE(r.status.error().Message().find("signal: killed"), std::string::npos);
  const int child = std::stoi(ReadFile(pid_file));
  // Signal 0 delivers nothing and just tests whether the pid exists. The check is repeated because
  // the orphaned child is reaped by another process, at some moment after RunCommand returns.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(child, 0) != 0; }));

  // The same through ExecRunner: a ten-minute sleep against a limit of 300 ms must come back as an
  // error.
  docker_.SetRules(Json::array({{{"args", {"up"}}, {"sleep_ms", 600000}}}));
  auto hung = Runner(std::chrono::milliseconds(300)).compose({"up"});
  EXPECT_FALSE(hung.err);
}

TEST_F(ExecRunnerTest, AMissingProgramIsAStartFailure) {
  // The slash in the program name keeps PATH out of it, so the start fails whatever is installed
  // on the machine.
  ExecRunner runner({.stack_dir = stack_.Path(), .project = "p", .program = "/nonexistent/docker"});
  auto r = runner.docker({"ps"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "");
  EXPECT_NE(r.err.error().Message().find("exec: \"/nonexistent/docker\""), std::string::npos);
}

}  // namespace
}  // namespace keldra::deploy::controller
