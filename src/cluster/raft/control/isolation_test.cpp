/*
 * Drives the detector with a hand-set clock, a fake service and canned peer answers over a real
 * SQLite catalog, so minutes of silence pass at once. The detector's callbacks read the fixture's
 * members at each call: a test changes a member, moves the clock and ticks. Results are read both
 * from the detector and from what its report callback stored. The address and duration helpers are
 * checked on their own with plain values.
 */
#include "cluster/raft/control/isolation.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cluster/raft/cluster_tables.h"
#include "lib/db/schema.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft::control {
namespace {

using namespace std::chrono_literals;

TEST(IsolationAddressTest, ReadsAdvertisedAddressesAndTellsPrivateFromPublic) {
  // The empty results cover the three ways to have no usable IP: an unspecified address, a host
  // name and a missing host.
  struct {
    std::string addr, ip;
  } ips[] = {{" 10.0.0.5:7000 ", "10.0.0.5"},
             {"10.0.0.5", "10.0.0.5"},
             {"[fd00::9]:7000", "fd00::9"},
             {"0.0.0.0:7000", ""},
             {"[::]:7000", ""},
             {"node-a.lan:7000", ""},
             {":7000", ""}};
  for (const auto& c : ips) EXPECT_EQ(AdvertiseIPFromAddr(c.addr), c.ip) << c.addr;

  struct {
    std::string ip;
    bool is_private;
  } kinds[] = {{"127.0.0.1", true},         {"10.1.2.3", true},     {"172.16.0.1", true},
               {"172.32.0.1", false},       {"192.168.1.10", true}, {"169.254.0.3", true},
               {"100.64.3.2", true},        {"100.128.0.1", false}, {"203.0.113.7", false},
               {"fd00::9", true},           {"fe80::1", true},      {"::1", true},
               {"::ffff:100.64.0.1", true}, {"2001:db8::1", false}, {"name", false}};
  for (const auto& c : kinds) EXPECT_EQ(IsPrivateIP(c.ip), c.is_private) << c.ip;

  EXPECT_TRUE(LooksLikeNAT("203.0.113.7", {"192.168.1.10", "127.0.0.1"}));
  EXPECT_FALSE(LooksLikeNAT("203.0.113.7", {"192.168.1.10", "198.51.100.2"}));
  EXPECT_FALSE(LooksLikeNAT("100.64.3.2", {"192.168.1.10"})) << "shared carrier range is private";
  EXPECT_FALSE(LooksLikeNAT("not-an-ip", {}));

  EXPECT_EQ(FormatNoLeaderFor(45s), "45s");
  EXPECT_EQ(FormatNoLeaderFor(120s + 59s), "2m0s");
  // 3800 s loses its last 20 s, leaving 3780 s, or 1h3m0s.
  EXPECT_EQ(FormatNoLeaderFor(1h + 3min + 20s), "1h3m0s");
}

// A follower whose leader may go away; the detector's clock and the peers' answers are the
// test's.
class FakeFollower : public DisabledService {
 public:
  bool Enabled() const override { return enabled; }
  RaftStatus Status() const override {
    return {.Enabled = enabled,
            .ClusterID = "c1",
            .NodeID = "b",
            .State = state,
            .LeaderID = leader,
            .EngineHalted = halted};
  }
  // The defaults make a healthy follower that hears leader "a"; tests change these fields between
  // ticks.
  bool enabled = true;
  bool halted = false;
  std::string state = "Follower";
  std::string leader = "a";
};

class IsolationTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The counter gives each call a new file, because the last test runs SetUp again for every
    // case and must not insert into a filled catalog.
    db_ =
        std::move(*db::Database::OpenSQLite(dir_.Join("app" + std::to_string(++opened_) + ".db")));
    ASSERT_TRUE(db::AutoMigrate(*db_, PeerNodeAdvertiseTable()));
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO peer_node_advertise (cluster_id, node_id, url) VALUES "
        "('c1', 'a', 'http://peer-a'), ('c1', 'c', 'http://peer-c'), ('c1', 'b', 'http://me')"));
    cfg_.ClusterID = "c1";
    cfg_.NodeID = "b";
    cfg_.AdvertiseAddr = "10.0.0.5:7000";
    detector_ = std::make_unique<IsolationDetector>(
        IsolationDeps{.logger = log::Logger(log::Options{.to_stderr = false}),
                      .svc = &svc_,
                      .db = db_.get(),
                      .settings = [this] { return cfg_; },
                      .report =
                          [this](const std::optional<Isolation>& found) {
                            // Needs no lock, as the report runs inside Tick on the test's own
                            // thread.
                            reported_ = found;
                            ++reports_;
                          },
                      .local_ipv4s = [this] { return locals_; },
                      .gave_up_ipv4 = [this](const std::string& ip) { return ip == gave_up_; },
                      .primary_ipv4 = [this] { return primary_; },
                      .now = [this] { return now_; },
                      .http_addr = ":8081",
                      .probe =
                          [this](const std::string& url) {
                            ++probes_;
                            if (url == "http://me") ADD_FAILURE() << "probed itself";
                            // Any other URL gets the default answer, so peer c stays silent and
                            // the findings rest on peer a alone.
                            return url == "http://peer-a" ? peer_a_ : PeerAnswer{};
                          }});
  }

  // The leader goes away and `quiet` passes without one.
  void LoseLeaderFor(std::chrono::seconds quiet) {
    // This tick records a moment with a leader heard. Without it the next tick would be the first
    // to see the layer on, and the silence would start at zero.
    detector_->Tick();
    svc_.leader.clear();
    svc_.state = "Follower";
    now_ += quiet;
    detector_->Tick();
  }

  keldra::testing::TempDir dir_;
  int opened_ = 0;
  std::unique_ptr<db::Database> db_;
  FakeFollower svc_;
  RaftConfig cfg_;
  std::optional<Isolation> reported_;
  int reports_ = 0;
  std::optional<std::vector<std::string>> locals_ =
      std::vector<std::string>{"10.0.0.5", "127.0.0.1"};
  std::string primary_ = "10.0.0.5";
  std::string gave_up_;  // the one address the server's own namespace held and gave up
  std::chrono::system_clock::time_point now_{1'765'720'000s};
  PeerAnswer peer_a_{.answered = true, .sees_leader = true};
  // Atomic because the detector runs each probe on its own thread.
  std::atomic<int> probes_{0};
  // Declared last so that it is destroyed first, before the service and database it points to.
  std::unique_ptr<IsolationDetector> detector_;
};

