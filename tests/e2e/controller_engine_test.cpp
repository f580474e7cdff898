// `keldra controller` against a real Docker Engine (a private dockerd the test starts): a job
// helper container writes the result the controller records, the NetBird agent is checked and
// asked for its status inside its container, and the status shows a daemon outage and the
// recovery after it. Compose itself stays on the fake docker program: Debian has no compose
// plugin for the engine's CLI.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appbackup/jobfiles.h"
#include "deploy/state/files.h"
#include "testing/docker_engine.h"
#include "testing/fake_docker_cli.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kImage = "keldra-test/helper:1";

// The helper's stand-in for `keldra appjob`: it reads the job file and writes the result file;
// a stop job dies as a killed helper would.
constexpr const char* kAppJob = R"(#!/bin/sh
job="$1"; result="$2"
id=$(basename "$job" .json)
echo "helper: reading $job"
if grep -q '"kind": "stop"' "$job"; then echo "helper: going down"; exit 137; fi
echo "helper: snapshot saved"
printf '{"job_id":"%s","snapshot_id":"snap-%s"}' "$id" "$id" > "$result"
)";

constexpr const char* kNetBird = R"(#!/bin/sh
echo '{"management":{"connected":false},"fqdn":"agent.test"}'
)";

bool Poll(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

class ControllerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = engine_.Start(); !why.empty()) {
      GTEST_SKIP() << "no Docker Engine for this test: " << why;
    }
    ASSERT_EQ(engine_.ImportImage(kImage, {{"bin/appjob", kAppJob}, {"bin/netbird", kNetBird}}),
              "");
    if (std::string why = engine_.ProbeContainers(kImage); !why.empty()) {
      GTEST_SKIP() << "no containers for this test: " << why;
    }
    // `docker compose` goes to the fake program, every other command to the engine.
    std::ofstream(bin_.Join("docker"))
        << "#!/bin/sh\nif [ \"$1\" = compose ]; then exec '" << fake_.Program()
        << "' \"$@\"; fi\nexec '" << engine_.CLI() << "' \"$@\"\n";
    std::filesystem::permissions(bin_.Join("docker"), std::filesystem::perms::owner_all);
  }

  std::unique_ptr<testing::Process> StartController() {
    testing::ProcessOptions o{.args = {"controller"}};
    o.env = {{"PATH", bin_.Path() + ":" + std::string(std::getenv("PATH"))},
             {"DOCKER_HOST", engine_.Host()},
             {"KELDRA_STACK_DIR", stack_.Path()},
             {"KELDRA_DATA_DIR", data_.Path()},
             {"KELDRA_PROJECT", "demo"}};
    return std::make_unique<testing::Process>(testing::KeldraBinary(), o);
  }

  std::optional<deploy::ControllerStatus> Status() {
    auto st = deploy::ReadControllerStatus(data_.Path());
    if (!st || !*st) return std::nullopt;
    return **st;
  }

  std::optional<appbackup::JobStatus> Job(const std::string& id) {
    auto st = appbackup::ReadStatus(data_.Path());
    if (!st || !*st) return std::nullopt;
    auto it = (*st)->statuses.find(id);
    if (it == (*st)->statuses.end() || it->second.phase == "running") return std::nullopt;
    return it->second;
  }

  appbackup::Job MakeJob(const std::string& id, const std::string& kind) {
    std::filesystem::create_directories(app_.Join("data"));
    return {.id = id,
            .kind = kind,
            .project = "demo",
            .project_dir = app_.Path(),
            .compose_files = {app_.Join("docker-compose.yml")},
            .paths = {{.kind = "bind", .source = app_.Join("data")}},
            .repo = {.url = "s3:https://s3.example/bucket"},
            .created_at = std::chrono::system_clock::now()};
  }

  // Starts the controller with a desired state of the test image alone.
  std::unique_ptr<testing::Process> StartOnTheImage() {
    deploy::DesiredState d{.generation = 1, .db_mode = deploy::kDBModeSQLite, .image = kImage};
    EXPECT_TRUE(deploy::WriteDesiredState(data_.Path(), d));
    return StartController();
  }

  // The status of a job the controller refused: failed, and no helper ran for it.
  appbackup::JobStatus Refused(const std::string& id, testing::Process& controller) {
    EXPECT_TRUE(Poll([&] { return Job(id).has_value(); })) << id << controller.ErrSoFar();
    const appbackup::JobStatus st = Job(id).value_or(appbackup::JobStatus{});
    EXPECT_EQ(st.phase, "failed") << id;
    for (const std::string& line : st.log) {
      EXPECT_EQ(line.find("helper:"), std::string::npos) << id << " ran a helper: " << line;
    }
    return st;
  }

  testing::DockerEngine engine_;
  testing::FakeDockerCLI fake_{KELDRA_FAKE_DOCKER_CLI};
  testing::TempDir bin_, stack_, data_, app_;
};

