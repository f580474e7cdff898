/*
 * Builds a whole application container over a temporary directory and checks that connector rows
 * written through an applier's store are the ones the registry service lists and deletes. The
 * store comes from the module found behind the polling interface, and its clock is set before the
 * write because the row's creation time is read back and compared. The local delete follows, and
 * the raft membership is closed last.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/di/container.h"
#include "app/integrations/internal.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/membership.h"
#include "connectors/registry/polling.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "lib/db/time.h"
#include "testing/container_config.h"
#include "testing/temp_dir.h"

namespace keldra::app::integrations {
namespace {

log::Logger QuietLogger() { return log::Logger(log::Options{.to_stderr = false}); }

// The appliers' store writes the table the connector service reads, stamped with the command's
// time; with the consensus layer off the service itself still deletes its rows.
TEST(IntegrationsModule, AppliedConnectorsReachTheServiceAndLocalWritesStayWithTheLayerOff) {
  testing::TempDir dir;
  auto c = di::NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(c) << c.error().Message();
  di::Container& container = **c;
  Context ctx = Context::Background();

  cluster::raft::CommandClock clock, other_clock;
  // An hour back, so a row stamped with the present time instead of the command's would fail the
  // comparison with CreatedAt below.
  const auto at = db::TruncateTime(std::chrono::system_clock::now() - std::chrono::hours(1));
  clock.Set(at);
  // The module that tells who polls which connector is the one whose appliers write them.
  auto* found = dynamic_cast<Module*>(container.Find<connectors::registry::Polling>());
  ASSERT_NE(found, nullptr);
  Module& connectors = *found;
  auto* store = connectors.ApplierStore(clock);
  ASSERT_NE(store, nullptr);
  // The store is tied to the clock it was asked with: the same clock gives back the same store.
  EXPECT_EQ(connectors.ApplierStore(clock), store);
  EXPECT_NE(connectors.ApplierStore(other_clock), store)
      << "each appliers' clock stamps its own store's rows";
  ASSERT_TRUE(store->Upsert(ctx, {.Type = "proxmox",
                                  .Endpoint = "https://pve:8006",
                                  .TokenID = "root@pam!k",
                                  .SecretEnc = "sealed",
                                  .Fingerprint = "pve/x",
                                  .Enabled = true}));
  auto listed = container.Find<connectors::registry::Service>()->List(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->Configured.size(), 1u);
  EXPECT_EQ(listed->Configured[0].Fingerprint, "pve/x");
  EXPECT_EQ(listed->Configured[0].CreatedAt, at);

  // The upsert named no ID, so the delete takes the one the listing returned.
  ASSERT_TRUE(container.Find<connectors::registry::Service>()->Delete(ctx, listed->Configured[0].ID,
                                                                      false));
  listed = container.Find<connectors::registry::Service>()->List(ctx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Configured.empty());
  EXPECT_TRUE(container.Find<cluster::raft::Membership>()->Close());
}

}  // namespace
}  // namespace keldra::app::integrations
