/*
 * Drives the service end to end with a real restic binary and a test database, while the
 * repository source, the application lookup and docker are small fakes. A call such as Backup
 * writes a job into the data directory; RunQueuedJob then stands in for the controller and its
 * helper, running the job and writing the status file. Later service calls pick up that status and
 * read the snapshots the job left. The parts share one temporary directory for compose project,
 * repository and job files, so snapshots can be listed or deleted only once a queued job has been
 * run.
 */
#include "appbackup/server/service.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appbackup/executor.h"
#include "appbackup/jobfiles.h"
#include "testing/db_fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra::appbackup::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The service keeps a reference to this source, so a test that changes a field between two calls
// changes what the next call sees.
class LocalRepoSource : public RepoSource {
 public:
  Result<RepoRequest> Load(const Context&) override {
    if (!configured) return Fail(kErrNoRepository);
    return req;
  }
  // An empty server_path gives the configured path, as the base class does; setting it puts the
  // server's view apart from the jobs' view.
  std::string ServerPath(const RepoConfig& config) const override {
    return server_path.empty() ? config.path : server_path;
  }
  RepoRequest req;
  bool configured = true;
  std::string server_path;  // where the server's container has the directory mounted
};

// docker as the job sees it: every command succeeds and says nothing.
class QuietDocker : public CommandRunner {
 public:
  CommandOutput Run(const Context&, const Command&) override { return {"", 0, Ok()}; }
};

// The road of a backup: the service plans and queues it, the job runs it (here, where the
// controller would start a helper), the controller's status says how it went, and the runs
// and snapshots follow.
class BackupServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it is checked here before the
    // database is used.
    if (IsSkipped()) return;
    // The tests need restic itself: without it on the PATH they fail here instead of being
    // skipped.
    ASSERT_FALSE(testing::FindOnPath("restic").empty());
    ASSERT_TRUE(db::AutoMigrate(Db(), RunsTable()));
    runs_ = NewRunRepository(Db(), SystemClock());
    data_ = dir_.Join("data");
    fs::create_directories(data_);
    compose_ = dir_.WriteFile("photos/compose.yml", "services:\n  web:\n    image: nginx:1.25\n");
    dir_.WriteFile("photos/data/index.html", "hello");
    // The repository directory is named but not created; it comes into being when the first backup
    // job runs.
    repos_.req = {{.backend = "local", .path = dir_.Join("repo")}, {.password = "pw"}};
    service_ = std::make_unique<Service>(ServiceDeps{
        .logger = log::Logger({.level = log::Level::kError, .to_stderr = false}),
        .runs = *runs_,
        .repos = repos_,
        .applications = [this](const Context&, std::uint64_t host,
                               const std::string& project) -> Result<std::optional<Application>> {
          // "keldra" is a known application as well, so its refusal comes from being the service's
          // own stack and not from a failed lookup. An unknown project gives a successful result
          // holding no application.
          if (project != "photos" && project != "keldra") return std::optional<Application>();
          Application app{.Project = project, .HostID = host};
          metrics::docker::DockerContainer c;
          c.Name = "/photos-web-1";
          c.Service = "web";
          c.Image = "nginx:1.25";
          c.Project = project;
          c.ComposeWorkingDir = dir_.Join("photos");
          c.ComposeConfigFiles = compose_;
          c.Mounts = {{"bind", "", dir_.Join("photos/data"), "/usr/share/nginx/html", true, 5}};
          app.Containers = {c};
          return std::optional<Application>(app);
        },
        .data_dir = data_,
        .restic = {.named = testing::FindOnPath("restic")},
        .readiness =
            [] {
              // An empty reason means jobs can run.
              return std::pair<std::string, bool>{"", false};
            },
        .site = [] { return std::string("site-a"); },
        .host_name = [] { return std::string("node1"); }});
  }

  // Runs the queued job as the controller's helper would, and records its status.
  void RunQueuedJob(const std::string& id) {
    auto queue = ReadJobs(data_);
    // Two checks in one: the queue could be read, and there is a queue at all.
    ASSERT_TRUE(queue && *queue);
    auto it = std::find_if((*queue)->jobs.begin(), (*queue)->jobs.end(),
                           [&](const Job& j) { return j.id == id; });
    ASSERT_NE(it, (*queue)->jobs.end());
    // The job goes through its file and back, so the executor works with what survives the JSON,
    // as a helper reading that file would.
    auto path = WriteJobFile(data_, *it);
    ASSERT_TRUE(path);
    Job job;
    ASSERT_TRUE(ReadJSON(*path, job));
    std::map<std::string, JobStatus> statuses;
    statuses[id] = {.id = id, .phase = "running", .step = "starting"};
    // The status carries the generation of the queue it answers, taken from the queue just read.
    ASSERT_TRUE(WriteStatus(data_, (*queue)->generation, statuses));
    // Reading the runs between the two status writes shows that the service follows a job in
    // progress, not just its end.
    auto running = service_->Runs(ctx_, 0, "photos", 0);
    ASSERT_TRUE(running && !running->empty());
    EXPECT_EQ(running->front().phase, "running");

    QuietDocker docker;
    // Docker is faked but the Runner uses the real restic, so a backup leaves a snapshot that
    // later calls can find.
    Executor executor(job, Runner(testing::FindOnPath("restic"), job.repo), docker, "node1");
    auto out = executor.Run(ctx_);
    // A status converts to true on success, so err is true here when the job went well.
    ASSERT_TRUE(out.err) << out.err.error().Message();
    statuses[id] = {.id = id,
                    .phase = "succeeded",
                    .step = "done",
                    .message = job.kind + " of photos completed",
                    .snapshot_id = out.snapshot_id,
                    .finished_at = std::chrono::system_clock::now()};
    ASSERT_TRUE(WriteStatus(data_, (*queue)->generation, statuses));
    RemoveJobFiles(data_, id);
  }

  testing::TempDir dir_;
  std::string data_, compose_;
  LocalRepoSource repos_;
  // Declared before service_ and so destroyed after it, because the service holds a reference to
  // the repository of runs.
  std::unique_ptr<RunRepository> runs_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

