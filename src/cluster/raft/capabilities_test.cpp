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

TEST(CapabilitiesTest, AReleaseTravelsAsOneWordThatCannotSplitTheCatalogsList) {
  struct Case {
    std::string release, word, read_back;
  } cases[] = {
      {"1.4.0", "version=1.4.0", "1.4.0"},
      {" 0.13.11+git812.1a2b3c4\n", "version=0.13.11+git812.1a2b3c4", "0.13.11+git812.1a2b3c4"},
      {"1.0,rc 1", "version=1.0_rc_1", "1.0_rc_1"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionCapability(c.release), c.word) << c.release;
    EXPECT_EQ(VersionIn({"fwd-hmac", c.word, "https"}), c.read_back) << c.release;
  }
  EXPECT_EQ(VersionIn({"fwd-hmac", "https"}), "") << "a node of an older release names none";
}

}  // namespace
}  // namespace keldra::cluster::raft
