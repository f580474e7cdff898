#include "cluster/raft/fsm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/applier_thread.h"
#include "testing/db_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;

// Keeps the mark in memory and counts the writes.
class MemoryStore : public AppliedIndexStore {
 public:
  Result<Mark> Load(const Context&) override { return mark; }
  keldra::Status Store(const Context&, const Mark& m) override {
    mark = m;
    writes++;
    return Ok();
  }
  Mark mark;
  int writes = 0;
};

std::string Entry(CommandType type, std::string payload = "{}") {
  Command c;
  c.Type = type;
  c.Timestamp = std::chrono::system_clock::now();
  c.Payload = std::move(payload);
  return EncodeCommand(c);
}

constexpr CommandType kType = 50;
const std::string kLog = "log-a";

// An FSM on a fake clock whose retry pauses only move that clock, with one applier of kType that
// answers from a script (success once the script runs out).
class FSMTest : public ::testing::Test {
 protected:
  FSMTest()
      : fsm_(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}), clock_,
             [this](std::chrono::nanoseconds d) {
               pauses_.push_back(d);
               clock_.Advance(d);
             }) {
    fsm_.Register(kType, [this](std::uint64_t index, const Command&) -> keldra::Status {
      calls_.push_back(index);
      if (script_.empty()) return Ok();
      Error e = script_.front();
      if (script_.size() > 1 || !repeat_last_) script_.erase(script_.begin());
      return Fail(e);
    });
  }

  void Attach(std::uint64_t stored = 0, std::string log = kLog) {
    store_->mark = {stored, std::move(log)};
    fsm_.SetAppliedIndexStore(store_, kLog);
  }

  testing::FakeClock clock_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::vector<std::uint64_t> calls_;
  std::vector<Error> script_;
  bool repeat_last_ = false;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  FSM fsm_;
};

TEST_F(FSMTest, SkipsWhatTheStoredWatermarkCoversOfTheSameLogOnly) {
  Attach(100);
  for (std::uint64_t i = 1; i <= 100; i++) EXPECT_FALSE(fsm_.Apply(i, Entry(kType)));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(fsm_.ApplyEvents().Size(), 0u);
  EXPECT_EQ(fsm_.AppliedIndex(), 100u);
  fsm_.Apply(101, Entry(kType));
  EXPECT_EQ(calls_, std::vector<std::uint64_t>{101});
}

TEST_F(FSMTest, AWatermarkOfAnotherLogSkipsNothing) {
  // Written before this node's consensus state was wiped and a new log began.
  Attach(100, "log-of-before-the-wipe");
  fsm_.Apply(1, Entry(kType));
  EXPECT_EQ(calls_, std::vector<std::uint64_t>{1});
  EXPECT_EQ(fsm_.DurableIndex(), 1u);
  EXPECT_EQ(store_->mark.log_id, kLog);
}

std::string EntryWithID(std::string id) {
  Command c;
  c.Type = kType;
  c.Payload = "{}";
  c.ID = std::move(id);
  return EncodeCommand(c);
}

// A submit retried after its first attempt reached the log appears twice; only the first is
// applied, also when the first lies below the watermark of a restarted node.
TEST_F(FSMTest, AppliesEachSubmitIDOnce) {
  Attach(2);
  EXPECT_FALSE(fsm_.Apply(1, EntryWithID("x")));  // in the database already
  EXPECT_FALSE(fsm_.Apply(2, EntryWithID("y")));
  EXPECT_FALSE(fsm_.Apply(3, EntryWithID("x")));  // the retry of 1
  EXPECT_FALSE(fsm_.Apply(4, EntryWithID("z")));
  EXPECT_FALSE(fsm_.Apply(5, EntryWithID("z")));
  EXPECT_FALSE(fsm_.Apply(6, EntryWithID("")));
  EXPECT_FALSE(fsm_.Apply(7, EntryWithID("")));  // entries of older nodes carry no id
  EXPECT_EQ(calls_, (std::vector<std::uint64_t>{4, 6, 7}));
  EXPECT_EQ(fsm_.AppliedIndex(), 7u);
  EXPECT_EQ(fsm_.DurableIndex(), 7u);
}

