#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "cluster/hosts/service.h"
#include "lib/db/schema.h"

namespace keldra::testing {

// The real host registry on a test database, with this machine's identity ("node1",
// 02:42:ac:11:00:02) read from the test instead of the machine; set identity_fails to make
// reading it fail. Tests that use it link the registry themselves.
class HostRegistry {
 public:
  static constexpr const char* kMac = "02:42:ac:11:00:02";

  // Creates the registry's tables; call with ASSERT_NO_FATAL_FAILURE.
  void Open(db::Database& db, log::Logger logger) {
    ASSERT_TRUE(db::AutoMigrate(db, cluster::hosts::HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(db, cluster::hosts::PendingChangesTable()));
    repo_ = cluster::hosts::NewRepository(db);
    service_ = std::make_unique<cluster::hosts::HostService>(
        std::move(logger), *repo_,
        cluster::hosts::ServiceOptions{
            .collect = [this](const Context&) -> Result<cluster::hosts::HostInfo> {
              if (identity_fails) return Fail(Error("no network interface"));
              return cluster::hosts::HostInfo{
                  .Name = "node1", .MacAddress = kMac, .IPv4 = "10.0.0.5", .OS = "linux"};
            }});
  }

  cluster::hosts::HostService& Service() { return *service_; }

  std::atomic<bool> identity_fails{false};

 private:
  std::unique_ptr<cluster::hosts::Repository> repo_;
  std::unique_ptr<cluster::hosts::HostService> service_;
};

}  // namespace keldra::testing
