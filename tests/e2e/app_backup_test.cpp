// Application backup end to end: a two-node cluster of real keldra processes, each with a
// stand-in Docker Engine, sharing one real restic repository on disk. An application of the
// first node is planned, backed up by the appjob command as the controller's helper would run
// it (the helper's docker calls answered by the fake docker program), followed through the runs
// list while the test writes the statuses the controller would write, and moved to the second
// node: a restore there, a stop on its old node, and the move in the cluster's log.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appbackup/install.h"
#include "appbackup/jobfiles.h"
#include "client.h"
#include "cluster_nodes.h"
#include "testing/fake_docker.h"
#include "testing/fake_docker_cli.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/restic_mirror.h"

namespace keldra::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view kOldNodeMAC = "52:54:00:3a:7c:57";
constexpr const char* kPassword = "move-me-repository-password";

// The controller's word that it runs: without it the backup endpoints refuse to queue.
void ControllerReports(const std::string& data_dir) {
  std::ofstream(data_dir + "/controller-status.json") << "{}";
}

// Writes what the controller would report for one job.
void Report(const std::string& data_dir, const std::string& id, const std::string& phase,
            const std::string& snapshot_id = "") {
  appbackup::JobStatus st{.id = id,
                          .phase = phase,
                          .step = phase == "running" ? "snapshot" : "done",
                          .message = phase == "running" ? "saving data" : "job completed",
                          .snapshot_id = snapshot_id,
                          .started_at = std::chrono::system_clock::now()};
  if (phase != "running") st.finished_at = std::chrono::system_clock::now();
  std::map<std::string, appbackup::JobStatus> statuses{{id, st}};
  ASSERT_TRUE(appbackup::WriteStatus(data_dir, 1, statuses));
}

// The job of that id in a node's queue.
std::optional<appbackup::Job> Queued(const std::string& data_dir, const std::string& id) {
  auto queue = appbackup::ReadJobs(data_dir);
  if (!queue || !*queue) return std::nullopt;
  for (const auto& j : (*queue)->jobs) {
    if (j.id == id) return j;
  }
  return std::nullopt;
}

json RunOf(Browser& b, const std::string& project, const std::string& job_id) {
  json runs = Body(b.Get("/api/v1/app-backup/" + project + "/runs"));
  for (const auto& r : runs.value("runs", json::array())) {
    if (r.value("job_id", "") == job_id) return r;
  }
  return json();
}

// A compose application of one service, "web", with one volume holding a file, below `shared`.
struct ComposeApp {
  testing::FakeContainer web;
  std::string volume;   // the volume's directory on the host
  std::string compose;  // the compose file
};

ComposeApp MakeComposeApp(const testing::TempDir& shared, const std::string& project, char id) {
  ComposeApp app;
  app.volume = shared.Join("volumes/" + project + "_data/_data");
  app.compose = shared.WriteFile("srv/" + project + "/compose.yml",
                                 "services:\n  web:\n    image: nginx:1.25\n");
  shared.WriteFile("volumes/" + project + "_data/_data/notes.txt", "holiday pictures\n");
  app.web.id = std::string(64, id);
  app.web.names = {"/" + project + "-web-1"};
  app.web.labels = {{"com.docker.compose.project", project},
                    {"com.docker.compose.service", "web"},
                    {"com.docker.compose.project.working_dir", shared.Join("srv/" + project)},
                    {"com.docker.compose.project.config_files", app.compose}};
  app.web.mounts = {
      {.type = "volume", .name = project + "_data", .source = app.volume, .destination = "/d"}};
  return app;
}

json RepoBody(const std::string& path) {
  return json{{"backend", "local"}, {"path", path}, {"password", kPassword}};
}

