/*
 * Checks the wording and fields of the alert that NodeAlertOf builds, starting each time from one
 * cut-off finding and changing a few fields. The first test goes from a cut-off node to a stale
 * address with a known new one, then to a stale address with none known. The second keeps the
 * cause and varies what the node can see of its machine's addresses.
 */
#include "app/clusternode/isolation_alert.h"

#include <gtest/gtest.h>

namespace keldra::app::clusternode {
namespace {

using namespace std::chrono_literals;
using cluster::raft::control::Isolation;
using cluster::raft::control::IsolationCause;

// A fixed instant, so Since can be compared for exact equality.
const auto kSince = std::chrono::system_clock::time_point{} + 1'765'720'000s;

// The local address equals the advertised one and MoveTo is left empty, so as it stands this
// finding offers no fix. Each call returns a fresh value that a test can change without touching
// the others.
Isolation CutOff() {
  return {.Cause = IsolationCause::kCutOff,
          .NodeID = "b",
          .AdvertiseAddr = "10.0.0.5:7000",
          .AdvertiseIP = "10.0.0.5",
          .LocalIPv4 = "10.0.0.5",
          .NodeURL = "http://10.0.0.5:8081",
          .NoLeaderFor = 120s,
          .Since = kSince};
}

TEST(IsolationAlertTest, NamesTheCauseAndOffersTheMoveWhereTheAddressIsKnown) {
  auto alert = NodeAlertOf(CutOff());
  EXPECT_EQ(alert.Kind, "raft_isolated");
  EXPECT_EQ(alert.Severity, "error");
  EXPECT_EQ(alert.Title, "Node cut off from its cluster");
  EXPECT_EQ(alert.Fix, "") << "the machine still holds the advertised address";
  // The 120 seconds in the finding must come out as minutes and seconds.
  EXPECT_NE(alert.Detail.find("heard none for 2m0s"), std::string::npos) << alert.Detail;
  EXPECT_EQ(alert.Action,
            "Open the path to 10.0.0.5:7000 from the other nodes, or move the node to the "
            "address it really has.");
  EXPECT_EQ(alert.Since, kSince);
  EXPECT_EQ(alert.NodeID, "b");
  EXPECT_EQ(alert.AdvertiseAddr, "10.0.0.5:7000");
  EXPECT_EQ(alert.NodeURL, "http://10.0.0.5:8081");

  // Three changes make the stale case: the cause picks the text, the differing local address
  // supplies "it is at", and MoveTo turns on the fix. The advertised fields stay, so the advice
  // can still name the old IP to give back.
  Isolation stale = CutOff();
  stale.Cause = IsolationCause::kStaleAddress;
  stale.LocalIPv4 = "10.0.0.9";
  stale.MoveTo = "10.0.0.9:7000";
  alert = NodeAlertOf(stale);
  EXPECT_EQ(alert.Title, "Node advertises an address it no longer has");
  EXPECT_EQ(alert.Fix, "readvertise");
  EXPECT_EQ(alert.FixTarget, "10.0.0.9:7000");
  EXPECT_EQ(alert.Action, "Give the machine 10.0.0.5 back, or move the node to 10.0.0.9.");
  EXPECT_EQ(alert.LocalIPv4, "10.0.0.9");
  EXPECT_NE(alert.Detail.find("(it is at 10.0.0.9 now)"), std::string::npos) << alert.Detail;

  // A host name advertised and no address of this machine known.
  stale.AdvertiseIP.clear();
  // With the local address gone as well, the advice falls back to its placeholder. Clearing MoveTo
  // is a separate step because it alone controls the fix.
  stale.LocalIPv4.clear();
  stale.MoveTo.clear();
  alert = NodeAlertOf(stale);
  EXPECT_EQ(alert.Action, "Move the node to <this machine's IP>.");
  EXPECT_EQ(alert.Fix, "");
  // The full stop in the expected text matters: it shows that the "it is at" remark was dropped.
  EXPECT_NE(alert.Detail.find("but that address is not on this machine."), std::string::npos)
      << alert.Detail;
}

// The text says what the node sees: "doesn't look stale" only where it can see the machine's
// addresses; from a container without that view it says it cannot tell.
TEST(IsolationAlertTest, SaysWhetherTheAddressLooksStaleOnlyWhereItCanTell) {
  // Besides the wording that must appear, each case lists wording that must not, since a text
  // claiming both that the address looks fine and that the node cannot tell would pass a check for
  // presence alone.
  struct Case {
    const char* name;
    bool known;
    std::string local;
    std::vector<std::string> says, never;
  } cases[] = {
      {"known, held", true, "10.0.0.5", {"doesn't look stale"}, {"container"}},
      {"unknown, another address seen",
       false,
       "10.0.0.9",
       {"cannot tell whether that address is still the machine's",
        "(this node sees 10.0.0.9 as its address now)"},
       {"doesn't look stale"}},
      {"unknown, the same address seen",
       false,
       "10.0.0.5",
       {"cannot tell whether"},
       {"doesn't look stale", "this node sees"}},
  };
  for (const auto& c : cases) {
    Isolation found = CutOff();
    // The cause stays kCutOff, so this flag alone picks between the two cut-off texts.
    found.AddressesKnown = c.known;
    // Matters in the unknown cases: an address ending in .9 differs from the advertised .5 and is
    // mentioned, while .5 itself is not.
    found.LocalIPv4 = c.local;
    auto alert = NodeAlertOf(found);
    EXPECT_EQ(alert.Title, "Node cut off from its cluster") << c.name;
    for (const auto& text : c.says) {
      EXPECT_NE(alert.Detail.find(text), std::string::npos) << c.name << ": " << alert.Detail;
    }
    for (const auto& text : c.never) {
      EXPECT_EQ(alert.Detail.find(text), std::string::npos) << c.name << ": " << alert.Detail;
    }
  }
}

}  // namespace
}  // namespace keldra::app::clusternode
