/*
 * Checks the capability words a node advertises: a fixed built-in list first, then words
 * contributed through the module services. One path passes contributions directly to
 * AdvertisedCapabilities, another reads them through the callable that ContributedCapabilities
 * returns. The last test takes a release text to a single word and back out of a word list.
 */
#include "cluster/raft/capabilities.h"

#include <gtest/gtest.h>

#include "module/services.h"

namespace keldra::cluster::raft {
namespace {

TEST(CapabilitiesTest, BuiltInFirstThenContributedOnceInOrder) {
  const std::vector<std::string> builtin = {"fwd-hmac", "federation", "fwd-node", "ctl-node"};
  EXPECT_EQ(AdvertisedCapabilities({}), builtin);
  EXPECT_EQ(CapabilitiesOf(nullptr), builtin) << "no list handed over: the built-in words";
  // " https " is trimmed to "https", so the later "https" is a duplicate and is dropped; the empty
  // and the blank word vanish.
  EXPECT_EQ(AdvertisedCapabilities({{" https "}, {""}, {"   "}, {"node-token"}, {"https"}}),
            (std::vector<std::string>{"fwd-hmac", "federation", "fwd-node", "ctl-node", "https",
                                      "node-token"}));
}

TEST(CapabilitiesTest, AModulesWordIsAdvertisedWhileItStays) {
  module::Services services;
  const CapabilityList advertised = ContributedCapabilities(services);
  services.Contribute(Capability{"https"});
  // The list is read at each call: a module built after it was handed over is among it.
  const module::Services::Provider publisher = services.Begin();
  services.Contribute(Capability{"netbird-publish"});
  services.Contribute(Capability{"https"});
  // Begin and End bracket what belongs to the publisher, so "node-token", contributed after End,
  // survives the withdrawal below.
  services.End(publisher, "publisher");
  services.Contribute(Capability{"node-token"});
  EXPECT_EQ(advertised(),
            (std::vector<std::string>{"fwd-hmac", "federation", "fwd-node", "ctl-node", "https",
                                      "netbird-publish", "node-token"}));

  services.WithdrawFrom(publisher);
  EXPECT_EQ(advertised(), (std::vector<std::string>{"fwd-hmac", "federation", "fwd-node",
                                                    "ctl-node", "https", "node-token"}))
      << "the root's https stays; the module's word goes with it";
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
    // For the empty release the word is itself empty, so this also checks that an empty entry in
    // the list reads back as no version.
    EXPECT_EQ(VersionIn({"fwd-hmac", c.word, "https"}), c.read_back) << c.release;
  }
  EXPECT_EQ(VersionIn({"fwd-hmac", "https"}), "") << "a node of an older release names none";
}

}  // namespace
}  // namespace keldra::cluster::raft
