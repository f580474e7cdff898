/*
 * Tests the run repository, AssertNotBusy and SyncRuns together against a real table and real job
 * files in a temporary directory. Queue and SetStatus stand in for the service and the controller:
 * one writes a job and its run, the other the status that SyncRuns then reads. The fake clock
 * gives start times, while the queue file goes by the system clock. Each test drives runs through
 * these helpers and reads the rows back.
 */
#include "appbackup/server/runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appbackup/jobfiles.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::appbackup::server {
namespace {

using namespace std::chrono_literals;

class RunsTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RunsTable()));
    runs_ = NewRunRepository(Db(), clock_);
  }

  // Queues a job the way the service does: the job in the queue file, then its run.
  RunEntity Queue(const std::string& id, const std::string& project, std::uint64_t host = 1,
                  std::string kind = "backup") {
    // The queue keeps jobs by the real time, whatever the repository's clock says.
    Job job{
        .id = id, .kind = kind, .project = project, .created_at = std::chrono::system_clock::now()};
    // The job goes in before its run, since a queued run without a job in the queue is what
    // SyncRuns fails.
    EXPECT_TRUE(AppendJob(dir_.Path(), job));
    RunEntity run{.job_id = id,
                  .host_id = host,
                  .project = project,
                  .kind = kind,
                  .phase = "queued",
                  .message = "queued",
                  .detail = R"({"paths":null,"snapshot_id":"","targets":null})",
                  .started_at = clock_.Now()};
    EXPECT_TRUE(runs_->Upsert(ctx_, run));
    // Gives each run its own start time, one second apart, so that newest first has a single right
    // answer.
    clock_.Advance(1s);
    return run;
  }

  // Reads the present statuses and writes them all back with one replaced, so the statuses of
  // other jobs survive. A failing ASSERT here leaves only this helper, not the test that called
  // it.
  void SetStatus(const std::string& id, JobStatus status) {
    auto file = ReadStatus(dir_.Path());
    ASSERT_TRUE(file);
    std::map<std::string, JobStatus> all =
        *file ? (*file)->statuses : std::map<std::string, JobStatus>{};
    status.id = id;
    all[id] = status;
    ASSERT_TRUE(WriteStatus(dir_.Path(), 1, all));
  }

  // The repository keeps a reference to this clock, so the clock is declared before runs_ and
  // destroyed after it.
  keldra::testing::FakeClock clock_;
  keldra::testing::TempDir dir_;
  std::unique_ptr<RunRepository> runs_;
  Context ctx_ = Context::Background();
};

// Follows one run from queued through running to succeeded, and checks at each stage both the
// stored row and whether the application counts as busy.
TEST_P(RunsTest, AQueuedRunFollowsTheControllersStatusAndFreesTheApplication) {
  RunEntity queued = Queue("00000000000000a1", "app");
  // The limit 0 is out of range and means the default of 50.
  auto listed = runs_->ListByProject(ctx_, 1, "app", 0);
  ASSERT_TRUE(listed && listed->size() == 1u);
  // JSON of a queued run: the zero finish time, no snapshot, never the detail.
  std::string json = record::ToJson((*listed)[0]).dump();
  EXPECT_THAT(json, ::testing::HasSubstr(R"("finished_at":"0001-01-01T00:00:00Z")"));
  // phase and message are neighbours only because the empty snapshot_id that lies between them in
  // the field list is left out.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("phase":"queued","message":"queued")"));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("snapshot_id")));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("detail")));

  auto busy = AssertNotBusy(ctx_, *runs_, 1, "app");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrJobBusy));
  // Busy is a matter of host and project together: the same project on host 2 and another project
  // on host 1 are both free.
  EXPECT_TRUE(AssertNotBusy(ctx_, *runs_, 2, "app"));
  EXPECT_TRUE(AssertNotBusy(ctx_, *runs_, 1, "other"));

  SetStatus(queued.job_id,
            {.phase = "running", .step = "backup", .message = "snapshotting 3 locations"});
  ASSERT_TRUE(SyncRuns(ctx_, *runs_, dir_.Path()));
  auto running = runs_->GetByJobID(ctx_, queued.job_id);
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->phase, "running");
  EXPECT_EQ((*running)->message, "backup snapshotting 3 locations");
  // The save by SyncRuns must land on the row made at queueing, so the id and the birth time are
  // those listed before.
  EXPECT_EQ((*running)->id, (*listed)[0].id);
  EXPECT_EQ((*running)->created_at, (*listed)[0].created_at);

  // The job has ended, but until the runs are listed again its run still counts.
  TimePoint finished = clock_.Now();
  SetStatus(queued.job_id, {.phase = "succeeded",
                            .step = "done",
                            .message = "backup of app completed",
                            .snapshot_id = "0123abcd",
                            .finished_at = finished,
                            .log = {"appjob step=stop", "appjob: done"}});
  // The status file already says succeeded, but the table still says running, and the table is
  // what AssertNotBusy reads.
  EXPECT_FALSE(AssertNotBusy(ctx_, *runs_, 1, "app"));
  std::vector<std::string> succeeded;
  ASSERT_TRUE(SyncRuns(ctx_, *runs_, dir_.Path(),
                       [&](const RunEntity& r) { succeeded.push_back(r.job_id); }));
  EXPECT_EQ(succeeded, (std::vector<std::string>{queued.job_id}));
  auto done = runs_->GetByJobID(ctx_, queued.job_id);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->phase, "succeeded");
  EXPECT_EQ((*done)->message, "done backup of app completed");
  EXPECT_EQ((*done)->snapshot_id, "0123abcd");
  EXPECT_EQ((*done)->finished_at, finished);
  // The log has replaced the JSON written at queueing.
  EXPECT_EQ((*done)->detail, R"(["appjob step=stop","appjob: done"])");
  EXPECT_TRUE(AssertNotBusy(ctx_, *runs_, 1, "app"));
  // A finished run is not synchronised again.
  succeeded.clear();
  ASSERT_TRUE(SyncRuns(ctx_, *runs_, dir_.Path(),
                       [&](const RunEntity& r) { succeeded.push_back(r.job_id); }));
  // The row is no longer active, so the second pass does not load it and the callback stays silent
  // although the status file still says succeeded.
  EXPECT_TRUE(succeeded.empty());
}