TEST_F(FSMTest, WithoutAStoreNothingIsSkipped) {
  fsm_.Apply(1, Entry(kType));
  fsm_.Apply(1, Entry(kType));
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(fsm_.DurableIndex(), 0u);
}

TEST_F(FSMTest, WritesTheWatermarkAtMostEveryTwoSeconds) {
  Attach();
  fsm_.Apply(4, Entry(kType));
  EXPECT_EQ(store_->mark.index, 4u);
  clock_.Advance(2500ms);
  fsm_.Apply(5, Entry(kType));
  clock_.Advance(1s);
  fsm_.Apply(6, Entry(kType));
  EXPECT_EQ(store_->mark.index, 5u);
  EXPECT_EQ(fsm_.DurableIndex(), 6u);
  EXPECT_EQ(store_->writes, 2);
}

TEST_F(FSMTest, RetriesTransientErrorsWithDoublingPauses) {
  Attach();
  script_ = {Error("DATABASE IS LOCKED"), Error("database is locked")};
  EXPECT_FALSE(fsm_.Apply(1, Entry(kType)));
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{250ms, 500ms}));
  EXPECT_EQ(fsm_.DurableIndex(), 1u);
  EXPECT_FALSE(fsm_.Stalled());
}

TEST_F(FSMTest, AnUnknownTypeWrappedInATransientTextIsNotRetried) {
  Attach();
  script_ = {WrapAs(kErrUnknownCommandType, "connection refused", Error("x"))};
  auto response = fsm_.Apply(1, Entry(kType));
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->Is(kErrUnknownCommandType));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(fsm_.DurableIndex(), 1u);
}

// An entry this node's database did not take is neither skipped nor counted as applied: the
// state machine stays at it, later entries wait, and the next attempt that stores it goes on.
TEST_F(FSMTest, AnEntryThatCannotBeStoredStallsUntilAnAttemptStoresIt) {
  Attach();
  fsm_.Apply(1, Entry(kType));
  const Error down = WrapAs(db::kErrDatabase,
                            "Cannot establish connection to the database: the database system "
                            "is starting up",
                            Error("x"));
  script_ = {down, down};
  for (int attempt = 1; attempt <= 2; attempt++) {
    auto refused = fsm_.Attempt(2, Entry(kType));
    EXPECT_FALSE(refused.Stored);
    ASSERT_TRUE(refused.Response);
    EXPECT_TRUE(fsm_.Stalled());
    EXPECT_EQ(fsm_.AppliedIndex(), 1u);
    EXPECT_EQ(fsm_.DurableIndex(), 1u);
  }
  EXPECT_EQ(fsm_.StalledSince(), clock_.Now());
  EXPECT_EQ(fsm_.LastApplyError(),
            "index 2, type 50: Cannot establish connection to the database: the database system "
            "is starting up")
      << "shown in the status";
  EXPECT_EQ(fsm_.ApplyEvents().Size(), 1u) << "no event for an entry not stored";
  EXPECT_TRUE(fsm_.Snapshot()) << "a snapshot is of the state before the entry";

  auto stored = fsm_.Attempt(2, Entry(kType));
  EXPECT_TRUE(stored.Stored);
  EXPECT_FALSE(stored.Response);
  EXPECT_FALSE(fsm_.Stalled());
  EXPECT_EQ(fsm_.StalledSince(), std::nullopt);
  EXPECT_EQ(fsm_.AppliedIndex(), 2u);
  EXPECT_EQ(fsm_.DurableIndex(), 2u);
  EXPECT_EQ(fsm_.PassedOver(), 0u);
  EXPECT_FALSE(fsm_.Apply(3, Entry(kType)));
  EXPECT_EQ(calls_, (std::vector<std::uint64_t>{1, 2, 2, 2, 3}));
}