TEST_F(ControllerEngineTest, RunsJobHelpersAndReportsThroughADaemonOutage) {
  // The stack's NetBird agent, as compose would have created it.
  auto agent = engine_.Docker({"run", "-d", "--name", "demo-netbird-1", "--network", "none",
                               "--label", "com.docker.compose.project=demo", "--label",
                               "com.docker.compose.service=netbird", kImage, "sleep", "100000"});
  ASSERT_EQ(agent.status, 0) << agent.err;
  deploy::DesiredState d{.generation = 1,
                         .db_mode = deploy::kDBModeSQLite,
                         .image = kImage,
                         .netbird = deploy::NetBirdProvision{.enabled = true, .image = kImage}};
  ASSERT_TRUE(deploy::WriteDesiredState(data_.Path(), d));
  ASSERT_TRUE(appbackup::AppendJob(data_.Path(), MakeJob("00000000000000a1", "backup")));

  auto controller = StartController();
  ASSERT_TRUE(Poll([&] { return Job("00000000000000a1").has_value(); })) << controller->ErrSoFar();
  const appbackup::JobStatus done = *Job("00000000000000a1");
  EXPECT_EQ(done.phase, "succeeded") << done.error;
  EXPECT_EQ(done.snapshot_id, "snap-00000000000000a1");
  EXPECT_EQ(done.message, "backup of demo completed");
  ASSERT_FALSE(done.log.empty());
  EXPECT_EQ(done.log.back(), "helper: snapshot saved");

  ASSERT_TRUE(Poll([&] {
    auto st = Status();
    return st && st->phase == "applied" && st->services.at("netbird").phase == "applied";
  })) << controller->ErrSoFar();
  EXPECT_EQ(engine_.Docker({"volume", "inspect", "keldra-netbird-state"}).status, 0);
  ASSERT_TRUE(Poll([&] {
    auto agents = deploy::ReadNetBirdAgents(data_.Path());
    return agents && *agents && !(*agents)->agents.empty() &&
           !(*agents)->agents[0].status.is_null();
  }));
  auto agents = **deploy::ReadNetBirdAgents(data_.Path());
  EXPECT_EQ(agents.agents[0].container, "demo-netbird-1");
  EXPECT_TRUE(agents.agents[0].managed);
  EXPECT_EQ(agents.agents[0].status["fqdn"], "agent.test");

  // A helper that dies fails its job with its last words.
  ASSERT_TRUE(appbackup::AppendJob(data_.Path(), MakeJob("00000000000000a2", "stop")));
  ASSERT_TRUE(Poll([&] { return Job("00000000000000a2").has_value(); }));
  EXPECT_EQ(Job("00000000000000a2")->phase, "failed");
  EXPECT_TRUE(
      Job("00000000000000a2")->error.starts_with("helper container failed: helper: reading"))
      << Job("00000000000000a2")->error;
  EXPECT_TRUE(Job("00000000000000a2")->error.ends_with("| helper: going down"));

  // The daemon goes away while a change is pending: the unit says why, and the controller keeps
  // running.
  engine_.Stop();
  d.generation = 2;
  d.netbird->hostname = "agent-2";
  ASSERT_TRUE(deploy::WriteDesiredState(data_.Path(), d));
  ASSERT_TRUE(Poll([&] {
    auto st = Status();
    return st && st->generation == 2 && st->phase == "error" &&
           st->services.at("netbird").error.find("Cannot connect to the Docker daemon") !=
               std::string::npos;
  })) << controller->ErrSoFar();
  EXPECT_EQ(Status()->message, "some services failed to apply (retrying)");
  EXPECT_EQ(::kill(controller->Pid(), 0), 0);

  // Back again (with the agent started as compose would): the unit applies on its next retry.
  ASSERT_EQ(engine_.Start(), "");
  ASSERT_EQ(engine_.Docker({"start", "demo-netbird-1"}).status, 0);
  ASSERT_TRUE(Poll([&] {
    auto st = Status();
    return st && st->phase == "applied" && st->services.at("netbird").applied_generation == 2;
  })) << controller->ErrSoFar();
  EXPECT_EQ(::kill(controller->Pid(), 0), 0);
}