TEST(AppBackupE2ETest, BackUpFollowDeleteAndMoveAnApplicationAcrossTwoNodes) {
  const std::string restic = testing::FindOnPath("restic");
  ASSERT_FALSE(restic.empty()) << "scripts/deps installs restic";
  testing::TempDir shared;  // the repository and the application's volume
  // The administrator's backup directory exists before it is named: a missing one reads as a
  // mount still to come.
  const std::string repo = shared.Join("repo");
  std::filesystem::create_directories(repo);
  const ComposeApp app = MakeComposeApp(shared, "photos", 'c');
  const std::string& volume = app.volume;
  const std::string& compose = app.compose;

  // The old node runs the application.
  testing::FakeDockerEngine old_engine;
  old_engine.AddContainer(app.web);
  // The new node runs nothing yet; its daemon keeps volumes below its own root.
  testing::FakeDockerEngine new_engine;
  testing::TempDir new_root;
  new_engine.SetRootDir(new_root.Path());

  // The servers run as plain processes, also where the build machine is a container itself.
  // The restic release location cannot be reached from here (a closed port), as on a machine
  // offline: they fall back to the restic on PATH and say why.
  testing::TempDir plain_root;
  const std::string offline =
      "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/restic/v0.19.1";
  const std::map<std::string, std::string> common = {{"KELDRA_TEST_UPDATE_ROOT", plain_root.Path()},
                                                     {"KELDRA_RESTIC_RELEASE_URL", offline},
                                                     {"METRICS_INTERVAL", "1s"},
                                                     {"METRICS_PERSIST_INTERVAL", "1s"}};
  Node a;
  testing::TempDir a_etc;
  auto a_env = OtherMachine(a_etc, kOldNodeMAC, "old-node");
  for (auto& [k, v] : LeaderSettings("a", "backup-a-access-secret-0123456789abcdef",
                                     "backup-a-refresh-secret-0123456789abcdef")) {
    a_env[k] = v;
  }
  a_env.insert(common.begin(), common.end());
  a_env["DOCKER_HOST"] = old_engine.Host();
  ControllerReports(a.dir.Path());
  a.Start(a_env);
  Browser on_a(a.port);
  ASSERT_EQ(SignUpAdmin(on_a), 200);

  json status = Body(on_a.Get("/api/v1/app-backup/status"));
  EXPECT_EQ(status.value("restic_source", ""), "path") << status.dump();
  EXPECT_EQ(status.value("restic_path", ""), restic) << status.dump();

  Node b;
  auto b_env = common;
  b_env["DOCKER_HOST"] = new_engine.Host();
  // Another machine: the old node's directories are not on its disk.
  testing::TempDir b_host;
  b_env["HOST_ROOT"] = b_host.Path();
  b_env["JWT_SECRET"] = "backup-b-access-secret-0123456789abcdef";
  b_env["REFRESH_SECRET"] = "backup-b-refresh-secret-0123456789abcdef";
  ControllerReports(b.dir.Path());
  b.Start(b_env);
  auto token =
      Body(on_a.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
  auto joined = JoinThroughSetup(b, a, token, "b");
  ASSERT_EQ(joined.status, 200) << joined.body << b.proc->ErrSoFar();
  Browser on_b(b.port);
  on_b.SetCookie("access_token", on_a.Cookie("access_token"));
  ASSERT_TRUE(Eventually([&] { return on_b.Get("/api/v1/app-backup/status").status == 200; }, 60s))
      << b.proc->ErrSoFar();

  // Both nodes write to the one repository on this disk.
  for (Browser* node : {&on_a, &on_b}) {
    auto saved = node->Do("PUT", "/api/v1/app-backup/repo", RepoBody(repo).dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body.find(kPassword), std::string::npos) << "secrets stay sealed";
  }
  json fell_back = Body(on_a.Get("/api/v1/app-backup/status"));
  EXPECT_EQ(fell_back.value("restic_source", ""), "path") << fell_back.dump();
  EXPECT_THAT(fell_back.value("restic_reason", ""),
              ::testing::StartsWith("restic 0.19.1 could not be fetched: fetch SHA256SUMS: GET " +
                                    offline + "/SHA256SUMS"))
      << fell_back.dump();

  // Planned from the Docker view once the collection has stored it.
  json plan;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = on_a.Get("/api/v1/app-backup/photos/plan");
        plan = Body(r);
        return r.status == 200;
      },
      60s))
      << plan.dump() << a.proc->ErrSoFar();
  EXPECT_EQ(plan.value("blocked", ""), "") << plan.dump();
  ASSERT_EQ(plan["paths"].size(), 1u) << plan.dump();
  EXPECT_EQ(plan["paths"][0]["source"], volume);
  EXPECT_EQ(plan["compose_files"], json::array({compose}));

  // Backed up: queued, then running, then done, as the runs list shows it.
  auto queued = on_a.Post("/api/v1/app-backup/photos/backup", "");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string job_id = Body(queued).value("job_id", "");
  EXPECT_EQ(RunOf(on_a, "photos", job_id).value("phase", ""), "queued");
  EXPECT_EQ(RunOf(on_a, "photos", job_id).value("finished_at", ""), "0001-01-01T00:00:00Z");
  auto again = on_a.Post("/api/v1/app-backup/photos/backup", "");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Body(again).value("error", ""), "another job is already running for this application");

  Report(a.dir.Path(), job_id, "running");
  EXPECT_EQ(RunOf(on_a, "photos", job_id).value("phase", ""), "running");
  EXPECT_EQ(RunOf(on_a, "photos", job_id).value("message", ""), "snapshot saving data");

  auto job = Queued(a.dir.Path(), job_id);
  ASSERT_TRUE(job.has_value());
  auto job_file = appbackup::WriteJobFile(a.dir.Path(), *job);
  ASSERT_TRUE(job_file) << job_file.error().Message();
  testing::FakeDockerCLI docker(KELDRA_FAKE_DOCKER_CLI);
  testing::ProcessOptions helper;
  helper.args = {"appjob", *job_file, appbackup::ResultFilePath(a.dir.Path(), job_id)};
  helper.env = {{"PATH", docker.Bin() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                {"KELDRA_RESTIC_BINARY", restic}};
  helper.timeout = std::chrono::minutes(3);
  auto ran = testing::RunProcess(testing::KeldraBinary(), helper);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  appbackup::JobResult result;
  ASSERT_TRUE(appbackup::ReadJSON(appbackup::ResultFilePath(a.dir.Path(), job_id), result));
  ASSERT_EQ(result.error, "");
  ASSERT_FALSE(result.snapshot_id.empty());
  EXPECT_NE(docker.Commands().size(), 0u) << "the helper stopped and started the application";

  Report(a.dir.Path(), job_id, "succeeded", result.snapshot_id);
  json done = RunOf(on_a, "photos", job_id);
  EXPECT_EQ(done.value("phase", ""), "succeeded") << done.dump();
  EXPECT_EQ(done.value("snapshot_id", ""), result.snapshot_id);
  EXPECT_NE(done.value("finished_at", ""), "0001-01-01T00:00:00Z");

  json snapshots = Body(on_a.Get("/api/v1/app-backup/photos/snapshots"));
  ASSERT_EQ(snapshots["snapshots"].size(), 1u) << snapshots.dump();
  const json& snap = snapshots["snapshots"][0];
  // restic names the snapshot it made by its short id; the listing has the whole one.
  const std::string snapshot_id = snap.value("id", "");
  EXPECT_TRUE(snapshot_id.starts_with(result.snapshot_id)) << snapshot_id;
  const std::string tags = snap["tags"].dump();
  EXPECT_NE(tags.find("\"project=photos\""), std::string::npos) << tags;

  // The move: restored on the new node from the shared repository...
  json catalog = Body(on_b.Get("/api/v1/app-backup/catalog"));
  ASSERT_EQ(catalog["snapshots"].size(), 1u) << catalog.dump();
  json check = Body(on_b.Get("/api/v1/app-backup/restore-to/check?snapshot_id=" + snapshot_id));
  ASSERT_EQ(check.value("ready", false), true) << check.dump();
  auto restore =
      on_b.Post("/api/v1/app-backup/restore-to", json{{"snapshot_id", result.snapshot_id}}.dump());
  ASSERT_EQ(restore.status, 202) << restore.body;
  const std::string restore_id = Body(restore).value("job_id", "");
  EXPECT_EQ(Body(restore).value("kind", ""), "restore_to");
  auto restore_job = Queued(b.dir.Path(), restore_id);
  ASSERT_TRUE(restore_job.has_value()) << "queued on the new node";
  EXPECT_EQ(restore_job->kind, "restore_to");
  EXPECT_EQ(restore_job->project, "photos");
  EXPECT_EQ(restore_job->snapshot_id, snapshot_id);
  ASSERT_EQ(restore_job->paths.size(), 1u);
  EXPECT_EQ(restore_job->paths[0].restore_from, volume);
  EXPECT_FALSE(Queued(a.dir.Path(), restore_id)) << "not on the old node";

  // ... and stopped on the old one.
  auto stop = on_a.Post("/api/v1/app-backup/photos/stop", "");
  ASSERT_EQ(stop.status, 202) << stop.body;
  const std::string stop_id = Body(stop).value("job_id", "");
  auto stop_job = Queued(a.dir.Path(), stop_id);
  ASSERT_TRUE(stop_job.has_value()) << "queued on the old node";
  EXPECT_EQ(stop_job->kind, "stop");
  EXPECT_EQ(stop_job->project, "photos");
  EXPECT_FALSE(Queued(b.dir.Path(), stop_id)) << "not on the new node";

  // Once the restore is done, every node's move log has it.
  Report(b.dir.Path(), restore_id, "succeeded");
  EXPECT_EQ(RunOf(on_b, "photos", restore_id).value("phase", ""), "succeeded");
  json moves;
  EXPECT_TRUE(Eventually(
      [&] {
        moves = Body(on_a.Get("/api/v1/app-backup/moves"));
        return moves.value("moves", json::array()).size() == 1u;
      },
      60s))
      << moves.dump();
  if (moves.value("moves", json::array()).size() == 1u) {
    EXPECT_EQ(moves["moves"][0].value("project", ""), "photos");
    EXPECT_EQ(moves["moves"][0].value("from_host", ""), "a") << moves.dump();
    EXPECT_EQ(moves["moves"][0].value("to_host", ""), "b") << moves.dump();
    EXPECT_EQ(moves["moves"][0].value("snapshot_id", ""), snapshot_id);
  }

  // Deleted: the repository lists nothing of the project any more.
  auto deleted = on_a.Do("DELETE", "/api/v1/app-backup/snapshots/" + snapshot_id);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  snapshots = Body(on_a.Get("/api/v1/app-backup/photos/snapshots"));
  EXPECT_TRUE(snapshots["snapshots"].is_null() || snapshots["snapshots"].empty())
      << snapshots.dump();
}