// Two queued runs of one project, neither with a status: the one with a job in the queue file must
// stay queued, the other must be failed.
TEST_P(RunsTest, ARunWhoseJobLeftTheQueueUnrunFails) {
  RunEntity kept = Queue("00000000000000b1", "app");
  RunEntity lost{.job_id = "00000000000000b2",
                 .host_id = 1,
                 .project = "app",
                 .kind = "backup",
                 .phase = "queued",
                 .message = "queued",
                 .started_at = clock_.Now()};
  // Only the row is written, with no AppendJob, which is how a run looks after its job has left
  // the queue. The repository itself does not refuse a second active run for the project.
  ASSERT_TRUE(runs_->Upsert(ctx_, lost));
  ASSERT_TRUE(SyncRuns(ctx_, *runs_, dir_.Path()));
  auto gone = runs_->GetByJobID(ctx_, lost.job_id);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->phase, "failed");
  EXPECT_EQ((*gone)->error, "the job left the queue without being run");
  // No status supplies a finish time here, so SyncRuns has to set one itself.
  EXPECT_NE((*gone)->finished_at, TimePoint{});
  auto still = runs_->GetByJobID(ctx_, kept.job_id);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->phase, "queued");
}

// Sixty runs are more than the default limit of 50 and fewer than the maximum of 200, so a
// fallback and a full listing give different sizes.
TEST_P(RunsTest, ListingIsNewestFirstAndLimited) {
  for (int i = 0; i < 60; ++i) {
    // Even numbers go to host 1 and odd ones to host 2, 30 each. The id is the number in hex
    // padded to 16 digits, so i = 10 gives 000000000000c00a.
    Queue(fmt::format("{:016x}", 0xc000 + i), "app", i % 2 == 0 ? 1 : 2);
  }
  struct Case {
    std::uint64_t host;
    int limit;
    std::size_t want;
  } cases[] = {{0, 0, 50}, {0, -1, 50}, {0, 500, 50}, {0, 200, 60}, {1, 200, 30}, {2, 5, 5}};
  for (const Case& c : cases) {
    auto got = runs_->ListByProject(ctx_, c.host, "app", c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.want) << c.host << " " << c.limit;
    for (const RunEntity& r : *got) {
      if (c.host != 0) {
        EXPECT_EQ(r.host_id, c.host);
      }
    }
    for (std::size_t i = 1; i < got->size(); ++i) {
      // Strictly greater holds because Queue moves the clock on after each run.
      EXPECT_GT((*got)[i - 1].started_at, (*got)[i].started_at);
    }
  }
  // An unknown job is an empty result, not an error.
  auto none = runs_->GetByJobID(ctx_, "ffffffffffffffff");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A TEST_P suite has no runs until it is instantiated, so the tests above depend on this line.
KELDRA_DB_TEST_SUITE(RunsTest);

}  // namespace
}  // namespace keldra::appbackup::server
