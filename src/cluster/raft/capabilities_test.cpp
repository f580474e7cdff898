#include "cluster/raft/capabilities.h"

#include <gtest/gtest.h>

namespace keldra::cluster::raft {
namespace {

TEST(CapabilitiesTest, BuiltInFirstThenRegisteredOnceInOrder) {
  // The registry is process-wide, so the whole sequence lives in one test.
  EXPECT_EQ(AdvertisedCapabilities(),
            (std::vector<std::string>{"fwd-hmac", "federation", "fwd-node", "ctl-node"}));
  RegisterCapability(" https ");
  RegisterCapability("");
  RegisterCapability("   ");
  RegisterCapability("node-token");
  RegisterCapability("https");
  EXPECT_EQ(AdvertisedCapabilities(),
            (std::vector<std::string>{"fwd-hmac", "federation", "fwd-node", "ctl-node", "https",
                                      "node-token"}));
}

}  // namespace
}  // namespace keldra::cluster::raft