// A restore onto this node carries the directories its snapshot's manifest names, and anyone
// who can write into the shared repository writes manifests: the controller starts no helper
// (root, beside the Docker socket, every directory mounted read-write) for a job that names
// anything but the application's own project directory, and says which path it refused.
TEST_F(ControllerEngineTest, ARestoreNamingAnotherDirectoryNeverGetsAHelper) {
  testing::TempDir home;
  std::filesystem::create_directories(home.Join("ana/.ssh"));
  const std::string keys = home.WriteFile("ana/.ssh/authorized_keys", "ssh-ed25519 AAAA ana\n");
  const std::string moved = app_.Join("moved");
  auto restore = [&](const std::string& id) {
    return appbackup::Job{.id = id,
                          .kind = "restore_to",
                          .project = "demo",
                          .project_dir = moved,
                          .compose_files = {moved + "/docker-compose.yml"},
                          .paths = {{.kind = "bind", .source = moved + "/data"},
                                    {.kind = "volume",
                                     .name = "demo_db",
                                     .restore_from = "/var/lib/docker/volumes/demo_db/_data"}},
                          .snapshot_id = "0123456789abcdef",
                          .repo = {.url = "s3:https://s3.example/bucket"},
                          .created_at = std::chrono::system_clock::now()};
  };
  struct Case {
    std::string id;
    std::function<void(appbackup::Job&)> hostile;
    std::string refused;  // the path the refusal names
  } cases[] = {
      {"00000000000000b1", [&](appbackup::Job& j) { j.paths[0].source = home.Join("ana/.ssh"); },
       home.Join("ana/.ssh")},
      {"00000000000000b2",
       [&](appbackup::Job& j) { j.paths[0].source = "/var/spool/cron/crontabs"; },
       "/var/spool/cron/crontabs"},
      {"00000000000000b3",
       [&](appbackup::Job& j) { j.compose_files.push_back(home.Join("ana/.bashrc")); },
       home.Join("ana/.bashrc")},
      {"00000000000000b4",
       [&](appbackup::Job& j) {
         j.project_dir = home.Join("ana/.ssh");
         j.compose_files = {keys};
         j.paths.resize(1);
         j.paths[0].source = home.Join("ana/.ssh/data");
       },
       home.Join("ana/.ssh")},
      {"00000000000000b5",
       [&](appbackup::Job& j) {
         j.project_dir = "/var/spool/cron/crontabs";
         j.compose_files = {"/var/spool/cron/crontabs/root"};
         j.paths.resize(1);
         j.paths[0].source = "/var/spool/cron/crontabs/data";
       },
       "/var/spool/cron/crontabs"},
      // What the server refuses too: a project directory that is already there (a home holding
      // .ssh, the package database, the logs) is not the application's own new one.
      {"00000000000000b6",
       [&](appbackup::Job& j) {
         j.project_dir = home.Join("ana");
         j.compose_files = {home.Join("ana/docker-compose.yml")};
         j.paths.resize(1);
         j.paths[0].source = home.Join("ana/.ssh");
       },
       home.Join("ana")},
      {"00000000000000b7",
       [&](appbackup::Job& j) {
         j.project_dir = "/var/lib/dpkg";
         j.compose_files = {"/var/lib/dpkg/docker-compose.yml"};
         j.paths.resize(1);
         j.paths[0].source = "/var/lib/dpkg/info";
       },
       "/var/lib/dpkg"},
      {"00000000000000b8",
       [&](appbackup::Job& j) {
         j.project_dir = "/var/log";
         j.compose_files = {"/var/log/docker-compose.yml"};
         j.paths.resize(1);
         j.paths[0].source = "/var/log/apt";
       },
       "/var/log"},
  };
  for (const Case& c : cases) {
    appbackup::Job job = restore(c.id);
    c.hostile(job);
    ASSERT_TRUE(appbackup::AppendJob(data_.Path(), job));
  }
  ASSERT_TRUE(appbackup::AppendJob(data_.Path(), restore("00000000000000b9")));

  auto controller = StartOnTheImage();
  for (const Case& c : cases) {
    const appbackup::JobStatus st = Refused(c.id, *controller);
    EXPECT_NE(st.error.find(c.refused), std::string::npos) << c.id << ": " << st.error;
  }
  // The application's own directory restores as ever; nothing else was touched.
  ASSERT_TRUE(Poll([&] { return Job("00000000000000b9").has_value(); })) << controller->ErrSoFar();
  EXPECT_EQ(Job("00000000000000b9")->phase, "succeeded") << Job("00000000000000b9")->error;
  EXPECT_EQ(testing::ReadFile(keys), "ssh-ed25519 AAAA ana\n");
  EXPECT_EQ(std::filesystem::directory_iterator(home.Join("ana/.ssh"))->path(), keys);
  EXPECT_FALSE(std::filesystem::exists("/var/spool/cron/crontabs/data"));
}