TEST_P(BackupServiceTest, PlansQueuesFollowsListsAndDeletesASnapshot) {
  auto plan = service_->MakePlanFor(ctx_, 0, "photos");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(plan->block);
  EXPECT_EQ(plan->compose_files, (std::vector<std::string>{compose_}));

  auto queued = service_->Backup(ctx_, 0, "photos");
  ASSERT_TRUE(queued) << queued.error().Message();
  EXPECT_EQ(queued->phase, "queued");
  // The calls pass host 0 for this node, and the run carries the resolved id instead.
  EXPECT_EQ(queued->host_id, kLocalHostID);
  // The first job is still queued, so a second one for the same application is refused as busy.
  auto again = service_->Backup(ctx_, 0, "photos");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrJobBusy));

  RunQueuedJob(queued->job_id);
  auto runs = service_->Runs(ctx_, 0, "photos", 0);
  ASSERT_TRUE(runs && runs->size() == 1u);
  const RunEntity& done = runs->front();
  EXPECT_EQ(done.phase, "succeeded");
  // The run's message joins the status step and message: "done" and "backup of photos completed".
  EXPECT_EQ(done.message, "done backup of photos completed");
  ASSERT_TRUE(CheckSnapshotID(done.snapshot_id)) << done.snapshot_id;

  auto snaps = service_->Snapshots(ctx_, "photos");
  ASSERT_TRUE(snaps) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1u);
  // The job reports the id restic printed (a short one from releases before 0.17).
  EXPECT_TRUE(snaps->front().id.starts_with(done.snapshot_id)) << done.snapshot_id;
  EXPECT_EQ(snaps->front().kind, "backup");
  EXPECT_EQ(TagValue(snaps->front().tags, "site"), "site-a");
  EXPECT_TRUE(snaps->front().manifest);
  auto stats = service_->Stats(ctx_);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->snapshot_count, 1);

  // An option-like value is no snapshot id and must be refused, since restic would read it as a
  // flag.
  EXPECT_FALSE(service_->DeleteSnapshot(ctx_, "--prune"));
  ASSERT_TRUE(service_->DeleteSnapshot(ctx_, done.snapshot_id));
  snaps = service_->Snapshots(ctx_, "photos");
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(snaps->empty());
  // The run has been brought up to date: the application is free again.
  EXPECT_TRUE(service_->Backup(ctx_, 0, "photos"));
}