// Apply attempts an entry until it is stored, pausing longer after each failure up to 5 s, and
// a command id is remembered only once its entry is stored: the retry is not taken for a repeat.
TEST_F(FSMTest, ApplyRetriesWithGrowingPausesAndRemembersTheIDOnlyOnceStored) {
  Attach();
  script_ = std::vector<Error>(7, Error(kErrDeadlineExceeded));
  EXPECT_FALSE(fsm_.Apply(1, EntryWithID("once")));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 1s, 2s, 4s, 5s, 5s}));
  EXPECT_EQ(calls_.size(), 8u);
  EXPECT_EQ(fsm_.DurableIndex(), 1u);
  EXPECT_FALSE(fsm_.Apply(2, EntryWithID("once")));
  EXPECT_EQ(calls_.size(), 8u) << "the repeat of a stored command is skipped";
}

TEST_F(FSMTest, AnInterruptedApplyGivesUpWithoutMovingOn) {
  Attach();
  script_ = {Error(kErrDeadlineExceeded)};
  repeat_last_ = true;
  fsm_.Interrupt();
  auto response = fsm_.Apply(1, Entry(kType));
  ASSERT_TRUE(response);
  EXPECT_TRUE(fsm_.Stalled());
  EXPECT_EQ(fsm_.AppliedIndex(), 0u);
  EXPECT_EQ(fsm_.DurableIndex(), 0u);
}

// Only what every node refuses alike is passed over; a failure to store, however the driver
// words it, stalls.
TEST(StoreFailureTest, TellsAFailureToStoreFromARefusalEveryNodeGivesAlike) {
  struct Case {
    const char* name;
    Error err;
    bool store_failure;
  };
  const Case cases[] = {
      {"connection refused by a stopped server",
       WrapAs(db::kErrDatabase,
              "Cannot establish connection to the database. No such file or directory", Error("x")),
       true},
      {"server starting",
       WrapAs(db::kErrDatabase, "FATAL: the database system is starting up", Error("x")), true},
      {"read-only database",
       WrapAs(db::kErrDatabase, "attempt to write a readonly database", Error("x")), true},
      {"disk full", WrapAs(db::kErrDatabase, "database or disk is full", Error("x")), true},
      {"any other database failure",
       WrapAs(db::kErrDatabase, "whatever the driver says", Error("x")), true},
      {"database failure under a step's words",
       Wrap("after 3 rows", WrapAs(db::kErrDatabase, "gone", Error("x"))), true},
      {"applier's own budget ran out", Error(kErrDeadlineExceeded), true},
      {"database trouble in text only",
       Error("users: insert: server closed the connection unexpectedly"), true},
      {"a refusal by the subsystem's rules", Refused("gateway: route taken", "route taken"), false},
      {"a constraint refused the row",
       WrapAs(db::kErrConstraint, "UNIQUE constraint failed", Error("x")), false},
      {"a record the command names is gone", Error(db::kErrRecordNotFound), false},
      {"a payload its applier cannot read", Error("raft: ConnectorUpsert requires fingerprint"),
       false},
      {"unknown type in the words of a connection failure",
       WrapAs(kErrUnknownCommandType, "connection refused", Error("x")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FSM::IsStoreFailure(c.err), c.store_failure) << c.name;
  }
}

// The failures the drivers themselves give for a database that does not answer.
TEST(StoreFailureTest, ADatabaseThatDoesNotAnswerIsAFailureToStore) {
  testing::TempDir dir;
  auto sqlite = db::Database::OpenSQLite(dir.Join("missing/dir/keldra.db"));
  ASSERT_FALSE(sqlite);
  EXPECT_TRUE(FSM::IsStoreFailure(sqlite.error())) << sqlite.error().Message();
  const int port = testing::FreePort();
  auto pg = db::Database::OpenPostgres("host=127.0.0.1 port=" + std::to_string(port) +
                                           " user=keldra dbname=keldra connect_timeout=5",
                                       {});
  ASSERT_FALSE(pg);
  EXPECT_TRUE(FSM::IsStoreFailure(pg.error())) << pg.error().Message();
}

TEST_F(FSMTest, APermanentErrorCountsAsAppliedAndIsAnswered) {
  Attach();
  script_ = {Error("bad payload")};
  auto response = fsm_.Apply(3, Entry(kType));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Message(), "bad payload");
  EXPECT_EQ(calls_.size(), 1u);  // not retried
  EXPECT_EQ(fsm_.DurableIndex(), 3u);
  EXPECT_EQ(fsm_.ApplyEvents().Size(), 1u);
  EXPECT_EQ(fsm_.LastApplyError(), "index 3, type 50: bad payload") << "shown in the status";
}