// The application's own containers may mount the logs, the package database or a user's keys
// (read-only, for their own reasons); a job helper would get them read-write as root. No kind of
// job gets a helper for them, and each refusal says which directory and why.
TEST_F(ControllerEngineTest, NoKindOfJobGetsAHelperForADirectoryNoHelperMayMount) {
  testing::TempDir home;
  std::filesystem::create_directories(home.Join("ana/.ssh"));
  const std::string keys = home.Join("ana/.ssh");
  auto web = engine_.Docker({"run", "-d", "--name", "demo-web-1", "--network", "none", "--label",
                             "com.docker.compose.project=demo", "-v", "/var/log:/logs:ro", "-v",
                             "/var/lib/dpkg:/dpkg:ro", "-v", keys + ":/keys:ro", "-v",
                             app_.Join("data") + ":/data", kImage, "sleep", "100000"});
  ASSERT_EQ(web.status, 0) << web.err;
  struct Case {
    std::string id, kind, named, why;
  } cases[] = {
      {"00000000000000c1", "backup", "/var/log", "a system path"},
      {"00000000000000c2", "restore", "/var/lib/dpkg", "a system path"},
      {"00000000000000c3", "update", keys, "in the hidden directory .ssh"},
      {"00000000000000c4", "stop", "/var/log", "a system path"},
  };
  for (const Case& c : cases) {
    appbackup::Job job = MakeJob(c.id, c.kind);
    job.snapshot_id = "0123456789abcdef";
    job.paths.push_back({.kind = "bind", .source = c.named});
    ASSERT_TRUE(appbackup::AppendJob(data_.Path(), job));
  }
  ASSERT_TRUE(appbackup::AppendJob(data_.Path(), MakeJob("00000000000000c5", "backup")));

  auto controller = StartOnTheImage();
  for (const Case& c : cases) {
    EXPECT_EQ(Refused(c.id, *controller).error,
              "the job names " + c.named + ", which no job may mount: " + c.why)
        << c.id;
  }
  // The application's own data still backs up.
  ASSERT_TRUE(Poll([&] { return Job("00000000000000c5").has_value(); })) << controller->ErrSoFar();
  EXPECT_EQ(Job("00000000000000c5")->phase, "succeeded") << Job("00000000000000c5")->error;
}

TEST_F(ControllerEngineTest, TheRealDockerProgramWithoutComposeIsReportedAsSuch) {
  // The engine's own CLI, with no compose plugin installed.
  testing::ProcessOptions o{.args = {"controller"}};
  testing::TempDir real_bin;
  std::filesystem::create_symlink(engine_.CLI(), real_bin.Join("docker"));
  o.env = {{"PATH", real_bin.Path() + ":/usr/bin:/bin"},
           {"DOCKER_HOST", engine_.Host()},
           {"DOCKER_CONFIG", real_bin.Path()},
           {"KELDRA_STACK_DIR", stack_.Path()},
           {"KELDRA_DATA_DIR", data_.Path()}};
  testing::Process p(testing::KeldraBinary(), o);
  ASSERT_TRUE(Poll([&] {
    auto st = Status();
    return st && st->phase == "error" &&
           st->message ==
               "docker compose plugin missing in image — rebuild with docker-cli-compose";
  })) << p.ErrSoFar();
}

}  // namespace
}  // namespace keldra
