/*
 * Runs one Service against a database-backed block table and checks both its answers and what it
 * leaves behind. SetUp wires the service to repositories, in-memory configs, fake hosts, a fake
 * replicator and a connection tracker, and the tests steer it through those shared members. Log
 * lines go in through Feed, a call to AutoBlockPass turns tracked clients into blocks, and Blocks
 * or Find reads the rows back. Sweeps and passes take the current time as an argument, so tests
 * can jump hours ahead without waiting. The node's role, failing writes and the replicator are
 * switched in the middle of a test by setting fixture fields.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/engine/autoblock.h"
#include "gateway/engine/errors.h"
#include "gateway/engine/service.h"
#include "gateway/engine/testing_fakes.h"
#include "gateway/tracker/tracker.h"
#include "testing/access_log.h"
#include "testing/db_fixture.h"

namespace keldra::gateway::engine {
namespace {

using keldra::testing::AccessLog;

// Address of the second host in SetUp. The guard on the cluster's own machines and the auto-block
// pass are both tested against it, and the expected refusal text and the list of spared ranges
// spell it out again, so the value must change in all of them together.
constexpr std::string_view kHostIP = "203.0.113.10";

// Blocks and automatic blocking over a real block table and a real connection tracker; the
// cluster's parts are fakes, and this node is the gateway unless a test says otherwise.
class GatewayBlocksTest : public keldra::testing::DatabaseTest {
 protected:
  // A skip raised in the base SetUp returns only from that function, so IsSkipped is asked here
  // before anything touches the database.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BlocksTable()));
    routes_ = NewRepository(Db());
    blocks_ = NewBlockRepository(Db());
    // One host has a hardware address and no IPv4, the other an IPv4 and no hardware address, so
    // the guard on cluster addresses also meets a machine that gives it no IPv4 to compare.
    hosts_.hosts = {{.ID = 1, .Name = "gw", .MacAddress = "aa:bb:cc:00:00:01"},
                    {.ID = 2, .Name = "edge", .IPv4 = std::string(kHostIP)}};
    // The policy lands in one config and the exemptions in the other, so a test can read or fail
    // either half on its own.
    auto_ = NewSplitAutoBlockStore(policy_, exempt_);
    // The path is not meant to exist: the tracker learns of clients from the lines that Feed hands
    // it.
    tracker_.Ensure("/nonexistent/keldra-blocks-test.log", false);
    // The callbacks capture this and read the fixture when they are called, so a test that flips
    // gateway_node_ changes the node's role for the very next service call.
    service_ = std::make_unique<Service>(ServiceDeps{
        .Repo = routes_.get(),
        .Blocks = blocks_.get(),
        .Config = &config_,
        .Hosts = &hosts_,
        .Raft = &raft_,
        .Tracker = &tracker_,
        .Poke = [this] { ++pokes_; },
        .Auto = auto_.get(),
        .NodeStatus = [this] { return MaterializerStatus{.IsGatewayNode = gateway_node_}; }});
  }
  // Goes in the reverse order of SetUp: the tracker is stopped before the base class takes its own
  // part down.
  void TearDown() override {
    tracker_.Stop();
    DatabaseTest::TearDown();
  }

  // Queries the table on each call, so two calls in one test can show different states.
  std::vector<Block> Blocks() { return *blocks_->ListBlocks(ctx_); }
  // A copy, which stays as it was read whatever the test reads after it.
  std::optional<Block> Find(std::string_view cidr) {
    for (Block& b : Blocks()) {
      // The vector belongs to this loop alone, so the match can be moved out of it instead of
      // copied.
      if (b.CIDR == cidr) return std::move(b);
    }
    return std::nullopt;
  }
  void Feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) tracker_.IngestLine(l);
  }
  // Whole seconds are what the log patterns take as their time. They also let a time held in
  // memory be compared with one read back from a store that may keep fewer fractions.
  static std::int64_t Secs(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Sends neither threshold nor duration, so both are stored as 0 and a pass falls back to its
  // defaults. A failed assertion in here ends the helper, not the test that called it.
  void SwitchOn(std::string_view admin_ip = "") {
    AutoBlockRequest req{.Policy = {.Enabled = true}, .AdminIP = std::string(admin_ip)};
    ASSERT_TRUE(service_->SetAutoBlock(ctx_, req));
  }
  void FillBlocks(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          blocks_->UpsertBlock(ctx_, {.BlockID = fmt::format("{:012x}", i),
                                      .CIDR = fmt::format("198.18.{}.{}/32", i / 250, i % 250),
                                      .Source = "manual",
                                      .CreatedAt = std::chrono::system_clock::now()}));
    }
  }

  std::unique_ptr<Repository> routes_;
  std::unique_ptr<BlockRepository> blocks_;
  // config_ belongs to the service itself, while policy_ and exempt_ sit behind auto_. Setting
  // fail on one makes its writes fail, which is how tests prove that nothing was written; value
  // holds the exact stored text.
  MemoryConfig config_, policy_, exempt_;
  std::unique_ptr<ConfigStore> auto_;
  FakeHosts hosts_;
  FakeReplicator raft_;
  tracker::ConnTracker tracker_;
  bool gateway_node_ = true;
  int pokes_ = 0;
  // Declared after everything its raw pointers and callbacks refer to, so it is destroyed before
  // them. Keep that order when adding a dependency.
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

TEST_P(GatewayBlocksTest, ManualBlocksAreNormalisedAndGuarded) {
  struct Case {
    BlockRequest req;
    std::string stored;   // the stored range, when accepted
    std::string refusal;  // the message, when refused
  };
  const std::vector<Case> cases = {
      {{.CIDR = "203.0.113.7"}, "203.0.113.7/32", ""},
      {{.CIDR = " 2001:db8::1 "}, "2001:db8::1/128", ""},
      {{.CIDR = "::ffff:198.51.100.9"}, "198.51.100.9/32", ""},
      {{.CIDR = "10.1.2.3/8"}, "10.0.0.0/8", ""},
      {{.CIDR = "10.0.0.0/7"},
       "",
       "validation error: range \"10.0.0.0/7\" is too wide — /8 or "
       "narrower only"},
      {{.CIDR = "2001:db8::/31"},
       "",
       "validation error: range \"2001:db8::/31\" is too wide — "
       "/32 or narrower only"},
      {{.CIDR = ""}, "", "validation error: ip or CIDR is required"},
      {{.CIDR = "nonsense"}, "", "validation error: \"nonsense\" is not a valid IP address"},
      {{.CIDR = "198.51.100.0/24", .AdminIP = "198.51.100.77"},
       "",
       "validation error: 198.51.100.0/24 covers your own IP (198.51.100.77) — you would lose "
       "access to every routed service; set force to do it anyway"},
      {{.CIDR = "198.51.100.0/24", .Force = true, .AdminIP = "198.51.100.77"},
       "198.51.100.0/24",
       ""},
      // Never, not even with force: the nodes and loopback keep a way back in.
      {{.CIDR = "127.0.0.0/8", .Force = true},
       "",
       "validation error: 127.0.0.0/8 covers the loopback address 127.0.0.1"},
      {{.CIDR = "127.0.0.1", .AdminIP = "127.0.0.1"},
       "",
       "validation error: 127.0.0.1/32 covers the loopback address 127.0.0.1"},
      {{.CIDR = "::1", .Force = true},
       "",
       "validation error: ::1/128 covers the loopback address ::1"},
      {{.CIDR = "203.0.113.0/24", .Force = true},
       "",
       "validation error: 203.0.113.0/24 covers 203.0.113.10, an address of this cluster's own "
       "machines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.CIDR);
    auto got = service_->CreateBlock(ctx_, c.req);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      // The kind is checked as well as the text, because callers tell bad input from a failed
      // write by it.
      EXPECT_TRUE(got.error().Is(kErrValidation));
      EXPECT_EQ(got.error().Message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->CIDR, c.stored);
    EXPECT_EQ(got->Source, "manual");
    // No row sets TTLHours, and a block without a duration has no end.
    EXPECT_FALSE(got->ExpiresAt);
    EXPECT_TRUE(Find(c.stored));
  }
  // Five rows are accepted and nine refused, so this count also shows that a refusal wakes
  // nothing.
  EXPECT_EQ(pokes_, 5);
}

// Blocking a range again updates its row: id and creation time stay, while reason and expiry come
// from the new request. The second half checks the cap on the whole list.
TEST_P(GatewayBlocksTest, ReblockingReplacesAndTheListIsCapped) {
  auto first = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5",
                                            .Reason = "first",
                                            .TTLHours = 0.5,
                                            .AdminEmail = " a@example.com "});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ExpiresAt);
  // The end is measured from the block's own creation time, so 0.5 hours must give 30 minutes. The
  // cast truncates, so an end even slightly short of that would read as 29.
  auto ahead = *first->ExpiresAt - first->CreatedAt;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(ahead).count(), 30);
  EXPECT_EQ(first->CreatedBy, "a@example.com");
  // The /32 spelling and the bare address above normalise to the same range, which makes this a
  // replacement and not a second block. It names no duration, so the old expiry is dropped.
  auto again = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5/32", .Reason = " second "});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->BlockID, first->BlockID);
  EXPECT_EQ(Secs(again->CreatedAt), Secs(first->CreatedAt));
  ASSERT_EQ(Blocks().size(), 1u);
  EXPECT_EQ(Blocks()[0].Reason, "second");
  EXPECT_FALSE(Blocks()[0].ExpiresAt);  // now permanent
  // Both answers are the stored row: its id, and the update time of the write just made.
  EXPECT_NE(first->ID, 0u);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->ID, Blocks()[0].ID);
  EXPECT_EQ(Secs(again->UpdatedAt), Secs(Blocks()[0].UpdatedAt));
  EXPECT_NE(Secs(again->UpdatedAt), 0);
  EXPECT_EQ(again->Reason, "second");

  // With the one block already stored this makes 1023 + 1 = 1024 rows, exactly the cap.
  FillBlocks(1023);
  // The range is already in the list, yet it is refused too: at the cap, no exception is made for
  // a request that would only replace a row.
  auto full = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(),
            "validation error: block list is full (1024 entries) — remove stale entries first");
}

// Administrators who block at the same moment never take the list past its cap between them.
TEST_P(GatewayBlocksTest, ConcurrentBlocksStopAtTheCap) {
  // Leaves room for four more blocks, so of the twelve writers four must succeed and eight must be
  // refused.
  FillBlocks(1020);
  constexpr int kWriters = 12;
  std::atomic<int> made{0}, full{0};
  {
    // A jthread joins when it is destroyed, so closing this scope waits for all writers before the
    // counters and the table are read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop goes on changing it. Each writer blocks
      // its own address, so none of them merely replaces another's row.
      writers.emplace_back([&, i] {
        auto b = service_->CreateBlock(ctx_, {.CIDR = fmt::format("198.51.100.{}", i + 1)});
        if (b) {
          ++made;
        } else if (b.error().Is(kErrValidation)) {
          // An error of another kind is counted nowhere, so it would leave the two totals short of
          // twelve.
          ++full;
        }
      });
    }
  }
  EXPECT_EQ(Blocks().size(), 1024u);
  EXPECT_EQ(made.load(), 4);
  EXPECT_EQ(full.load(), kWriters - 4) << "the rest are told the list is full";
}

TEST_P(GatewayBlocksTest, ClusterWritesGoThroughTheLog) {
  // With the replicator enabled, the service submits its writes there. blocks_to tells the fake
  // which repository to apply them to, so the service and the test still find the rows in the
  // table.
  raft_.enabled = true;
  raft_.blocks_to = blocks_.get();
  auto b = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5"});
  ASSERT_TRUE(b);
  ASSERT_EQ(raft_.block_upserts.size(), 1u);
  ASSERT_TRUE(service_->DeleteBlock(ctx_, b->BlockID, {}));
  EXPECT_EQ(raft_.block_deletes, std::vector<std::string>{b->BlockID});
  EXPECT_TRUE(Blocks().empty());
  // A failed submit is the answer and wakes nothing.
  raft_.next = Error("raft: not the leader");
  // The create and delete above may have poked already, so only the change from here on counts.
  int before = pokes_;
  EXPECT_FALSE(service_->CreateBlock(ctx_, {.CIDR = "198.51.100.6"}));
  EXPECT_EQ(pokes_, before);
}

TEST_P(GatewayBlocksTest, UnblockingCanExemptTheRange) {
  // Longer than the note allows: of the 130 characters the exemption keeps the first 120 and adds
  // an ellipsis.
  std::string long_reason(130, 'r');
  auto b = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5", .Reason = long_reason});
  ASSERT_TRUE(b);
  ASSERT_TRUE(
      service_->DeleteBlock(ctx_, b->BlockID, {.Exempt = true, .AdminEmail = "a@example.com"}));
  EXPECT_TRUE(Blocks().empty());
  auto policy = service_->GetAutoBlock(ctx_);
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->Exempt.size(), 1u);
  EXPECT_EQ(policy->Exempt[0].CIDR, "198.51.100.5/32");
  EXPECT_EQ(policy->Exempt[0].Note, "unblocked by an admin (was: " + std::string(120, 'r') + "…)");
  EXPECT_EQ(policy->Exempt[0].CreatedBy, "a@example.com");

  // The same range again adds nothing and writes nothing.
  b = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5"});
  ASSERT_TRUE(b);
  // Any write to the exemptions would now fail, so a successful delete shows that the range was
  // found in the list and the store was left alone.
  exempt_.fail = Error("must not be written");
  ASSERT_TRUE(service_->DeleteBlock(ctx_, b->BlockID, {.Exempt = true}));
  // A full list keeps the block.
  b = service_->CreateBlock(ctx_, {.CIDR = "198.51.100.6"});
  ASSERT_TRUE(b);
  AutoBlockConfig full{.Enabled = false};
  for (int i = 0; i < 512; ++i)
    full.Exempt.push_back({.CIDR = fmt::format("10.9.{}.{}", i / 250, i % 250)});
  // Lifts the failure set above, or storing the full list would fail as well.
  exempt_.fail = Error("");
  ASSERT_TRUE(service_->SetAutoBlock(ctx_, {.Policy = full}));
  // The exemption has to fit before the block may go. Otherwise the range would end up unblocked
  // without the exemption that was asked for, and could be blocked again by the next pass.
  auto refused = service_->DeleteBlock(ctx_, b->BlockID, {.Exempt = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "validation error: exemption list is full (512 entries)");
  EXPECT_TRUE(Find("198.51.100.6/32"));
  // An unknown id is deleted successfully.
  EXPECT_TRUE(service_->DeleteBlock(ctx_, "000000000000", {.Exempt = true}));
}

TEST_P(GatewayBlocksTest, ExpiredBlocksAreSweptOnTheGatewayNodeOnly) {
  ASSERT_TRUE(service_->CreateBlock(ctx_, {.CIDR = "198.51.100.5", .TTLHours = 1}));
  ASSERT_TRUE(service_->CreateBlock(ctx_, {.CIDR = "198.51.100.6", .TTLHours = 3}));
  ASSERT_TRUE(service_->CreateBlock(ctx_, {.CIDR = "198.51.100.7"}));
  // Two hours ahead lies between the two durations: the one-hour block is due, the three-hour one
  // is not, and the third has no end at all.
  const TimePoint later = std::chrono::system_clock::now() + std::chrono::hours(2);
  // One block is already due at this time, so the 0 comes from the node's role alone.
  gateway_node_ = false;
  EXPECT_EQ(service_->ExpireBlocks(ctx_, later), 0);
  EXPECT_EQ(Blocks().size(), 3u);
  gateway_node_ = true;
  // On the gateway node but at the present time, when no block is due yet.
  EXPECT_EQ(service_->ExpireBlocks(ctx_, std::chrono::system_clock::now()), 0);
  EXPECT_EQ(service_->ExpireBlocks(ctx_, later), 1);
  EXPECT_FALSE(Find("198.51.100.5/32"));
  EXPECT_EQ(Blocks().size(), 2u);
}

TEST_P(GatewayBlocksTest, PolicyIsCheckedAndStoredUnderTwoKeys) {
  struct Case {
    AutoBlockConfig policy;
    std::string refusal;
  };
  // Each row sets one field and leaves the other at 0. That counts as not set, so a threshold of 0
  // passes although it lies outside 40 to 100. The rows sit on both sides of each limit.
  const std::vector<Case> cases = {
      {{.Threshold = 39}, "validation error: threshold must be between 40 and 100"},
      {{.Threshold = 101}, "validation error: threshold must be between 40 and 100"},
      {{.Threshold = 40}, ""},
      {{.Threshold = 100}, ""},
      {{.TTLHours = 2161}, "validation error: auto-block duration must be up to 2160 hours"},
      {{.TTLHours = -1}, "validation error: auto-block duration must be up to 2160 hours"},
      {{.TTLHours = 2160}, ""},
  };
  for (const Case& c : cases) {
    auto got = service_->SetAutoBlock(ctx_, {.Policy = c.policy});
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.refusal);
    }
  }
  AutoBlockConfig many;
  // One more than the 512 exemptions allowed.
  for (int i = 0; i < 513; ++i)
    many.Exempt.push_back({.CIDR = fmt::format("10.9.{}.{}", i / 250, i % 250)});
  EXPECT_FALSE(service_->SetAutoBlock(ctx_, {.Policy = many}));

  // Switching on from a public address spares it; from a private one nothing is added.
  ASSERT_TRUE(service_->SetAutoBlock(ctx_, {.Policy = {.Enabled = false}}));
  SwitchOn("192.168.1.5");
  EXPECT_TRUE(service_->GetAutoBlock(ctx_)->Exempt.empty());
  // The exact text matters here: the policy is stored without its exemptions, which have their own
  // key, and the unset numbers stay 0 instead of being filled with defaults.
  EXPECT_EQ(policy_.value, R"({"enabled":true,"threshold":0,"ttl_hours":0})");
  EXPECT_EQ(exempt_.value, "[]");
  // The caller's address is added on the change from off to on, so the policy has to be off again
  // before the second try.
  ASSERT_TRUE(service_->SetAutoBlock(ctx_, {.Policy = {.Enabled = false}}));
  SwitchOn("198.51.100.7");
  auto policy = service_->GetAutoBlock(ctx_);
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->Exempt.size(), 1u);
  EXPECT_EQ(policy->Exempt[0].CIDR, "198.51.100.7/32");
  EXPECT_EQ(policy->Exempt[0].Note, "your address when auto-block was switched on");
  // Already on: saving again adds nothing, and an unchanged policy writes nothing.
  AutoBlockConfig same = *policy;
  policy_.fail = Error("must not be written");
  exempt_.fail = Error("must not be written");
  EXPECT_TRUE(service_->SetAutoBlock(ctx_, {.Policy = same, .AdminIP = "198.51.100.8"}));
  EXPECT_EQ(service_->GetAutoBlock(ctx_)->Exempt.size(), 1u);

  // Duplicates collapse; a corrupt stored value is reported.
  policy_.fail = exempt_.fail = Error("");
  AutoBlockConfig dup{.Exempt = {{.CIDR = "198.51.100.7"}, {.CIDR = "198.51.100.7/32"}}};
  EXPECT_EQ(service_->SetAutoBlock(ctx_, {.Policy = dup})->Exempt.size(), 1u);
  // Well-formed JSON, but an array where an object is expected. Reading it must give an error and
  // not an empty policy, which would look like auto-blocking being off.
  policy_.value = "[1]";
  auto corrupt = service_->GetAutoBlock(ctx_);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Message().starts_with("gateway: corrupt auto-block config: "));
}

// The done-when of automatic blocking: a scanner is blocked within one pass, an ordinary user
// is not, and neither an administrator's address nor the cluster's own machines ever are.
TEST_P(GatewayBlocksTest, AutoBlockingBlocksTheScannerAndSparesWhoMustBeSpared) {
  const TimePoint now = std::chrono::system_clock::now();
  // Thirty seconds back, so that a pass run at now sees these clients as recent.
  const std::int64_t t = Secs(now) - 30;
  Feed(AccessLog::ScannerPattern("198.51.100.20", t));
  Feed(AccessLog::NormalPattern("198.51.100.21", t));
  Feed(AccessLog::ScannerPattern("198.51.100.22", t));       // an administrator's address
  Feed(AccessLog::ScannerPattern(std::string(kHostIP), t));  // a node of the cluster
  Feed(AccessLog::ScannerPattern("192.168.1.9", t));         // not public
  Feed(AccessLog::ScannerPattern("[2001:db8:5:6::1]", t));   // counted by its /64
  Feed(AccessLog::ScannerPattern("198.51.100.23", t));       // exempted below
  service_->NoteAdminAddress("198.51.100.22", now);

  // Off: nothing happens.
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 0);
  SwitchOn();
  // The policy is read, extended and saved as a whole, which keeps it enabled while the exemption
  // is added.
  AutoBlockConfig policy = *service_->GetAutoBlock(ctx_);
  ASSERT_TRUE(*policy.AddExempt("198.51.100.23", "", "", now));
  ASSERT_TRUE(service_->SetAutoBlock(ctx_, {.Policy = policy}));
  // The policy is on and scanners are waiting, so a pass that blocks nothing shows that only the
  // gateway node acts.
  gateway_node_ = false;
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 0);
  gateway_node_ = true;

  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 2);
  std::optional<Block> scanner = Find("198.51.100.20/32");
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->Source, "auto");
  EXPECT_EQ(scanner->CreatedBy, "auto-block");
  EXPECT_TRUE(scanner->Reason.starts_with("score ")) << scanner->Reason;
  ASSERT_TRUE(scanner->ExpiresAt);
  // 24 hours, as far as the store keeps fractions of a second.
  EXPECT_NEAR(std::chrono::duration<double>(*scanner->ExpiresAt - now).count(), 86400, 1);
  EXPECT_TRUE(Find("2001:db8:5:6::/64"));
  for (const char* spared : {"198.51.100.21/32", "198.51.100.22/32", "203.0.113.10/32",
                             "192.168.1.9/32", "198.51.100.23/32"}) {
    EXPECT_FALSE(Find(spared)) << spared;
  }
  // Already blocked: the next pass adds nothing.
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 0);

  // An expired block not yet swept is renewed under its id; one seen 11 minutes ago is not.
  const std::string id = scanner->BlockID;
  // An hour past the 24-hour expiry. No sweep has run, so the old row is still in the table and
  // the pass has to renew it instead of adding a second one.
  const TimePoint later = now + std::chrono::hours(25);
  // The first lines are 25 hours old by now, so the scanner has to be seen again to be judged
  // again.
  Feed(AccessLog::ScannerPattern("198.51.100.20", Secs(later) - 30));
  EXPECT_EQ(service_->AutoBlockPass(ctx_, later), 1);
  scanner = Find("198.51.100.20/32");
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->BlockID, id);
  EXPECT_GT(*scanner->ExpiresAt, later);
  // The renewed block has run out once more, but no new lines were fed since, and a client not
  // seen lately is not blocked again.
  EXPECT_EQ(service_->AutoBlockPass(ctx_, later + std::chrono::hours(25)), 0);
}

TEST_P(GatewayBlocksTest, AutoBlockingKeepsRoomForManualBlocks) {
  const TimePoint now = std::chrono::system_clock::now();
  for (int i = 0; i < 30; ++i) {
    Feed(AccessLog::ScannerPattern(fmt::format("198.51.100.{}", 100 + i), Secs(now) - 30));
  }
  SwitchOn();
  FillBlocks(955);
  // 955 + 5 = 960, where automatic blocking stops and leaves 64 of the 1024 entries for
  // administrators. The other 25 scanners stay unblocked, as the second pass shows.
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 5);
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 0);
}

TEST_P(GatewayBlocksTest, AutoBlockingBlocksTwentyAPass) {
  const TimePoint now = std::chrono::system_clock::now();
  for (int i = 0; i < 30; ++i) {
    Feed(AccessLog::ScannerPattern(fmt::format("198.51.100.{}", 100 + i), Secs(now) - 30));
  }
  SwitchOn();
  // Thirty scanners wait and one pass takes at most twenty. The next pass skips those already
  // blocked and takes the remaining ten.
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 20);
  EXPECT_EQ(service_->AutoBlockPass(ctx_, now), 10);
}

// Both flags must come from the current blocks and exemptions, matched against the clients that
// the tracker has seen.
TEST_P(GatewayBlocksTest, ConnectionsMarkBlockedAndExemptClients) {
  const std::int64_t t = Secs(std::chrono::system_clock::now()) - 30;
  Feed(AccessLog::NormalPattern("198.51.100.30", t));
  Feed(AccessLog::NormalPattern("198.51.100.31", t));
  Feed(AccessLog::NormalPattern("198.51.100.32", t));
  ASSERT_TRUE(service_->CreateBlock(ctx_, {.CIDR = "198.51.100.30"}));
  ASSERT_TRUE(service_->CreateBlock(ctx_, {.CIDR = "198.51.100.32"}));
  AutoBlockConfig policy{.Exempt = {{.CIDR = "198.51.100.31"}}};
  ASSERT_TRUE(service_->SetAutoBlock(ctx_, {.Policy = policy}));
  // An expired block marks nothing.
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, {.BlockID = "aaaaaaaaaaaa",
             .CIDR = "198.51.100.33/32",
             .Source = "manual",
             .ExpiresAt = std::chrono::system_clock::now() - std::chrono::minutes(1)}));
  // The row above went in through the repository, which accepts an end already in the past; the
  // service works out the end from a duration.
  Feed(AccessLog::NormalPattern("198.51.100.33", t));
  auto view = service_->Connections(ctx_, 50, 10);
  ASSERT_TRUE(view.available);
  // Holds the blocked flag first and the exempt flag second for each address.
  std::map<std::string, std::pair<bool, bool>> marks;
  for (const auto& c : view.top) marks[c.ip] = {c.is_blocked, c.is_exempt};
  EXPECT_EQ(marks["198.51.100.30"], std::pair(true, false));
  EXPECT_EQ(marks["198.51.100.31"], std::pair(false, true));
  EXPECT_EQ(marks["198.51.100.32"], std::pair(true, false));
  EXPECT_EQ(marks["198.51.100.33"], std::pair(false, false));
}

// Tests written with TEST_P need their suite instantiated; without that, gtest has no parameters
// to run them with.
KELDRA_DB_TEST_SUITE(GatewayBlocksTest);

}  // namespace
}  // namespace keldra::gateway::engine
