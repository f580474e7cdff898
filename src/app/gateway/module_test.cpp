#include <gtest/gtest.h>

#include <vector>

#include "api/middleware/guards.h"
#include "app/di/container.h"
#include "app/gateway/internal.h"
#include "cluster/raft/membership.h"
#include "module/cluster_hooks.h"
#include "testing/container_config.h"
#include "testing/temp_dir.h"

namespace keldra::app::gateway {
namespace {

log::Logger QuietLogger() { return log::Logger(log::Options{.to_stderr = false}); }

// The gateway takes part where it is found by type: the router tells it administrators'
// addresses, and the cluster node calls its hooks when the node leaves and each reconciling turn.
TEST(GatewayModule, TheGatewayTakesPartWhereItIsFoundByType) {
  testing::TempDir dir;
  auto c = di::NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(c) << c.error().Message();
  di::Container& container = **c;
  api::middleware::AdminAddresses* addresses = container.Find<api::middleware::AdminAddresses>();
  ASSERT_NE(addresses, nullptr);
  EXPECT_NE(dynamic_cast<Module*>(addresses), nullptr) << "the gateway notes the addresses";
  const std::vector<module::ClusterHooks> hooks =
      container.Services().Contributions<module::ClusterHooks>();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_TRUE(hooks[0].left_cluster && hooks[0].reconcile);
  EXPECT_TRUE(container.Find<cluster::raft::Membership>()->Close());
}

}  // namespace
}  // namespace keldra::app::gateway