// An engine halted over its own files hears no leader, however long: the network is not to
// blame, nobody is probed and no alert says so; the clock of silence starts once it runs again.
TEST_F(IsolationTest, AnEngineHaltedOverItsFilesIsNotCalledCutOff) {
  detector_->Tick();
  svc_.leader.clear();
  svc_.state = "Shutdown";
  svc_.halted = true;
  // Twenty ticks of 15 s make 300 s, well past the limit, yet each one restarts the clock of
  // silence.
  for (int i = 0; i < 20; ++i) {
    now_ += 15s;
    detector_->Tick();
  }
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(detector_->Current());
  svc_.halted = false;
  svc_.state = "Follower";
  // One second short of the limit, counted from the last halted tick. Had the halted time counted,
  // the silence would be 419 s and peers would be probed.
  now_ += 119s;
  detector_->Tick();
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(detector_->Current());
}

TEST_F(IsolationTest, ProbesOnlyAfterTwoMinutesWithoutALeaderAndNamesTheCause) {
  LoseLeaderFor(119s);
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(detector_->Current());

  // 119 s and 1 s make exactly 120 s, the first value that triggers a probe.
  now_ += 1s;
  detector_->Tick();
  EXPECT_EQ(probes_, 2) << "every other node of the cluster";
  auto found = detector_->Current();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Cause, IsolationCause::kCutOff);
  EXPECT_EQ(found->MoveTo, "") << "the machine still holds the advertised address";
  EXPECT_EQ(found->NoLeaderFor, 120s);
  // An episode starts at the tick that finds it, not when the leader was lost.
  EXPECT_EQ(found->Since, now_);
  EXPECT_EQ(found->AdvertiseAddr, "10.0.0.5:7000");
  EXPECT_EQ(found->NodeID, "b");
  // No advertise URL is configured, so it is built from the primary address and the listen port.
  EXPECT_EQ(found->NodeURL, "http://10.0.0.5:8081");
  EXPECT_EQ(reported_, found) << "reported for this machine's host entry";

  // Heard again: cleared at the next tick.
  svc_.leader = "a";
  now_ += 15s;
  const int before = reports_;
  detector_->Tick();
  EXPECT_FALSE(detector_->Current());
  EXPECT_EQ(reports_, before + 1);
  EXPECT_FALSE(reported_);
}

