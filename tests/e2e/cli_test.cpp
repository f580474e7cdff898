// Runs the built executable as a user would and checks what it prints and how it ends.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "testing/ports.h"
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
    // Inside a container the default database would go to /app/data; keep it in the test's dir.
    options.env = {{"KELDRA_DATA_DIR", dir_.Path()}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.working_dir = dir_.Path();
    options.timeout = std::chrono::seconds(30);
    return testing::RunProcess(testing::KeldraBinary(), options);
  }

  // For runs that reach the server: it keeps serving until told to stop, so start it on a free
  // loopback port, wait until it starts serving, and stop it as a service manager would.
  ProcessResult RunServer(std::vector<std::string> args,
                          std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = {{"KELDRA_DATA_DIR", dir_.Path()},
                   {"ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.working_dir = dir_.Path();
    testing::Process server(testing::KeldraBinary(), options);
    EXPECT_TRUE(server.WaitForOutput("Starting server", std::chrono::seconds(30)))
        << server.ErrSoFar();
    return server.Stop();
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
    ProcessResult r = RunServer(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Corvane API Server"), std::string::npos);
    EXPECT_NE(r.err.find("DI container initialized"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, BadDatabaseTypeFailsConfiguration) {
  ProcessResult r = Run({}, {{"DB_TYPE", "bogus"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failed to load configuration: failed to load database configuration: unsupported "
            "database type: bogus (supported: sqlite, postgres)\n");
}

// A duration that cannot be read is said at start, with the default that runs instead.
TEST_F(CliTest, UnreadableIntervalIsAWarningNamingTheDefault) {
  ProcessResult r = RunServer({}, {{"KELDRA_TLS", "off"}, {"METRICS_INTERVAL", "-5"}});
  EXPECT_NE(r.err.find("WARN Setting cannot be read; using its default variable=METRICS_INTERVAL "
                       "value=-5 default=10s"),
            std::string::npos)
      << r.err;
}

// Weak token secrets stop the start before anything is opened, naming the variable, whether
// they come from the environment or the .env file; the secret itself is never printed.
TEST_F(CliTest, WeakTokenSecretsStopTheStart) {
  const std::string strong_a = "cli-access-secret-0123456789abcdef-xyz",
                    strong_b = "cli-refresh-secret-0123456789abcdef-xyz";
  struct Case {
    std::map<std::string, std::string> env;
    std::string env_file;
    std::string err;
  } cases[] = {
      {{{"JWT_SECRET", "short-secret"}, {"REFRESH_SECRET", strong_b}},
       "",
       "Refusing to start: JWT_SECRET is 12 bytes long; it must be at least 32 (a random one: "
       "openssl rand -hex 32)\n"},
      {{{"JWT_SECRET", std::string(32, 'a')}, {"REFRESH_SECRET", strong_b}},
       "",
       "Refusing to start: JWT_SECRET has only 1 different characters; it needs at least 8 (a "
       "random one: openssl rand -hex 32)\n"},
      {{},
       "JWT_SECRET=" + strong_a + "\nREFRESH_SECRET=" + std::string(16, 'a') +
           std::string(16, 'b') + "\n",
       "Refusing to start: REFRESH_SECRET has only 2 different characters; it needs at least 8 (a "
       "random one: openssl rand -hex 32)\n"},
      {{{"JWT_SECRET", strong_a}, {"REFRESH_SECRET", strong_a}},
       "",
       "Refusing to start: JWT_SECRET and REFRESH_SECRET are the same; each needs a secret of its "
       "own\n"},
      {{},
       "JWT_SECRET=" + strong_a + "\nREFRESH_SECRET=zqxv-renewal-sign-phrase-placeholder-7730651\n",
       "Refusing to start: REFRESH_SECRET is the example from the help text; set a random secret "
       "of its own\n"},
  };
  for (const Case& c : cases) {
    dir_.WriteFile(".env", c.env_file);
    ProcessResult r = Run({}, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("stats.db"))) << "nothing was opened";
  }
}

TEST_F(CliTest, DatabaseFailureIsFatalAndNeverShowsThePassword) {
  // libpq refuses the unknown parameter at once, so no retries are waited for.
  dir_.WriteFile(".env", "DB_TYPE=postgres\nDB_DSN=postgres://k:hunter2@127.0.0.1:1/k?nope=1\n");
  ProcessResult r = Run({});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("corvane "), std::string::npos);
  EXPECT_NE(r.err.find("db_dsn=\"postgres://k:***@127.0.0.1:1/k?nope=1\""), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("FATAL Failed to initialize DI container error="), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "the password must never be logged";
}

TEST_F(CliTest, ServerCreatesItsSQLiteDatabaseInTheDataDirectory) {
  ProcessResult r = Run({}, {{"KELDRA_DATA_DIR", dir_.Join("data")}});
  // The data directory must exist; the server does not make it for the database file.
  EXPECT_EQ(r.status, 1) << r.err;
  dir_.WriteFile("data/.keep", "");
  r = RunServer({}, {{"KELDRA_DATA_DIR", dir_.Join("data")}, {"KELDRA_HOSTNAME", "e2e-node"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("db_dsn=" + dir_.Join("data/stats.db")), std::string::npos) << r.err;
  EXPECT_FALSE(testing::ReadFile(dir_.Join("data/stats.db")).empty());
  // Still write-ahead after the process has gone: the mode is kept in the file.
  EXPECT_EQ(testing::ReadFile(dir_.Join("data/stats.db")).substr(18, 2), std::string("\x02\x02"));
  auto db = db::Database::OpenSQLite(dir_.Join("data/stats.db"));
  ASSERT_TRUE(db) << db.error().Message();
  for (const char* table :
       {"hosts", "host_pending_changes", "cpu_metrics", "memory_metrics", "disk_metrics",
        "network_metrics", "gpu_metrics", "host_metric_details"}) {
    auto exists = (*db)->With([&](db::Session& s) { return db::TableExists(s, table); });
    EXPECT_TRUE(exists && *exists) << table;
  }
  // This machine registered itself as host 1, reported by its own agent.
  auto row = (*db)->With([](db::Session& s) -> Result<std::pair<std::string, std::string>> {
    std::string name, mac;
    s.Sql() << "SELECT name, mac_address FROM hosts WHERE id = 1", soci::into(name),
        soci::into(mac);
    return std::pair{name, mac};
  });
  ASSERT_TRUE(row) << row.error().Message() << "\n" << r.err;
  EXPECT_EQ(row->first, "e2e-node");
  EXPECT_EQ(row->second.size(), 17u) << row->second;
}

TEST_F(CliTest, BrokenEnvFileIsNamedAndIgnored) {
  dir_.WriteFile(".env", "DB_TYPE=bogus\noops\n");
  ProcessResult r = RunServer({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Ignoring env file: .env:2: expected '=' after oops"), std::string::npos)
      << r.err;
}

// The application job command with the restic of the machine and a docker that only records
// what it is asked: a backup, damage, a restore, and a wrong password that changes nothing.
TEST_F(CliTest, AppjobBacksUpAndRestoresAnApplication) {
  std::string restic = testing::FindOnPath("restic");
  ASSERT_FALSE(restic.empty()) << "restic is missing: scripts/deps installs it";
  std::string calls = dir_.Join("docker-calls");
  std::string docker = dir_.WriteFile("bin/docker", "#!/bin/sh\necho \"$*\" >> " + calls + "\n");
  std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  std::map<std::string, std::string> env{{"KELDRA_RESTIC_BINARY", restic},
                                         {"PATH", dir_.Join("bin") + ":/usr/bin:/bin"}};

  EXPECT_EQ(Run({"appjob", "only-one"}, env).err,
            "usage: keldra appjob <job.json> <result.json>\n");
  std::string compose =
      dir_.WriteFile("app/compose.yml", "services:\n  web:\n    image: nginx:1\n");
  dir_.WriteFile("app/data/notes.txt", "precious");
  auto job = [&](const std::string& id, const std::string& kind, const std::string& password,
                 const std::string& snapshot) {
    std::string text =
        R"({"id":")" + id + R"(","kind":")" + kind + R"(","project":"app","project_dir":")" +
        dir_.Join("app") + R"(","compose_files":[")" + compose +
        R"("],"paths":[{"kind":"bind","source":")" + dir_.Join("app/data") + R"("}],)" +
        (snapshot.empty() ? "" : R"("snapshot_id":")" + snapshot + R"(",)") + R"("repo":{"url":")" +
        dir_.Join("repo") + R"(","env":{"RESTIC_PASSWORD":")" + password +
        R"("}},"created_at":"2026-01-01T00:00:00Z"})";
    return dir_.WriteFile("appjobs/" + id + ".json", text);
  };
  auto result = [&](const std::string& id) {
    return nlohmann::json::parse(testing::ReadFile(dir_.Join("appjobs/" + id + ".result.json")));
  };

  ProcessResult backup = Run({"appjob", job("00000000000000a1", "backup", "pw", ""),
                              dir_.Join("appjobs/00000000000000a1.result.json")},
                             env);
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.err.find("step=backup"), std::string::npos) << backup.err;
  std::string snapshot = result("00000000000000a1").value("snapshot_id", "");
  ASSERT_FALSE(snapshot.empty());
  std::string prefix = "compose -p app -f " + compose + " --project-directory " + dir_.Join("app");
  EXPECT_EQ(testing::ReadFile(calls), prefix + " stop\n" + prefix + " up -d\n");

  ProcessResult wrong = Run({"appjob", job("00000000000000a2", "backup", "not-it", ""),
                             dir_.Join("appjobs/00000000000000a2.result.json")},
                            env);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(result("00000000000000a2").value("error", "").find("restic cat config"),
            std::string::npos);
  EXPECT_EQ(testing::ReadFile(calls), prefix + " stop\n" + prefix + " up -d\n");

  dir_.WriteFile("app/data/notes.txt", "overwritten");
  dir_.WriteFile("app/data/stray", "x");
  ProcessResult restore = Run({"appjob", job("00000000000000a3", "restore", "pw", snapshot),
                               dir_.Join("appjobs/00000000000000a3.result.json")},
                              env);
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(testing::ReadFile(dir_.Join("app/data/notes.txt")), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("app/data/stray")));
}

// The stack file of a fresh single-node installation, printed as it is (the golden the compose
// renderer is tested against) and nothing written anywhere.
TEST_F(CliTest, GenComposePrintsTheSQLiteStackAndWritesNothing) {
  ProcessResult r =
      Run({"gen-compose", "ignored"}, {{"KELDRA_IMAGE", "ghcr.io/corvane/brimlet:latest"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, testing::ReadFile(std::string(KELDRA_COMPOSE_GOLDEN_DIR) + "/sqlite.yml"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));

  ProcessResult custom = Run({"gen-compose"}, {{"KELDRA_IMAGE", "registry.example.com/k:2"}});
  EXPECT_EQ(custom.status, 0) << custom.err;
  EXPECT_NE(custom.out.find("    image: \"${KELDRA_IMAGE:-registry.example.com/k:2}\"\n"),
            std::string::npos);
  // An image that would break the file is refused rather than printed.
  ProcessResult bad = Run({"gen-compose"}, {{"KELDRA_IMAGE", "k:2\n  evil: {}"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("invalid image reference"), std::string::npos) << bad.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(CliTest, ResetPasswordWithoutAnAddressShowsItsUsage) {
  ProcessResult r = Run({"reset-password", " "});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: keldra reset-password <email> [new-password]\n");
}

// Run from a script or a service, with no terminal to type on, the command says how else to give
// the new password.
TEST_F(CliTest, ResetPasswordWithoutATerminalSaysHowToGiveThePassword) {
  ProcessResult r = Run({"reset-password", "you@example.com"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "New password for you@example.com: \ncould not read password: standard input is not a "
            "terminal; give the new password as the second argument or in KELDRA_NEW_PASSWORD\n");
}

}  // namespace
}  // namespace keldra