// A server in a container has the machine's backup directory at its own mount point, while the
// jobs' helpers write it under the machine's path: listing, measuring and forgetting snapshots
// read where the server has it, not an empty "no repository yet" from a path it cannot see.
TEST_P(BackupServiceTest, TheServerReadsTheRepositoryWhereItsContainerHasIt) {
  auto queued = service_->Backup(ctx_, 0, "photos");
  ASSERT_TRUE(queued) << queued.error().Message();
  RunQueuedJob(queued->job_id);
  const std::string machine = repos_.req.config.path;
  repos_.server_path = dir_.Join("mounted/backups");
  // The rename needs the parent of its target to exist; the repository directory itself must not
  // be created beforehand.
  fs::create_directories(dir_.Join("mounted"));
  // Moved only after the job has written it. The machine's path is now gone, so the calls below
  // succeed only if they ask ServerPath.
  fs::rename(machine, repos_.server_path);

  auto snaps = service_->Snapshots(ctx_, "photos");
  ASSERT_TRUE(snaps) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1u);
  auto stats = service_->Stats(ctx_);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->snapshot_count, 1);
  ASSERT_TRUE(service_->DeleteSnapshot(ctx_, snaps->front().id));
  snaps = service_->Snapshots(ctx_, "photos");
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(snaps->empty());
  // The jobs still name the machine's path.
  ASSERT_TRUE(service_->Runs(ctx_, 0, "photos", 0));
  auto again = service_->Backup(ctx_, 0, "photos");
  ASSERT_TRUE(again) << again.error().Message();
  auto queue = ReadJobs(data_);
  ASSERT_TRUE(queue && *queue);
  // A filesystem repository's URL is its plain path, and the newest job is the last in the queue.
  EXPECT_EQ((*queue)->jobs.back().repo.url, machine);
}

// Each case is refused for one reason of its own. Errors with a sentinel are matched by identity,
// the others by a part of their message; the "ghost" text names host 1 although the call passes 0.
TEST_P(BackupServiceTest, RefusesWhatCannotBeQueued) {
  struct Case {
    std::string name;
    std::function<Result<RunEntity>()> call;
    const Sentinel* sentinel;
    std::string want;
  } cases[] = {
      {"other node", [&] { return service_->Backup(ctx_, 2, "photos"); }, &kErrOtherNode, ""},
      {"own stack", [&] { return service_->Backup(ctx_, 0, "keldra"); }, &kErrOwnStack, ""},
      {"gone", [&] { return service_->Backup(ctx_, 0, "ghost"); }, nullptr,
       "application \"ghost\" not found on host 1"},
      {"no targets", [&] { return service_->Update(ctx_, 0, "photos", {}); }, nullptr,
       "pick at least one service to update"},
      {"blank snapshot", [&] { return service_->Restore(ctx_, 0, "photos", "  "); }, nullptr,
       "pick a snapshot to restore"},
      {"not hex", [&] { return service_->Restore(ctx_, 0, "photos", "../../etc"); }, nullptr,
       "invalid snapshot id"},
  };
  for (const Case& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(got.error().Is(*c.sentinel)) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.name;
    }
  }
  // Taken away only after the loop, so that the cases above fail for their own reasons and not for
  // want of a repository.
  repos_.configured = false;
  auto none = service_->Backup(ctx_, 0, "photos");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoRepository));
  EXPECT_TRUE(service_->Snapshots(ctx_, "photos").error().Is(kErrNoRepository));
  // Nothing was queued by any of them.
  auto queue = ReadJobs(data_);
  // The read succeeds but holds no queue, which is how a data directory without any queued job
  // looks.
  ASSERT_TRUE(queue);
  EXPECT_FALSE(*queue);
  // A stop needs no repository.
  auto stop = service_->StopProject(ctx_, "photos");
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_EQ(stop->kind, "stop");
}

KELDRA_DB_TEST_SUITE(BackupServiceTest);

}  // namespace
}  // namespace keldra::appbackup::server