TEST_F(FSMTest, TheFourthFailureOfOneIndexIsPoisonAndClearsTheAnswer) {
  // No watermark, so the same index is applied again each time (as after restarts).
  script_ = {Error("bad payload")};
  repeat_last_ = true;
  for (int attempt = 1; attempt <= 3; attempt++) {
    auto response = fsm_.Apply(7, Entry(kType));
    ASSERT_TRUE(response) << attempt;
  }
  EXPECT_FALSE(fsm_.Apply(7, Entry(kType)));
  EXPECT_EQ(fsm_.LastApplyError(), "index 7, type 50: bad payload")
      << "a poisoned entry is not silent either";
  // Counting starts afresh for that index afterwards.
  EXPECT_TRUE(fsm_.Apply(7, Entry(kType)));
}

TEST_F(FSMTest, TheFailureTableResetsPastItsBound) {
  script_ = {Error("bad payload")};
  repeat_last_ = true;
  for (int i = 0; i < 3; i++) fsm_.Apply(1, Entry(kType));
  for (std::uint64_t i = 2; i <= 4097; i++) fsm_.Apply(i, Entry(kType));
  // Index 1's three failures were forgotten with the reset: this is its first again.
  EXPECT_TRUE(fsm_.Apply(1, Entry(kType)));
}

TEST_F(FSMTest, UndecodableAndUnknownEntriesAdvanceWithoutAnEvent) {
  Attach();
  EXPECT_EQ(fsm_.LastApplyError(), "");
  auto undecodable = fsm_.Apply(1, "not json");
  ASSERT_TRUE(undecodable);
  EXPECT_TRUE(undecodable->Message().starts_with("decode command: "));
  EXPECT_TRUE(fsm_.LastApplyError().starts_with("index 1, type 0: ")) << fsm_.LastApplyError();
  auto unknown = fsm_.Apply(2, Entry(999));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->Is(kErrUnknownCommandType));
  EXPECT_EQ(fsm_.LastApplyError(), "index 2, type 999: raft: unknown command type");
  EXPECT_EQ(fsm_.DurableIndex(), 2u);
  EXPECT_EQ(fsm_.ApplyEvents().Size(), 0u);
}

TEST_F(FSMTest, TheEventQueueDropsItsOldestWhenFull) {
  for (std::uint64_t i = 1; i <= 1025; i++) fsm_.Apply(i, Entry(kType));
  EXPECT_EQ(fsm_.ApplyEvents().Size(), 1024u);
  EXPECT_EQ(fsm_.ApplyEvents().TryPop()->Index, 2u);
}

class FixedRestorer : public Restorer {
 public:
  explicit FixedRestorer(RestoreResult r) : result(r) {}
  Result<RestoreResult> Restore(std::string, std::uint64_t local) override {
    seen_local = local;
    return result;
  }
  RestoreResult result;
  std::uint64_t seen_local = 0;
};

TEST_F(FSMTest, RestoresKeepOrResetTheWatermark) {
  Attach();
  fsm_.Apply(1, Entry(kType));
  script_ = {Error(kErrDeadlineExceeded)};
  repeat_last_ = true;
  fsm_.Attempt(2, Entry(kType));
  ASSERT_TRUE(fsm_.Stalled());

  auto skipping = std::make_shared<FixedRestorer>(RestoreResult{.Index = 1, .Skipped = true});
  fsm_.SetRestorer(skipping);
  ASSERT_TRUE(fsm_.Restore("snapshot"));
  EXPECT_EQ(skipping->seen_local, 1u);
  EXPECT_TRUE(fsm_.Stalled());
  EXPECT_EQ(fsm_.DurableIndex(), 1u);

  fsm_.SetRestorer(std::make_shared<FixedRestorer>(RestoreResult{.Index = 0}));
  ASSERT_TRUE(fsm_.Restore("snapshot"));
  EXPECT_FALSE(fsm_.Stalled());
  EXPECT_EQ(fsm_.DurableIndex(), 0u);
  EXPECT_EQ(store_->mark.index, 0u);
}

