// The service mode and db-slim, run through the built executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;

// Started from a console, the service mode serves in the foreground from its data folder with
// every line in its log file.
TEST(ServiceModeTest, ConsoleStartServesFromTheDataFolderIntoTheLog) {
  testing::TempDir dir;
  const std::string folder = dir.Join("keldra");
  const std::string log = folder + "/logs/keldra.log";
  testing::ProcessOptions options;
  options.args = {"service"};
  // A data directory relative to the working directory, which the mode makes the data folder
  // (inside a container the default would be elsewhere).
  options.env = {{"ProgramData", dir.Path()},
                 {"KELDRA_DATA_DIR", "."},
                 {"KELDRA_TLS", "off"},
                 {"ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())}};
  testing::Process server(testing::KeldraBinary(), options);
  // Standard error is the log file by now; wait there.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::exists(log)
             ? testing::ReadFile(log).find("Starting server") == std::string::npos
             : true) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << server.ErrSoFar();
    std::this_thread::sleep_for(50ms);
  }
  testing::ProcessResult r = server.Stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "all output goes to the log";
  const std::string text = testing::ReadFile(log);
  EXPECT_TRUE(
      text.starts_with("keldra: not started by the service manager \u2014 running in the "
                       "foreground from " +
                       folder + "\n"))
      << text;
  EXPECT_NE(text.find("Server exited gracefully"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::exists(folder + "/stats.db"));
}

TEST(DbSlimTest, ReportsWhatItDidOnTheConfiguredDatabase) {
  testing::TempDir dir;
  testing::ProcessOptions options;
  options.args = {"db-slim", "-offline"};
  options.env = {{"DB_DSN", dir.Join("stats.db")}};
  options.working_dir = dir.Path();
  testing::ProcessResult r = testing::RunProcess(testing::KeldraBinary(), options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "db-slim: sqlite database, offline=true\n"
            "compacting the database (this can take minutes on a large one)\n"
            "db-slim: done \u2014 0 network rows removed, columns dropped: [], compacted: true\n");

  options.env["DB_TYPE"] = "mysql";
  r = testing::RunProcess(testing::KeldraBinary(), options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("db-slim: config: ")) << r.err;
}

}  // namespace
}  // namespace keldra
