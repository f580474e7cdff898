// Runs the built executable as a user would and checks what it prints and how it ends.
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;

class CliTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.working_dir = dir_.Path();
    options.timeout = std::chrono::seconds(30);
    return testing::RunProcess(testing::KeldraBinary(), options);
  }

  testing::TempDir dir_;
};

TEST_F(CliTest, HelpPrintsTheHelpTextAndExitsZero) {
  ProcessResult r = Run({"-help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Corvane API Server")) << r.out;
  EXPECT_NE(r.out.find("Environment Variables:"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(Run({"--help"}).status, 0);
}

TEST_F(CliTest, UndefinedHPrintsUsageAndExitsZero) {
  ProcessResult r = Run({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("-help"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Show help message with environment variables description"),
            std::string::npos);
}

TEST_F(CliTest, UnknownFlagExitsTwo) {
  ProcessResult r = Run({"-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -nope"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage of"), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(CliTest, FlagAfterAWordIsNotParsed) {
  for (auto args : {std::vector<std::string>{"foo", "-help"}, {"Service", "-nope"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Corvane API Server"), std::string::npos);
    EXPECT_NE(r.err.find("Configuration loaded"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, BadDatabaseTypeFailsConfiguration) {
  ProcessResult r = Run({}, {{"DB_TYPE", "bogus"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failed to load configuration: failed to load database configuration: unsupported "
            "database type: bogus (supported: sqlite, postgres)\n");
}

TEST_F(CliTest, ServerLogsMaskedDSNWithPrefix) {
  dir_.WriteFile(".env", "DB_TYPE=postgres\nDB_DSN=postgres://k:hunter2@db/k\n");
  ProcessResult r = Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("corvane "), std::string::npos);
  EXPECT_NE(r.err.find("db_dsn=postgres://k:***@db/k"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "the password must never be logged";
}

TEST_F(CliTest, BrokenEnvFileIsNamedAndIgnored) {
  dir_.WriteFile(".env", "DB_TYPE=bogus\noops\n");
  ProcessResult r = Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Ignoring env file: .env:2: expected '=' after oops"), std::string::npos)
      << r.err;
}

TEST_F(CliTest, UnbuiltModesSayTheyAreUnavailable) {
  for (const char* mode : {"service", "controller", "join", "wait", "update", "gen-compose",
                           "appjob", "db-slim", "reset-password"}) {
    ProcessResult r = Run({mode, "-help"});
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_EQ(r.err,
              std::string("keldra ") + mode + ": this command is not available in this build\n");
  }
}

}  // namespace
}  // namespace keldra