TEST(ApplierThreadTest, HandsEntriesToTheFSMOffTheCallerAndHoldsThemWhileADumpIsRead) {
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread::id applier_thread;
  fsm.Register(kType, [&](std::uint64_t, const Command&) -> keldra::Status {
    applier_thread = std::this_thread::get_id();
    released.wait();
    return Fail(Error("applier says no"));
  });
  ApplierThread runner(&fsm);
  runner.Apply(1, Entry(kType), false);
  auto busy = runner.PrepareSnapshot();
  EXPECT_FALSE(busy);
  release.set_value();
  auto outcome = runner.Wait(1, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->Message(), "applier says no");
  EXPECT_NE(applier_thread, std::this_thread::get_id());
  ASSERT_TRUE(runner.PrepareSnapshot());

  // While the dump is being read, entries wait: the dump stays the state at index 1.
  runner.Apply(2, Entry(kType), false);
  EXPECT_FALSE(runner.Wait(2, std::chrono::steady_clock::now() + 200ms));
  EXPECT_TRUE(runner.Snapshot());
  EXPECT_TRUE(runner.Wait(2, std::chrono::steady_clock::now() + 10s));
  runner.FinishSnapshot();
}

// Records which entries the FSM applied, in order, and on which thread.
struct AppliedLog {
  std::mutex mu;
  std::vector<std::uint64_t> order;
  std::map<std::uint64_t, std::thread::id> by;
};

void RecordInto(FSM& fsm, AppliedLog& log) {
  fsm.Register(kType, [&log](std::uint64_t index, const Command&) -> keldra::Status {
    std::lock_guard lock(log.mu);
    log.order.push_back(index);
    log.by[index] = std::this_thread::get_id();
    return Ok();
  });
}

