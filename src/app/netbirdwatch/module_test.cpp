#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/di/container.h"
#include "app/netbirdwatch/internal.h"
#include "cluster/hosts/entities.h"
#include "lib/base/timefmt.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/poller.h"
#include "testing/container_config.h"
#include "testing/temp_dir.h"

namespace keldra::app::netbirdwatch {
namespace {

log::Logger QuietLogger() { return log::Logger(log::Options{.to_stderr = false}); }

// The NetBird watch, listed before the mesh, reports this machine's agents as the mesh lists
// them: for a server run as a plain process, those the deployment controller leaves in its data
// directory.
TEST(NetBirdWatchModule, TheNetBirdWatchReportsTheAgentsTheMeshLists) {
  testing::TempDir dir;
  config::Config cfg = testing::ContainerConfig(dir);
  cfg.HostRoot = dir.Join("host");  // no agent of the build machine's own
  std::filesystem::create_directories(dir.Join("data"));
  const auto now = std::chrono::system_clock::now();
  std::ofstream(dir.Join("data/netbird-agents.json")) << nlohmann::json{
      {"taken_at", FormatRFC3339(now)},
      {"agents", {{{"container", "nb-1"}}}}}.dump();
  auto c = di::NewContainer(QuietLogger(), cfg);
  ASSERT_TRUE(c) << c.error().Message();
  auto* watch = dynamic_cast<Module*>((*c)->Find<netbird::SnapshotNotices>());
  ASSERT_NE(watch, nullptr);
  ASSERT_NE((*c)->Find<netbird::MeshAgents>(), nullptr);

  const Context ctx = Context::Background();
  watch->Agents().Collect(ctx, now);
  auto report = watch->AgentReports().Get(ctx, cluster::hosts::kLocalHostID, now);
  ASSERT_TRUE(report) << report.error().Message();
  ASSERT_TRUE(report->has_value());
  std::vector<std::string> containers;
  for (const netbird::Agent& a : (*report)->Agents) containers.push_back(a.Container);
  EXPECT_NE(std::find(containers.begin(), containers.end(), "nb-1"), containers.end());
}

}  // namespace
}  // namespace keldra::app::netbirdwatch