// A machine without restic of its own: the server installs the pinned release from the release
// location it is given, by the release's own checksums, and the backup runs through it.
TEST(AppBackupE2ETest, InstallsThePinnedResticFromItsReleaseAndBacksUpThroughIt) {
  const std::string real = testing::FindOnPath("restic");
  ASSERT_FALSE(real.empty()) << "scripts/deps installs restic";
  testing::TempDir shared;
  const std::string calls = shared.Join("restic-calls");
  const std::string asset = appbackup::ResticAssetName("0.19.1");
  testing::ResticMirror mirror;
  mirror.Publish(asset, testing::ResticStandIn("0.19.1", real, calls));
  mirror.RedirectAssets(true);

  const std::string repo = shared.Join("repo");
  std::filesystem::create_directories(repo);
  testing::FakeDockerEngine engine;
  engine.AddContainer(MakeComposeApp(shared, "notes", 'd').web);

  // Nothing named restic on the server's PATH.
  testing::TempDir no_tools;
  testing::TempDir plain_root;
  Node node;
  ControllerReports(node.dir.Path());
  node.Start({{"PATH", no_tools.Path()},
              {"JWT_SECRET", "install-access-secret-0123456789abcdef"},
              {"REFRESH_SECRET", "install-refresh-secret-0123456789abcdef"},
              {"KELDRA_RESTIC_RELEASE_URL", mirror.ReleaseURL()},
              {"KELDRA_TEST_UPDATE_ROOT", plain_root.Path()},
              {"METRICS_INTERVAL", "1s"},
              {"METRICS_PERSIST_INTERVAL", "1s"},
              {"DOCKER_HOST", engine.Host()}});
  Browser admin(node.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);

  json status = Body(admin.Get("/api/v1/app-backup/status"));
  EXPECT_EQ(status.value("restic_installed", true), false) << status.dump();
  EXPECT_EQ(status.value("reason", ""), "No backup repository configured yet.") << status.dump();
  EXPECT_EQ(mirror.AllRequests(), 0) << "the status fetches nothing";

  // Saving the repository installs the release, checked by its SHA256SUMS.
  auto saved = admin.Do("PUT", "/api/v1/app-backup/repo", RepoBody(repo).dump());
  ASSERT_EQ(saved.status, 200) << saved.body << node.proc->ErrSoFar();
  const std::string installed = node.dir.Join("bin/restic");
  EXPECT_EQ(testing::ReadFile(installed), testing::ResticStandIn("0.19.1", real, calls));
  EXPECT_EQ(mirror.Requests("SHA256SUMS"), 1);
  EXPECT_EQ(mirror.Requests(asset), 1);
  auto answered = testing::RunProcess(installed, {.args = {"version"}});
  EXPECT_TRUE(answered.out.starts_with("restic 0.19.1 ")) << answered.out;
  status = Body(admin.Get("/api/v1/app-backup/status"));
  EXPECT_EQ(status.value("restic_version", ""), "0.19.1") << status.dump();
  EXPECT_EQ(status.value("restic_source", ""), "pinned") << status.dump();
  EXPECT_EQ(status.value("restic_path", ""), installed) << status.dump();
  EXPECT_EQ(status.value("reason", ""), "") << status.dump();

  json plan;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = admin.Get("/api/v1/app-backup/notes/plan");
        plan = Body(r);
        return r.status == 200;
      },
      60s))
      << plan.dump() << node.proc->ErrSoFar();
  auto queued = admin.Post("/api/v1/app-backup/notes/backup", "");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string job_id = Body(queued).value("job_id", "");
  auto job = Queued(node.dir.Path(), job_id);
  ASSERT_TRUE(job.has_value());
  auto job_file = appbackup::WriteJobFile(node.dir.Path(), *job);
  ASSERT_TRUE(job_file) << job_file.error().Message();

  // The job's helper shares the data directory, and has no restic of its own either.
  testing::FakeDockerCLI docker(KELDRA_FAKE_DOCKER_CLI);
  testing::ProcessOptions helper;
  helper.args = {"appjob", *job_file, appbackup::ResultFilePath(node.dir.Path(), job_id)};
  helper.env = {{"PATH", docker.Bin() + ":" + no_tools.Path()},
                {"KELDRA_RESTIC_RELEASE_URL", mirror.ReleaseURL()}};
  helper.timeout = std::chrono::minutes(3);
  std::filesystem::remove(calls);
  auto ran = testing::RunProcess(testing::KeldraBinary(), helper);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  appbackup::JobResult result;
  ASSERT_TRUE(appbackup::ReadJSON(appbackup::ResultFilePath(node.dir.Path(), job_id), result));
  ASSERT_EQ(result.error, "");
  ASSERT_FALSE(result.snapshot_id.empty());
  EXPECT_NE(testing::ReadFile(calls).find("backup"), std::string::npos)
      << "the backup ran through the installed restic: " << testing::ReadFile(calls);
  EXPECT_EQ(mirror.Requests(asset), 1) << "installed once";

  Report(node.dir.Path(), job_id, "succeeded", result.snapshot_id);
  json snapshots = Body(admin.Get("/api/v1/app-backup/notes/snapshots"));
  ASSERT_EQ(snapshots["snapshots"].size(), 1u) << snapshots.dump();
  EXPECT_TRUE(snapshots["snapshots"][0].value("id", "").starts_with(result.snapshot_id));
}

}  // namespace
}  // namespace keldra::e2e