TEST_F(IsolationTest, AnAddressTheMachineNoLongerHoldsIsFixedByMovingTheNode) {
  locals_ = std::vector<std::string>{"10.0.0.9", "127.0.0.1"};
  primary_ = "10.0.0.9";
  // The peer answers but sees no leader: for a stale address the answer alone is enough.
  peer_a_ = {.answered = true, .sees_leader = false};
  LoseLeaderFor(180s);
  auto found = detector_->Current();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Cause, IsolationCause::kStaleAddress);
  EXPECT_EQ(found->MoveTo, "10.0.0.9:7000");
  EXPECT_EQ(found->AdvertiseIP, "10.0.0.5");
  EXPECT_EQ(found->LocalIPv4, "10.0.0.9");

  // The same episode with another cause keeps its start, and each look renews the report.
  const auto since = found->Since;
  const int before = reports_;
  // With the address list unknown and nothing given up yet, the advertised address cannot be
  // called stale, so the cause falls to the peer that sees a leader.
  locals_ = std::nullopt;
  peer_a_ = {.answered = true, .sees_leader = true};
  now_ += 15s;
  detector_->Tick();
  found = detector_->Current();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Cause, IsolationCause::kCutOff);
  EXPECT_FALSE(found->AddressesKnown) << "in a container without the machine's addresses";
  EXPECT_EQ(found->Since, since);
  // The move target comes from the primary address, so it outlasts the loss of the address list.
  EXPECT_EQ(found->MoveTo, "10.0.0.9:7000");
  EXPECT_EQ(reports_, before + 1);
  EXPECT_EQ(reported_, found);

  // There the server's own namespace still saw the advertised address go.
  gave_up_ = "10.0.0.5";
  now_ += 15s;
  detector_->Tick();
  found = detector_->Current();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Cause, IsolationCause::kStaleAddress);
  EXPECT_TRUE(found->AddressesKnown);
  EXPECT_EQ(found->MoveTo, "10.0.0.9:7000");
}

TEST_F(IsolationTest, RaisesNothingWithoutAnswersBehindNATOrWithTheLayerOff) {
  struct Case {
    std::string name;
    std::function<void(IsolationTest&)> setup;
  } cases[] = {
      {"no peer answers", [](IsolationTest& t) { t.peer_a_ = {}; }},
      {"public address forwarded to a private machine",
       [](IsolationTest& t) {
         t.cfg_.AdvertiseAddr = "203.0.113.7:7000";
         t.locals_ = std::vector<std::string>{"192.168.1.10"};
         t.primary_ = "192.168.1.10";
         // With the address excused as forwarded, a peer that saw a leader would still make this a
         // cut-off, so here it sees none.
         t.peer_a_ = {.answered = true, .sees_leader = false};
       }},
      {"layer off", [](IsolationTest& t) { t.svc_.enabled = false; }},
  };
  for (const Case& c : cases) {
    // Undoes the lost leader of the previous case; SetUp then restores the advertised address and
    // builds a new detector with no memory of earlier silence.
    svc_ = FakeFollower();
    SetUp();
    c.setup(*this);
    // Far past the 120 s limit, so a missing alert is due to the case itself and not to a short
    // silence.
    LoseLeaderFor(300s);
    EXPECT_FALSE(detector_->Current()) << c.name;
    EXPECT_FALSE(reported_) << c.name;
  }
}

}  // namespace
}  // namespace keldra::cluster::raft::control