TEST(ApplierThreadTest, SubmittersApplyTheirOwnEntriesOnceEachAndInLogOrder) {
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  AppliedLog applied;
  RecordInto(fsm, applied);
  ApplierThread runner(&fsm);

  // A lone submitter: nothing else wakes for its entry, it applies it itself.
  runner.Apply(1, Entry(kType), true);
  ASSERT_TRUE(runner.Wait(1, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(applied.by[1], std::this_thread::get_id());

  // Eight submitters and entries of nobody's here (forwarded by followers) in between, handed
  // over as the engine's loop does: each submitter learns its index once its entry is queued.
  constexpr std::uint64_t kLast = 600;
  constexpr int kSubmitters = 8;
  std::vector<std::promise<void>> queued(kLast + 1);
  std::vector<std::thread> submitters;
  std::atomic<int> failures{0};
  for (int w = 0; w < kSubmitters; ++w) {
    submitters.emplace_back([&, w] {
      for (std::uint64_t i = 2 + w; i <= kLast; i += kSubmitters) {
        if (i % 5 == 0) continue;
        queued[i].get_future().wait();
        if (!runner.Wait(i, std::chrono::steady_clock::now() + 30s)) failures++;
      }
    });
  }
  for (std::uint64_t i = 2; i <= kLast; ++i) {
    bool mine = i % 5 != 0;
    runner.Apply(i, Entry(kType), mine);
    if (mine) queued[i].set_value();
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(runner.Wait(kLast, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(runner.CaughtUp());
  std::lock_guard lock(applied.mu);
  ASSERT_EQ(applied.order.size(), kLast);
  for (std::uint64_t i = 1; i <= kLast; ++i) EXPECT_EQ(applied.order[i - 1], i);
  // Nobody's entries are the applier thread's; every submitter's entry was applied by a
  // submitter (its own or one waiting behind it), never by that thread.
  const std::thread::id applier = applied.by[5];
  EXPECT_NE(applier, std::this_thread::get_id());
  for (std::uint64_t i = 2; i <= kLast; ++i) {
    if (i % 5 == 0) {
      EXPECT_EQ(applied.by[i], applier) << i;
    } else {
      EXPECT_NE(applied.by[i], applier) << i;
    }
  }
}

TEST(ApplierThreadTest, AnEntryItsSubmitterGaveUpOnIsAppliedAllTheSame) {
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  AppliedLog applied;
  std::promise<void> release;
  auto released = release.get_future().share();
  fsm.Register(kType, [&](std::uint64_t index, const Command&) -> keldra::Status {
    if (index == 1) released.wait();
    std::lock_guard lock(applied.mu);
    applied.order.push_back(index);
    applied.by[index] = std::this_thread::get_id();
    return Ok();
  });
  {
    ApplierThread runner(&fsm);
    // Entry 1 holds the applier's thread; the submitter of 2 stops waiting before it is free.
    runner.Apply(1, Entry(kType), false);
    runner.Apply(2, Entry(kType), true);
    auto gave_up = runner.Wait(2, std::chrono::steady_clock::now() + 50ms);
    ASSERT_FALSE(gave_up);
    EXPECT_TRUE(gave_up.error().Is(kErrDeadlineExceeded));
    release.set_value();
    ASSERT_TRUE(runner.Wait(2, std::chrono::steady_clock::now() + 10s));
    EXPECT_NE(applied.by[2], std::this_thread::get_id());
    EXPECT_TRUE(runner.CaughtUp());

    // One whose submitter never came is applied when the node stops.
    runner.Apply(3, Entry(kType), true);
  }
  std::lock_guard lock(applied.mu);
  EXPECT_EQ(applied.order, (std::vector<std::uint64_t>{1, 2, 3}));
}

// An entry the database does not take stays first: its submitter's wait ends, the applier's
// thread tries it again (never a later entry first), and once it is stored everything behind it
// follows in order.
TEST(ApplierThreadTest, AnEntryNotStoredIsRetriedAndTheEntriesBehindItWait) {
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  AppliedLog applied;
  std::atomic<bool> database_up{false};
  std::atomic<int> refused{0};
  fsm.Register(kType, [&](std::uint64_t index, const Command&) -> keldra::Status {
    if (index == 2 && !database_up.load()) {
      refused++;
      return Fail(
          WrapAs(db::kErrDatabase, "Cannot establish connection to the database", Error("x")));
    }
    std::lock_guard lock(applied.mu);
    applied.order.push_back(index);
    return Ok();
  });
  ApplierThread runner(&fsm);
  runner.Apply(1, Entry(kType), true);
  ASSERT_TRUE(runner.Wait(1, std::chrono::steady_clock::now() + 10s));
  runner.Apply(2, Entry(kType), true);
  runner.Apply(3, Entry(kType), false);
  runner.Apply(4, Entry(kType), true);
  auto unknown = runner.Wait(2, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrDeadlineExceeded));
  // The thread keeps trying entry 2, and nothing after it is applied meanwhile.
  ASSERT_TRUE(testing::Eventually([&] { return refused.load() >= 3; }));
  EXPECT_TRUE(fsm.Stalled());
  EXPECT_FALSE(runner.CaughtUp());
  EXPECT_EQ(fsm.AppliedIndex(), 1u);
  {
    std::lock_guard lock(applied.mu);
    EXPECT_EQ(applied.order, (std::vector<std::uint64_t>{1}));
  }
  EXPECT_FALSE(runner.PrepareSnapshot()) << "no snapshot while an entry waits";

  database_up = true;
  // The applier hears that the database is back at its next try; a submitter that asks before
  // then is told its entry is made and applied later, rather than kept waiting for that try.
  ASSERT_TRUE(testing::Eventually([&] { return fsm.AppliedIndex() >= 3; }));
  auto fourth = runner.Wait(4, std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(fourth) << fourth.error().Message();
  EXPECT_FALSE(fourth->has_value());
  EXPECT_FALSE(fsm.Stalled());
  EXPECT_TRUE(runner.CaughtUp());
  std::lock_guard lock(applied.mu);
  EXPECT_EQ(applied.order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// A submitter whose entry (or one before it) the database refuses twice in a row or more stops
// waiting then: the entry is committed, and it is applied once the database is back, which no
// deadline of a submitter's can tell. One refusal alone (a passing lock) is waited through; a
// submitter that comes once the outage is known is answered at once, not at the next retry.
TEST(ApplierThreadTest, ASubmitterStopsWaitingOnceTheDatabaseRefusesTwice) {
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  std::atomic<bool> database_up{false};
  std::atomic<int> refusals_left{1};
  fsm.Register(kType, [&](std::uint64_t, const Command&) -> keldra::Status {
    if (database_up.load()) return Ok();
    if (refusals_left.load() > 0) {
      refusals_left--;
      return Fail(WrapAs(db::kErrDatabase, "database is locked", Error("x")));
    }
    if (refusals_left.load() == 0) return Ok();
    return Fail(
        WrapAs(db::kErrDatabase, "Cannot establish connection to the database", Error("x")));
  });
  ApplierThread runner(&fsm);
  runner.Apply(1, Entry(kType), true);
  auto through = runner.Wait(1, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(through) << "one refusal is waited through: " << through.error().Message();

  refusals_left = -1;  // the database is down from here on
  runner.Apply(2, Entry(kType), true);
  runner.Apply(3, Entry(kType), true);
  auto second = runner.Wait(3, std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrApplyStalled)) << second.error().Message();
  auto again = runner.Wait(2, std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrApplyStalled)) << again.error().Message();
  // Writes that come once the outage is known are answered as they ask, none waiting for the
  // next retry: a deadline already past would otherwise be all they heard.
  for (std::uint64_t index = 4; index <= 11; ++index) {
    runner.Apply(index, Entry(kType), true);
    auto later = runner.Wait(index, std::chrono::steady_clock::now());
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Is(kErrApplyStalled)) << later.error().Message();
  }

  database_up = true;
  ASSERT_TRUE(testing::Eventually([&] { return runner.CaughtUp(); }));
  auto applied = runner.Wait(11, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(applied) << applied.error().Message();
}

// Shutting down does not wait for a database that does not come back; what was not stored is
// left for the next start.
TEST(ApplierThreadTest, AStalledEntryDoesNotHoldUpShutDown) {
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  std::atomic<int> calls{0};
  fsm.Register(kType, [&](std::uint64_t, const Command&) -> keldra::Status {
    calls++;
    return Fail(WrapAs(db::kErrDatabase, "database or disk is full", Error("x")));
  });
  {
    ApplierThread runner(&fsm);
    runner.Apply(1, Entry(kType), false);
    runner.Apply(2, Entry(kType), false);
    ASSERT_TRUE(testing::Eventually([&] { return calls.load() >= 2; }));
  }
  EXPECT_EQ(fsm.AppliedIndex(), 0u);
  EXPECT_TRUE(fsm.Stalled());
}

class AppliedIndexStoreTest : public keldra::testing::DatabaseTest {};

TEST_P(AppliedIndexStoreTest, KeepsOneRowWithTheLogItBelongsTo) {
  ASSERT_TRUE(db::AutoMigrate(Db(), RaftApplyStateTable()));
  SQLAppliedIndexStore store(&Db());
  auto ctx = Context::Background();
  auto empty = store.Load(ctx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->index, 0u);
  ASSERT_TRUE(store.Store(ctx, {5, "log-a"}));
  ASSERT_TRUE(store.Store(ctx, {9, "log-b"}));
  auto mark = store.Load(ctx);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->index, 9u);
  EXPECT_EQ(mark->log_id, "log-b");
}

KELDRA_DB_TEST_SUITE(AppliedIndexStoreTest);

}  // namespace
}  // namespace keldra::cluster::raft
