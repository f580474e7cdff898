/*
 * Runs the request functions against temporary data directories and checks the JSON they leave
 * there. The cases cover deployments for which no request may be filed, a chain of requests on one
 * record, and a file that does not parse.
 */
#include "platform/setup/desired.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace keldra::platform::setup {
namespace {

constexpr Deployment kInContainer{.in_container = true};

nlohmann::json Read(const testing::TempDir& dir) {
  return nlohmann::json::parse(testing::ReadFile(dir.Join(kDesiredStateFile)));
}

TEST(DesiredStateTest, RequestsOutsideTheControllersReachTouchNothing) {
  // The first deployment is outside a container, the second is managed externally; either
  // condition alone must block a request.
  for (Deployment d :
       {Deployment{}, Deployment{.in_container = true, .managed_externally = true}}) {
    testing::TempDir dir;
    ConfigValues v{.DBType = "postgres", .DBManaged = true};
    auto sw = PrepareDBSwitch(dir.Path(), v, d);
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->mode, "postgres-managed");
    EXPECT_FALSE(sw->controller_applies);
    EXPECT_EQ(v.DBHost, "db");  // completed even when the caller writes .env itself
    EXPECT_EQ(RequestRecreate(dir.Path(), "sqlite", "", d), false);
    EXPECT_EQ(RequestPortChange(dir.Path(), "sqlite", "", "9090", "", d), false);
    EXPECT_FALSE(std::filesystem::exists(dir.Join(kDesiredStateFile)));
  }
}

TEST(DesiredStateTest, EachRequestRaisesTheGenerationAndKeepsOthersMembers) {
  testing::TempDir dir;
  // The capital letter checks that the database type is matched without regard to case.
  ASSERT_EQ(RequestRecreate(dir.Path(), "Postgres", "host=x", kInContainer), true);
  auto first = Read(dir);
  EXPECT_EQ(first["generation"], 1);
  EXPECT_EQ(first["db_mode"], "postgres-external");
  EXPECT_EQ(first["db_dsn"], "host=x");
  EXPECT_EQ(first["pull_before_apply"], false);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join(kDesiredStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A member another writer owns survives every request.
  first["gateway"] = {{"enabled", true}};
  first["pull_before_apply"] = true;
  dir.WriteFile(kDesiredStateFile, first.dump(2));

  ASSERT_EQ(RequestPortChange(dir.Path(), "sqlite", "", " 9090 ", "  ", kInContainer), true);
  // With both ports blank no port member changes, yet the request is still filed and raises the
  // generation.
  ASSERT_EQ(RequestPortChange(dir.Path(), "sqlite", "", "", "", kInContainer), true);
  ConfigValues managed{.DBType = "postgres", .DBManaged = true};
  auto sw = PrepareDBSwitch(dir.Path(), managed, kInContainer);
  ASSERT_TRUE(sw);
  EXPECT_TRUE(sw->controller_applies);

  auto last = Read(dir);
  // One recreate, two port changes and one database switch add up to 4.
  EXPECT_EQ(last["generation"], 4);
  EXPECT_EQ(last["http_port"], "9090");
  EXPECT_FALSE(last.contains("raft_port"));
  EXPECT_EQ(last["gateway"]["enabled"], true);
  EXPECT_EQ(last["pull_before_apply"], true);
  EXPECT_EQ(last["db_mode"], "postgres-managed");
  EXPECT_EQ(last["db"]["user"], "keldra");
  // The switch completed `managed` in place, generated password included, so the same DSN can be
  // assembled from it here.
  EXPECT_EQ(last["db_dsn"], AssembleDSN(managed));
  EXPECT_EQ(ManagedPasswordOnRecord(dir.Path()), managed.DBPassword);
}

TEST(DesiredStateTest, AnUnreadableRecordStartsAfresh) {
  testing::TempDir dir;
  // Text that does not parse counts as no record: no password is found, and the next request
  // starts from generation 0 and writes 1.
  dir.WriteFile(kDesiredStateFile, "{not json");
  EXPECT_EQ(ManagedPasswordOnRecord(dir.Path()), "");
  ASSERT_EQ(RequestRecreate(dir.Path(), "sqlite", "ignored", kInContainer), true);
  auto record = Read(dir);
  EXPECT_EQ(record["generation"], 1);
  EXPECT_EQ(record["db_mode"], "sqlite");
  // The DSN passed with "sqlite" is dropped, not recorded.
  EXPECT_EQ(record["db_dsn"], "");
}

}  // namespace
}  // namespace keldra::platform::setup
