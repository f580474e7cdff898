/*
 * Checks how queued application jobs are turned into helper containers, and which jobs are turned
 * away before one starts. A test writes a job to the queue file in the data directory, tells the
 * fake docker program what to answer, and calls appJobs(), which takes one pending job, checks its
 * mounts, runs the helper and records the outcome in the status file. The test then reads that
 * file and the docker commands that were issued. Rules have to be set before appJobs(), and a test
 * that reuses a job id first removes both the queue and the status file.
 */
#include <filesystem>

#include "appbackup/jobfiles.h"
#include "deploy/controller/fixture_test.h"

namespace keldra::deploy::controller {
namespace {

using namespace std::chrono_literals;
using appbackup::Job;

// '-' sorts before '/', so the candidates come out as /srv/app, /srv/app-data, /srv/app/db. The
// tree that covers /srv/app/db is therefore not its direct neighbour, which is why appJobMounts
// compares with every kept path and not just the last one. /srv/app-data stays, since it shares
// only a name prefix with /srv/app.
TEST(AppJobMountsTest, MountsEachTreeOnceInByteOrder) {
  Job job{.project_dir = "/srv/app",
          .compose_files = {"/srv/app/docker-compose.yml"},
          .paths = {{.source = "/srv/app/db"}, {.source = "/srv/app-data"}},
          .repo = {.url = "s3:https://s3.example/bucket"}};
  EXPECT_EQ(appJobMounts("/srv/stack/data/docker", job),
            (std::vector<std::string>{"/srv/app", "/srv/app-data", "/srv/stack/data/docker"}));
  // "/" and the relative path are dropped, and the third cleans to /srv/b/c, which the extra mount
  // /srv/b then covers. The repository is now a local directory, so it becomes a mount of its own,
  // without its trailing slash.
  job.paths = {{.source = "/"}, {.source = "relative/dir"}, {.source = " /srv/b/./c/ "}};
  job.repo.url = "/backups/restic/";
  job.extra_mounts = {"/srv/app/x", "/srv/b"};
  EXPECT_EQ(appJobMounts("/data", job),
            (std::vector<std::string>{"/backups/restic", "/data", "/srv/app", "/srv/b"}));
  EXPECT_EQ(localRepoDir("sftp:user@host:/srv/repo"), "");
}

// Each call of appJobs() handles at most one job, so a test with two jobs calls it twice. The
// rules answer for an application "web" with two containers, c1 and c2.
class AppJobsTest : public ControllerFixture {
 protected:
  // The queue drops jobs a week old by the wall clock.
  AppJobsTest() {
    // Whole seconds let a time read back from the status file be compared with clock_.Now()
    // without depending on how many sub-second digits the file keeps.
    clock_.Set(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }

  // /srv/app-data lies outside the project directory, so the job passes checkJob only because
  // Rules() has the containers report that directory as a mount. The s3 repository adds no mount.
  // `minutes_ago` decides which of several jobs is the oldest.
  Job MakeJob(std::string id, std::string kind, int minutes_ago) {
    return Job{.id = std::move(id),
               .kind = std::move(kind),
               .project = "web",
               .project_dir = "/srv/app",
               .compose_files = {"/srv/app/docker-compose.yml"},
               .paths = {{.kind = "bind", .source = "/srv/app-data"}},
               .repo = {.url = "s3:https://s3.example/bucket"},
               .created_at = clock_.Now() - std::chrono::minutes(minutes_ago)};
  }
  void Queue(const Job& job) { ASSERT_TRUE(appbackup::AppendJob(data_.Path(), job)); }

  // Without a status file this returns an empty one, and a following statuses.at() then throws.
  appbackup::StatusFile Statuses() {
    auto st = appbackup::ReadStatus(data_.Path());
    EXPECT_TRUE(st && *st);
    return st && *st ? **st : appbackup::StatusFile{};
  }

  // The application's containers mount its data; a helper run writes `result` and prints `out`.
  Json Rules(const std::string& id, const std::string& result, const std::string& out,
             int exit_code) {
    // The rule names one helper container, so it answers for this job id only; a second job needs
    // rules of its own.
    Json run = {{"args", {"run", "--rm", "--name", "keldra-appjob-" + id}},
                {"stdout", out},
                {"exit", exit_code}};
    // The result path is the last argument of the helper's command line. With an empty `result` no
    // file is written, which is how a test gets a helper that leaves none.
    if (!result.empty()) run["write_last_arg"] = result;
    // Keep the inspect rule second: a test below replaces the output of rules[1]. Its blank line
    // stands for the empty lines that the inspect template prints, which checkJob has to skip.
    return Json::array({{{"args", {"ps", "-a", "-q", "label=com.docker.compose.project=web"}},
                         {"stdout", "c1\nc2\n"}},
                        {{"args", {"inspect", "c1", "c2"}}, {"stdout", "/srv/app-data\n\n"}},
                        run});
  }
};

// The newer job is queued first, so the test fails if jobs are taken in file order and not by age.
TEST_F(AppJobsTest, RunsTheOldestJobInAHelperAndRecordsItsResult) {
  const Job older = MakeJob("00000000000000a1", "backup", 10);
  const Job newer = MakeJob("00000000000000a2", "backup", 5);
  Queue(newer);
  Queue(older);
  docker_.SetRules(Rules(older.id, R"({"job_id":"00000000000000a1","snapshot_id":"snap1"})",
                         "restic says\n\nsaved\n", 0));
  auto c = Make();
  c->appJobs();
  appbackup::StatusFile file = Statuses();
  // One entry only: the newer job gets no status until its own turn.
  ASSERT_EQ(file.statuses.size(), 1u);
  const appbackup::JobStatus& st = file.statuses.at(older.id);
  EXPECT_EQ(st.phase, "succeeded");
  EXPECT_EQ(st.step, "done");
  EXPECT_EQ(st.message, "backup of web completed");
  EXPECT_EQ(st.snapshot_id, "snap1");
  EXPECT_EQ(st.started_at, clock_.Now());
  EXPECT_EQ(st.log, (std::vector<std::string>{"restic says", "saved"}));
  const std::string d = data_.Path();
  std::vector<std::string> runs;
  for (const auto& cmd : docker_.Commands()) {
    if (cmd.starts_with("run ")) runs.push_back(cmd);
  }
  ASSERT_EQ(runs.size(), 1u);
  // Mounts are sorted, so the data directory comes last as long as temporary directories sort
  // after /srv, as those under /tmp do. The stack directory is allowed to a job but is not mounted
  // unless the job names it.
  EXPECT_EQ(runs[0],
            "run --rm --name keldra-appjob-00000000000000a1 -v "
            "/var/run/docker.sock:/var/run/docker.sock -v /srv/app:/srv/app -v "
            "/srv/app-data:/srv/app-data -v " +
                d + ":" + d + " registry.example/keldra:default appjob " + d +
                "/appjobs/00000000000000a1.json " + d + "/appjobs/00000000000000a1.result.json");
  // This one removal precedes the run, because docker refuses to start a container under a name
  // that a leftover still holds. A run that ends by itself needs no second one, thanks to --rm.
  EXPECT_EQ(CountCalls("rm -f keldra-appjob-00000000000000a1"), 1);
  // The job's files live only while it runs.
  EXPECT_FALSE(std::filesystem::exists(data_.Join("appjobs/00000000000000a1.json")));

  // The next check runs the newer one, with the image the desired state names.
  Desire({.generation = 1, .db_mode = kDBModeSQLite, .image = "ghcr.io/corvane/brimlet:3"});
  // appJobs() does not read the desired state itself, so tick() has to take up the new image
  // first. The default image is used only while no other is known.
  c->tick();
  docker_.SetRules(Rules(newer.id, R"({"job_id":"00000000000000a2"})", "", 0));
  c->appJobs();
  EXPECT_EQ(Statuses().statuses.at(newer.id).phase, "succeeded");
  EXPECT_EQ(CountCalls("ghcr.io/corvane/brimlet:3 appjob"), 1);
  // Both jobs now have a final status, so nothing is pending and no helper may start.
  docker_.ClearCalls();
  c->appJobs();
  EXPECT_EQ(CountCalls("run "), 0);
}

// An error in the result file wins over the exit code. Without a result file the exit code
// decides: 0 gives the fixed text, anything else gives the last three non-blank output lines, so
// "one" is cut from the third case. Exit code 137 comes from a docker program that returned by
// itself, so it does not count as running into the time limit.
TEST_F(AppJobsTest, FailuresNameTheirCause) {
  struct Case {
    std::string name, result, out;
    int exit_code;
    std::string error;
    std::string snapshot_id = "";
  } cases[] = {
      {"result error", R"({"job_id":"00000000000000b1","error":"restic: repository locked"})", "x",
       1, "restic: repository locked"},
      {"no result", "", "all fine", 0, "helper produced no result file"},
      {"killed helper", "", "one\ntwo\n\nthree\nfour\n", 137,
       "helper container failed: two | three | four"},
      // An update that failed after its safety snapshot: the helper exits non-zero, and the id
      // it reports is the way back.
      {"failed after the snapshot",
       R"({"job_id":"00000000000000b1","snapshot_id":"5f1a","error":"compose pull: denied"})", "x",
       1, "compose pull: denied", "5f1a"},
  };
  for (const auto& c : cases) {
    // The cases share one job id: a final status left by the previous case would keep the job from
    // being pending.
    std::filesystem::remove(data_.Join("app-jobs.json"));
    std::filesystem::remove(data_.Join("app-jobs-status.json"));
    Queue(MakeJob("00000000000000b1", "backup", 1));
    docker_.SetRules(Rules("00000000000000b1", c.result, c.out, c.exit_code));
    Make()->appJobs();
    const appbackup::JobStatus st = Statuses().statuses.at("00000000000000b1");
    EXPECT_EQ(st.phase, "failed") << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_EQ(st.snapshot_id, c.snapshot_id) << c.name;
    EXPECT_NE(st.finished_at, TimePoint{}) << c.name;
  }
  EXPECT_TRUE(logs_->Has("controller: app job failed"));
}

// "running" is not a final phase, so a job whose controller stopped midway is pending again. Its
// start time is the new run's, not the one from an hour ago: putJobStatus keeps an old start time
// only when the new status has none.
TEST_F(AppJobsTest, AJobLeftRunningRunsAgain) {
  const Job job = MakeJob("00000000000000c1", "stop", 1);
  Queue(job);
  std::map<std::string, appbackup::JobStatus> statuses{
      {job.id, {.id = job.id, .phase = "running", .started_at = clock_.Now() - 1h}}};
  ASSERT_TRUE(appbackup::WriteStatus(data_.Path(), 1, statuses));
  docker_.SetRules(Rules(job.id, R"({"job_id":"00000000000000c1"})", "", 0));
  Make()->appJobs();
  const appbackup::JobStatus st = Statuses().statuses.at(job.id);
  EXPECT_EQ(st.phase, "succeeded");
  EXPECT_EQ(st.message, "stop of web completed");
  EXPECT_EQ(st.started_at, clock_.Now());
}

// The checks run in a fixed order, and the first to fail gives the message: kind, application
// name, project directory, compose directories, then each mount. The first three cases get as far
// as the mounts, where no container reports the path; the others stop before docker is asked
// anything.
TEST_F(AppJobsTest, JobsThatReachOutsideTheirApplicationAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    std::string error;
  } cases[] = {
      {"system source", [](Job& j) { j.paths.push_back({.source = "/etc"}); },
       "the job names /etc, outside the directories a job may mount"},
      {"extra mount", [](Job& j) { j.extra_mounts = {"/root/.ssh"}; },
       "the job names /root/.ssh, outside the directories a job may mount"},
      {"foreign directory", [](Job& j) { j.paths.push_back({.source = "/home/someone"}); },
       "the job names /home/someone, outside the directories a job may mount"},
      {"project in /etc", [](Job& j) { j.project_dir = "/etc/app"; },
       "the job's project directory /etc/app is not an application directory"},
      {"project above /var/run", [](Job& j) { j.project_dir = "/var"; },
       "the job's project directory /var is not an application directory"},
      {"unknown kind", [](Job& j) { j.kind = "wipe"; }, "unknown job kind \"wipe\""},
      {"no application", [](Job& j) { j.project = " "; }, "the job names no application"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_.Join("app-jobs.json"));
    std::filesystem::remove(data_.Join("app-jobs-status.json"));
    Job job = MakeJob("00000000000000d1", "backup", 1);
    c.change(job);
    Queue(job);
    docker_.SetRules(Rules(job.id, R"({"job_id":"00000000000000d1"})", "", 0));
    docker_.ClearCalls();
    Make()->appJobs();
    // A refusal is recorded like any other failure, so the job does not come up again and block
    // the ones behind it.
    const appbackup::JobStatus st = Statuses().statuses.at(job.id);
    EXPECT_EQ(st.phase, "failed") << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    // Only helper runs are counted; the ps and inspect calls of the check itself are allowed.
    EXPECT_EQ(CountCalls("run "), 0) << c.name;
  }
}

// The application's containers may mount what no helper may (a log shipper /var/log, a tool a
// home directory): whatever the kind of job, the helper is not started, and the refusal says why.
TEST_F(AppJobsTest, NoKindOfJobMountsADirectoryNoHelperMay) {
  // The reasons are the texts of appbackup::MountRefusal, compared in full, so a change of wording
  // there has to be made here too.
  const std::string home = "a home directory (it holds its user's .ssh and shell start-up files)";
  struct Case {
    std::string mounted;  // what the application's container mounts, and the job names
    std::string error;
  } cases[] = {
      {"/var/log", "the job names /var/log, which no job may mount: a system path"},
      {"/var/log/nginx", "the job names /var/log/nginx, which no job may mount: a system path"},
      {"/var/lib/dpkg", "the job names /var/lib/dpkg, which no job may mount: a system path"},
      {"/home/ana", "the job names /home/ana, which no job may mount: " + home},
      {"/home/ana/.ssh",
       "the job names /home/ana/.ssh, which no job may mount: in the hidden directory .ssh"},
      {"/srv/web/.docker",
       "the job names /srv/web/.docker, which no job may mount: in the hidden directory .docker"},
  };
  // restore_to is not among these: checkJob also holds it to the rules for restore destinations,
  // which come before the mounts and have their own messages.
  for (const char* kind : {"backup", "restore", "update", "stop"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.mounted);
      std::filesystem::remove(data_.Join("app-jobs.json"));
      std::filesystem::remove(data_.Join("app-jobs-status.json"));
      Job job = MakeJob("00000000000000d2", kind, 1);
      job.paths.push_back({.kind = "bind", .source = c.mounted});
      Queue(job);
      Json rules = Rules(job.id, R"({"job_id":"00000000000000d2"})", "", 0);
      // The containers must report the directory too. checkJob then files it under `unfit` with
      // its reason, and the refusal can say why; without this line the same job would be refused
      // as merely "outside the directories a job may mount".
      rules[1]["stdout"] = "/srv/app-data\n" + c.mounted + "\n";
      docker_.SetRules(rules);
      docker_.ClearCalls();
      Make()->appJobs();
      const appbackup::JobStatus st = Statuses().statuses.at(job.id);
      EXPECT_EQ(st.phase, "failed");
      EXPECT_EQ(st.error, c.error);
      EXPECT_EQ(CountCalls("run "), 0);
    }
    // Nor is a home directory the application's own.
    std::filesystem::remove(data_.Join("app-jobs.json"));
    std::filesystem::remove(data_.Join("app-jobs-status.json"));
    Job job = MakeJob("00000000000000d3", kind, 1);
    // The compose file moves along, but the project directory is checked first, so the message
    // names that. This refusal comes before the containers are looked at.
    job.project_dir = "/home/ana";
    job.compose_files = {"/home/ana/docker-compose.yml"};
    Queue(job);
    docker_.SetRules(Rules(job.id, R"({"job_id":"00000000000000d3"})", "", 0));
    docker_.ClearCalls();
    Make()->appJobs();
    const appbackup::JobStatus st = Statuses().statuses.at(job.id);
    EXPECT_EQ(st.phase, "failed") << kind;
    EXPECT_EQ(st.error, "the job's project directory /home/ana is not an application directory")
        << kind;
    EXPECT_EQ(CountCalls("run "), 0) << kind;
  }
}

// The containers in Rules() do not report this volume, so the mount is accepted only because
// docker's own Mountpoint for web_db equals the source in the job. A job giving another path for
// the volume would be refused.
TEST_F(AppJobsTest, ANamedVolumeIsMountedWhereDockerKeepsIt) {
  Job job = MakeJob("00000000000000e1", "backup", 1);
  job.paths = {
      {.kind = "volume", .name = "web_db", .source = "/var/lib/docker/volumes/web_db/_data"}};
  Queue(job);
  Json rules = Rules(job.id, R"({"job_id":"00000000000000e1"})", "", 0);
  const Json volume = {{"args", {"volume", "inspect", "web_db"}},
                       {"stdout", "/var/lib/docker/volumes/web_db/_data\n"}};
  rules.insert(rules.begin(), volume);
  docker_.SetRules(rules);
  Make()->appJobs();
  EXPECT_EQ(Statuses().statuses.at(job.id).phase, "succeeded");
  EXPECT_EQ(
      CountCalls("-v /var/lib/docker/volumes/web_db/_data:/var/lib/docker/volumes/web_db/_data"),
      1);
}

TEST_F(AppJobsTest, AHelperThatNeverReturnsIsRemovedAndTheQueueMovesOn) {
  // Must be set before Make(), which copies it.
  job_limit_ = std::chrono::seconds(3);
  const Job stuck = MakeJob("00000000000000f1", "backup", 2);
  const Job next = MakeJob("00000000000000f2", "backup", 1);
  Queue(stuck);
  Queue(next);
  Json rules = Rules(next.id, R"({"job_id":"00000000000000f2"})", "", 0);
  // Ten minutes against a limit of three seconds, so only the limit can end this run.
  const Json hang = {{"args", {"run", "--rm", "--name", "keldra-appjob-" + stuck.id}},
                     {"sleep_ms", 600000}};
  rules.insert(rules.begin(), hang);
  docker_.SetRules(rules);
  auto c = Make();
  c->appJobs();
  EXPECT_EQ(Statuses().statuses.at(stuck.id).phase, "failed");
  EXPECT_EQ(Statuses().statuses.at(stuck.id).error,
            "the helper container did not finish within 3s");
  // Once before the run and once after it was cut off: killing the docker client does not stop the
  // container it started.
  EXPECT_EQ(CountCalls("rm -f keldra-appjob-" + stuck.id), 2);
  c->appJobs();
  EXPECT_EQ(Statuses().statuses.at(next.id).phase, "succeeded");
}

// The volume has no source yet, so it adds no mount; the extra mount of docker's volume directory
// is what lets it be created. That directory is accepted because checkJob asks docker for its
// root, /var/lib/docker, and appends "volumes". /srv/app/shop-data needs no mount either, being
// inside /srv/app.
TEST_F(AppJobsTest, ARestoreOntoThisNodeMountsItsDirectoriesAndDockersVolumeRoot) {
  Job job = MakeJob("00000000000000e2", "restore_to", 1);
  job.paths = {{.kind = "bind", .source = "/srv/app/shop-data"},
               {.kind = "volume", .name = "shop_db", .restore_from = "/old/volumes/shop_db/_data"}};
  job.extra_mounts = {"/var/lib/docker/volumes"};
  Queue(job);
  Json rules = Rules(job.id, R"({"job_id":"00000000000000e2"})", "", 0);
  const Json info = {{"args", {"info", "--format"}}, {"stdout", "/var/lib/docker\n"}};
  rules.insert(rules.begin(), info);
  docker_.SetRules(rules);
  auto c = Make();
  c->appJobs();
  EXPECT_EQ(Statuses().statuses.at(job.id).phase, "succeeded")
      << Statuses().statuses.at(job.id).error;
  EXPECT_EQ(CountCalls("-v /srv/app:/srv/app"), 1);
  EXPECT_EQ(CountCalls("-v /var/lib/docker/volumes:/var/lib/docker/volumes"), 1);

  // Not a directory the daemon reports, nor one in the application's own directory.
  std::filesystem::remove(data_.Join("app-jobs.json"));
  std::filesystem::remove(data_.Join("app-jobs-status.json"));
  // Refused by the check on restore destinations, before the mounts are compared.
  job.paths = {{.kind = "bind", .source = "/etc/shop"}};
  Queue(job);
  c->appJobs();
  EXPECT_EQ(Statuses().statuses.at(job.id).phase, "failed");
  EXPECT_EQ(Statuses().statuses.at(job.id).error,
            "refusing to restore: the data location \"/etc/shop\" is outside the project "
            "directory \"/srv/app\"");
  std::filesystem::remove(data_.Join("app-jobs.json"));
  std::filesystem::remove(data_.Join("app-jobs-status.json"));
  job.paths = {{.kind = "bind", .source = "/srv/app/shop-data"}};
  // A parent of the volume directory: an allowed directory covers what lies below it, never what
  // lies above.
  job.extra_mounts = {"/var/lib"};
  Queue(job);
  c->appJobs();
  EXPECT_EQ(Statuses().statuses.at(job.id).phase, "failed");
  EXPECT_EQ(Statuses().statuses.at(job.id).error,
            "the job names /var/lib, outside the directories a job may mount");
}

// An unreadable queue is logged and left alone. No status is written, as there is no job to write
// it for, and docker is not called at all, not even while the controller is constructed.
TEST_F(AppJobsTest, AQueueThatIsNotJSONRunsNothing) {
  data_.WriteFile("app-jobs.json", "{ nope");
  Make()->appJobs();
  EXPECT_TRUE(logs_->Has("controller: read app-jobs"));
  EXPECT_FALSE(std::filesystem::exists(data_.Join("app-jobs-status.json")));
  EXPECT_TRUE(docker_.Calls().empty());
}

}  // namespace
}  // namespace keldra::deploy::controller
