#include "app/di/container.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"
#include "testing/temp_dir.h"

namespace keldra::app::di {
namespace {

log::Logger QuietLogger() { return log::Logger(log::Options{.to_stderr = false}); }

ContainerOptions SQLiteOptions(const testing::TempDir& dir) {
  return ContainerOptions{.db_type = "sqlite",
                          .db_dsn = dir.Join("stats.db"),
                          .jwt_secret = "access-secret",
                          .refresh_secret = "refresh-secret"};
}

TEST(Container, BuildsWithTheConsensusLayerOff) {
  testing::TempDir dir;
  auto c = NewContainer(QuietLogger(), SQLiteOptions(dir));
  ASSERT_TRUE(c) << c.error().Message();
  Container& container = **c;

  EXPECT_FALSE(container.GetRaftService().Enabled());
  EXPECT_FALSE(container.GetRaftReplicator().Enabled());
  EXPECT_TRUE(container.MayMintClusterState());
  auto [cluster, node] = container.NodeIdentity();
  EXPECT_EQ(cluster, "standalone-" + node);
  EXPECT_FALSE(node.empty());

  EXPECT_EQ(container.CurrentClusterHMACSecret(), "access-secret");
  container.SetClusterHMACSecret("");  // an empty secret never replaces the one in force
  EXPECT_EQ(container.CurrentClusterHMACSecret(), "access-secret");
  container.SetClusterHMACSecret("rotated");
  EXPECT_EQ(container.CurrentClusterHMACSecret(), "rotated");
  EXPECT_EQ(container.BootSecrets(), std::vector<std::string>{"access-secret"});
  EXPECT_TRUE(container.Close());
}

TEST(Container, FailsWhenTheDatabaseCannotBeOpened) {
  testing::TempDir dir;
  ContainerOptions options = SQLiteOptions(dir);
  options.db_dsn = dir.Join("missing/dir/stats.db");
  EXPECT_FALSE(NewContainer(QuietLogger(), options));
  options.db_type = "mysql";
  EXPECT_FALSE(NewContainer(QuietLogger(), options));
}

TEST(Container, HostStaticsComeFromTheLatestStoredSamples) {
  testing::TempDir dir;
  auto c = NewContainer(QuietLogger(), SQLiteOptions(dir));
  ASSERT_TRUE(c) << c.error().Message();
  Container& container = **c;
  const Context ctx = Context::Background();

  ::keldra::metrics::cpu::CPUMetric cpu;
  cpu.ModelName = "Test CPU 9000";
  cpu.Cores = 12;
  ASSERT_TRUE(container.GetCPURepository().SaveCurrentMetric(ctx, cpu, 1));

  HostStaticsAdapter statics(container.GetCPURepository(), container.GetMemoryRepository(),
                             container.GetDiskRepository());
  cluster::hosts::HostStatics got = statics.HostStatics(ctx, 1);
  EXPECT_EQ(got.CPUModel, "Test CPU 9000");
  EXPECT_EQ(got.CPUCores, 12);
  EXPECT_EQ(got.MemoryTotal, 0u);  // no memory or disk rows: zero, not a failure
  EXPECT_EQ(got.DiskTotal, 0u);

  got = statics.HostStatics(ctx, 99);
  EXPECT_TRUE(got.CPUModel.empty());
  EXPECT_EQ(got.CPUCores, 0);
}

TEST(Container, TokenLifetimesComeFromTheOptions) {
  using std::chrono::hours;
  using std::chrono::minutes;
  testing::TempDir dir;
  auto defaults = NewContainer(QuietLogger(), SQLiteOptions(dir));
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ((*defaults)->GetTokenService().AccessTokenTTL(), hours(1));
  EXPECT_EQ((*defaults)->GetTokenService().RefreshTokenTTL(), hours(2160));

  testing::TempDir other;
  ContainerOptions options = SQLiteOptions(other);
  options.access_ttl = minutes(15);
  options.refresh_ttl = hours(48);
  auto built = NewContainer(QuietLogger(), options);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ((*built)->GetTokenService().AccessTokenTTL(), minutes(15));
  EXPECT_EQ((*built)->GetTokenService().RefreshTokenTTL(), hours(48));
}

}  // namespace
}  // namespace keldra::app::di
