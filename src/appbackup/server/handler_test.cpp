/*
 * Drives the backup endpoints in process, from the router through Handler, Service and RepoStore
 * down to a database, restic and the job files. The fixture replaces only the surroundings: a
 * replicator and a mount callback that record their calls, and a lookup that knows the single
 * application "photos". The tests play the controller by writing its status files into the data
 * directory. They check the answers and also what was left behind in the recorders, the tables and
 * on disk. Steps within a test build on one another, so their order matters.
 */
#include "appbackup/server/handler.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appbackup/jobfiles.h"
#include "appbackup/restic.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "lib/http/router.h"
#include "testing/db_fixture.h"
#include "testing/http_request.h"
#include "testing/process.h"

namespace keldra::appbackup::server {
namespace {

namespace fs = std::filesystem;
using connectors::registry::Connector;
using ::testing::HasSubstr;
using ::testing::Not;

// The cluster layer as the store sees it: on, and recording what would be replicated.
class RecordingReplicator : public connectors::registry::RaftReplicator {
 public:
  // Off unless a test turns it on, so by default the store acts as on a node without a cluster.
  bool Enabled() const override { return enabled; }
  Status SubmitConnectorUpsert(const Context&, const Connector& c) override {
    // Only noted, never applied: a repository submitted here does not appear in the connectors
    // table by itself.
    upserts.push_back(c);
    return Ok();
  }
  Status SubmitConnectorDelete(const Context&, std::string_view type, std::string_view fp,
                               bool remove_hosts) override {
    // The whole call becomes one string, for example "appbackup/appbackup", with "+hosts" added
    // when hosts go too. Comparing the plain string therefore also proves that remove_hosts was
    // false.
    deletes.push_back(std::string(type) + "/" + std::string(fp) + (remove_hosts ? "+hosts" : ""));
    return Ok();
  }
  bool enabled = false;
  std::vector<Connector> upserts;
  std::vector<std::string> deletes;
};

// The backup endpoints over a real database, a real restic and the job files the controller
// would read, with the routes mounted as the server mounts them (every caller let through).
class BackupEndpointsTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns from that function only; without this line the code below
    // would go on without a usable database.
    if (IsSkipped()) return;
    // Fails here with a clear cause rather than later in each request that needs restic.
    ASSERT_FALSE(testing::FindOnPath("restic").empty());
    for (const db::Table& t :
         {RunsTable(), LocalRepoTable(), connectors::registry::ConnectorsTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    // Service and store are both given this directory, and the tests write the controller's files
    // into it.
    data_ = dir_.Join("data");
    fs::create_directories(data_);
    // A real file, so that the application has a compose file to point to; the bad input test also
    // offers it as a repository path that is no directory.
    compose_ = dir_.WriteFile("photos/compose.yml", "services:\n  web:\n    image: nginx:1.25\n");
    // The order matters from here on: the store is built from what connectors_ points to, and the
    // service from what runs_ and store_ point to, so those must exist first.
    runs_ = NewRunRepository(Db(), SystemClock());
    connectors_ = connectors::registry::NewRepository(Db());
    store_ = std::make_unique<RepoStore>(
        RepoStoreDeps{.logger = Quiet(),
                      .db = Db(),
                      .connectors = *connectors_,
                      .cipher = cipher_,
                      .replicator = &replicator_,
                      .data_dir = data_,
                      .restic = {.named = testing::FindOnPath("restic")},
                      .request_mount = [this](const std::string& p) {
                        // Notes the directory and reports success, but mounts nothing. A test that
                        // needs the repository directory has to create it itself.
                        mounts_.push_back(p);
                        return Ok();
                      }});
    service_ = std::make_unique<Service>(ServiceDeps{
        .logger = Quiet(),
        .runs = *runs_,
        .repos = *store_,
        .applications = [this](const Context&, std::uint64_t host,
                               const std::string& project) -> Result<std::optional<Application>> {
          // An unknown project is an empty optional and not an error, as the lookup itself has
          // worked; the endpoints turn it into 404.
          if (project != "photos") return std::optional<Application>();
          // The host is taken over from the request, so "photos" is found on any host and a
          // refusal for host 2 comes from the service's own rules.
          Application app{.Project = project, .HostID = host};
          metrics::docker::DockerContainer c;
          // Docker reports container names with a leading slash, and the fixture keeps that form.
          c.Name = "/photos-web-1";
          c.Service = "web";
          c.Image = "nginx:1.25";
          c.Project = project;
          c.ComposeWorkingDir = dir_.Join("photos");
          c.ComposeConfigFiles = compose_;
          app.Containers = {c};
          return std::optional<Application>(app);
        },
        .data_dir = data_,
        .restic = {.named = testing::FindOnPath("restic")},
        .readiness = [this] { return store_->Blocker(); },
        .tags = [](const Context&,
                   const std::string& image) { return std::vector<std::string>{image + "-tag"}; }});
    auto handler = std::make_shared<Handler>(Quiet(), *service_, *store_);
    // Stands in for each of the guards and goes straight on to the route, so these tests say
    // nothing about who may call it.
    http::Middleware pass = [](http::Request&, http::Response&, const http::Next& next) { next(); };
    Register(router_.Group("/api/v1"), handler,
             {.user = pass, .user_or_node = pass, .admin = pass});
  }

  // Many tests provoke failures on purpose; keeping the log off stderr leaves the test output
  // readable.
  static log::Logger Quiet() {
    return log::Logger({.level = log::Level::kError, .to_stderr = false});
  }

  // Sends a request through the router without a network connection; the target may carry a query
  // string.
  http::Response Call(std::string method, std::string_view target, std::string body = "") {
    http::Request req = testing::RouterRequest(std::move(method), target);
    req.body = std::move(body);
    http::Response resp;
    router_.Serve(req, resp);
    return resp;
  }
  static nlohmann::json Body(const http::Response& resp) {
    // Without exceptions, a body that is not JSON gives a discarded value. The checks for an
    // object then fail in the ordinary way instead of ending the test with a throw.
    return nlohmann::json::parse(resp.body, nullptr, false);
  }

  std::string LocalRepoBody() const {
    // The path lies in the test's own directory but is not created here. The password is
    // distinctive, so that tests can search answers and stored values for it.
    return nlohmann::json{
        {"backend", "local"}, {"path", dir_.Join("repo")}, {"password", "hunter2-secret"}}
        .dump();
  }

  // The controller has reported: jobs can run.
  void ControllerReports() { std::ofstream(data_ + "/controller-status.json") << "{}"; }

  const Context ctx_ = Context::Background();
  std::string data_;
  std::string compose_;
  // The store uses this same cipher, so a test can seal secrets itself and have the store open
  // them.
  connectors::registry::Cipher cipher_{[] { return std::string("cluster-secret"); }};
  RecordingReplicator replicator_;
  // The requested directories in order; an empty string stands for a withdrawn mount.
  std::vector<std::string> mounts_;
  std::unique_ptr<RunRepository> runs_;
  std::unique_ptr<connectors::registry::Repository> connectors_;
  std::unique_ptr<RepoStore> store_;
  std::unique_ptr<Service> service_;
  // Members are destroyed in reverse order, so the router goes first, before the service and the
  // store to which the handler holds references.
  http::Router router_;
};

TEST_P(BackupEndpointsTest, WithoutARepositoryEverythingSaysSo) {
  auto status = Call("GET", "/api/v1/app-backup/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Body(status)["repo_configured"], false);
  // The key must be absent, not null, when there is no repository to describe.
  EXPECT_FALSE(Body(status).contains("repo"));
  EXPECT_EQ(Body(status)["reason"], "No backup repository configured yet.");

  for (const char* target : {"/api/v1/app-backup/photos/snapshots", "/api/v1/app-backup/repo/stats",
                             "/api/v1/app-backup/catalog"}) {
    auto resp = Call("GET", target);
    EXPECT_EQ(resp.status, 409) << target;
    // Comparing the whole body shows that the error stands alone in it.
    EXPECT_EQ(Body(resp), nlohmann::json({{"error", "no backup repository configured"}})) << target;
  }
  // Nothing to delete is no failure.
  EXPECT_EQ(Call("DELETE", "/api/v1/app-backup/repo").status, 204);
  // The replicator is off, so the delete must not have been passed on to the cluster either.
  EXPECT_EQ(replicator_.deletes, std::vector<std::string>{});
}

TEST_P(BackupEndpointsTest, RefusesBadInputBeforeTheService) {
  struct Case {
    std::string method, target, body;
    int want_status;
    // A part of the expected message. An empty text matches any message, for cases where only the
    // status and the shape of the body count.
    std::string want;
  } cases[] = {
      {"PUT", "/api/v1/app-backup/repo", "", 400, ""},
      {"PUT", "/api/v1/app-backup/repo", R"({"backend":"local","path":"rel","password":"x"})", 400,
       "the repository path must be absolute"},
      // The directory is mounted read-write beside the Docker socket: no system path, no
      // socket, no file.
      {"PUT", "/api/v1/app-backup/repo", R"({"backend":"local","path":"/","password":"x"})", 400,
       "\"/\" is a system path"},
      {"PUT", "/api/v1/app-backup/repo", R"({"backend":"local","path":"/etc","password":"x"})", 400,
       "\"/etc\" is a system path"},
      {"POST", "/api/v1/app-backup/repo/test",
       R"({"backend":"local","path":"/var/run/docker.sock","password":"x"})", 400,
       "\"/var/run/docker.sock\" is a system path"},
      {"PUT", "/api/v1/app-backup/repo",
       R"({"backend":"local","path":"/srv/../etc/x","password":"x"})", 400, "contains \"..\""},
      {"PUT", "/api/v1/app-backup/repo",
       nlohmann::json{{"backend", "local"}, {"path", compose_}, {"password", "x"}}.dump(), 400,
       "is not a directory"},
      {"PUT", "/api/v1/app-backup/repo", R"({"backend":"S3","password":"x"})", 400,
       "unknown backend \"S3\""},
      {"POST", "/api/v1/app-backup/repo/test",
       R"({"backend":"s3","endpoint":"http://x","bucket":"b","access_key_id":"a","password":"x"})",
       400, "access key and secret are required for an S3 repository"},
      {"GET", "/api/v1/app-backup/versions", "", 400, "image reference is empty"},
      // A tag with no repository before it names no image either.
      {"GET", "/api/v1/app-backup/versions?image=:1.2", "", 400, "image reference is empty"},
      {"GET", "/api/v1/app-backup/" + std::string(300, 'a') + "/plan", "", 400, "longer than"},
      {"POST", "/api/v1/app-backup/" + std::string(300, 'a') + "/backup", "", 400, "longer than"},
      {"POST", "/api/v1/app-backup/photos/update", "", 400, ""},
      {"POST", "/api/v1/app-backup/photos/restore", "[1]", 400, "JSON object"},
      {"POST", "/api/v1/app-backup/restore-to", "nope", 400, ""},
      {"GET", "/api/v1/app-backup/ghost/plan", "", 404,
       "application \"ghost\" not found on host 1"},
      // Decoded, then refused by the service: still the request's fault.
      {"POST", "/api/v1/app-backup/photos/restore", "{}", 400, "pick a snapshot to restore"},
      {"POST", "/api/v1/app-backup/photos/update", R"({"targets":[]})", 400,
       "pick at least one service to update"},
  };
  for (const Case& c : cases) {
    auto resp = Call(c.method, c.target, c.body);
    // A wrong status does not stop the loop, so one run shows every failing case. The target is
    // cut to 60 characters to keep the names of 300 out of the output.
    EXPECT_EQ(resp.status, c.want_status)
        << c.method << " " << c.target.substr(0, 60) << ": " << resp.body;
    auto body = Body(resp);
    // The order of the tests matters: a string key on a value that is no object would throw, and
    // on an object without "error" it would insert the key and spoil the size.
    ASSERT_TRUE(body.is_object() && body.size() == 1u && body["error"].is_string()) << resp.body;
    EXPECT_THAT(body["error"].get<std::string>(), HasSubstr(c.want));
  }
  // The accepted counterpart: "nginx" reaches the fixture's tags callback, which appends "-tag".
  EXPECT_EQ(Body(Call("GET", "/api/v1/app-backup/versions?image=nginx"))["tags"],
            nlohmann::json::array({"nginx-tag"}));
}

TEST_P(BackupEndpointsTest, StoresAFilesystemRepositoryOnThisNodeWithItsSecretSealed) {
  auto saved = Call("PUT", "/api/v1/app-backup/repo", LocalRepoBody());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_THAT(saved.body, Not(HasSubstr("hunter2")));
  auto status = Body(saved);
  EXPECT_EQ(status["repo_configured"], true);
  EXPECT_EQ(status["scope"], "node");
  EXPECT_EQ(status["repo"]["url"], dir_.Join("repo"));
  EXPECT_EQ(status["mount_pending"], true);  // restic has not created the directory yet
  // Exactly one request for the mount, although the directory does not exist yet.
  EXPECT_EQ(mounts_, std::vector<std::string>{dir_.Join("repo")});
  // A filesystem repository is this node's alone: nothing went to the cluster.
  EXPECT_TRUE(replicator_.upserts.empty());

  std::string sealed;
  Db().With([&](db::Session& s) -> Status {
    // Reads the column past the store, which would hand back the opened secret, to see what is
    // really kept in the table.
    s.Sql() << "SELECT secret_enc FROM app_backup_local_repo WHERE id = 1", soci::into(sealed);
    return Ok();
  });
  // Needed beside the next check, since an empty column would contain no password either.
  EXPECT_FALSE(sealed.empty());
  EXPECT_THAT(sealed, Not(HasSubstr("hunter2")));
  auto loaded = store_->Load(ctx_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Together with the sealed column this shows that the secret is encrypted and can be recovered,
  // not merely dropped.
  EXPECT_EQ(loaded->secrets.password, "hunter2-secret");

  // Deleting removes the row and withdraws the mount; the repository's files stay.
  EXPECT_EQ(Call("DELETE", "/api/v1/app-backup/repo").status, 204);
  // The last mount request is the empty path, which withdraws the directory asked for by the save.
  EXPECT_EQ(mounts_.back(), "");
  EXPECT_TRUE(store_->Load(ctx_).error().Is(kErrNoRepository));
  EXPECT_TRUE(replicator_.deletes.empty());
}

TEST_P(BackupEndpointsTest, TheClusterRepositoryIsReplicatedAndANodesOwnHidesIt) {
  // As the appliers write it on every node: a connector row with the secrets sealed.
  RepoConfig s3{
      .backend = "s3", .endpoint = "http://s3.example", .bucket = "b", .access_key_id = "AK"};
  // The secrets are sealed as one JSON object and go into SecretEnc, while Config below carries
  // the plain settings without them.
  auto sealed = cipher_.Encrypt(R"({"password":"pw","s3_secret_key":"very-secret"})");
  ASSERT_TRUE(sealed);
  // Type and Fingerprint are both "appbackup", which is the pair the recorded delete shows further
  // down.
  ASSERT_TRUE(connectors_->Upsert(ctx_, {.Type = "appbackup",
                                         .Endpoint = RepoURL(s3),
                                         .SecretEnc = *sealed,
                                         .Fingerprint = "appbackup",
                                         .Config = record::ToJson(s3).dump(),
                                         .Enabled = true}));
  auto status = Call("GET", "/api/v1/app-backup/status");
  EXPECT_EQ(Body(status)["scope"], "cluster");
  EXPECT_EQ(Body(status)["repo"]["bucket"], "b");
  EXPECT_THAT(status.body, Not(HasSubstr("very-secret")));
  // The answer above hides the key, but the store itself must still be able to open it.
  EXPECT_EQ(store_->Load(ctx_)->secrets.s3_secret_key, "very-secret");

  // A filesystem repository saved here takes over on this node only...
  ASSERT_EQ(Call("PUT", "/api/v1/app-backup/repo", LocalRepoBody()).status, 200);
  // The connector row is still there; the node's own repository merely comes before it.
  EXPECT_EQ(Body(Call("GET", "/api/v1/app-backup/status"))["scope"], "node");
  // ...and deleting it brings the cluster's back; deleting again asks the cluster.
  ASSERT_EQ(Call("DELETE", "/api/v1/app-backup/repo").status, 204);
  EXPECT_EQ(Body(Call("GET", "/api/v1/app-backup/status"))["scope"], "cluster");
  // From here the delete has no node repository left to remove, so it concerns the cluster's and
  // has to go through the replicator.
  replicator_.enabled = true;
  ASSERT_EQ(Call("DELETE", "/api/v1/app-backup/repo").status, 204);
  EXPECT_EQ(replicator_.deletes, std::vector<std::string>{"appbackup/appbackup"});
  // With the cluster layer off again nobody else is asked, and after the next delete no repository
  // may be left at all.
  replicator_.enabled = false;
  ASSERT_EQ(Call("DELETE", "/api/v1/app-backup/repo").status, 204);
  EXPECT_EQ(Body(Call("GET", "/api/v1/app-backup/status"))["repo_configured"], false);
}

// A repository the restic in use could not open is refused by the test and the save, with the
// version that cannot, rather than by every job after it.
TEST_P(BackupEndpointsTest, RefusesARepositoryWithoutPasswordTheResticInUseCannotOpen) {
  const std::string restic = testing::FindOnPath("restic");
  const std::string version = InstalledVersion(restic);
  // A precondition of the test: the restic on the path has to be older than the version that
  // allows an empty password. With a newer one the test fails here and prints that version.
  ASSERT_FALSE(VersionAtLeast(version, kNoPasswordResticVersion)) << version;
  // With restic 0.16.4 at /usr/bin/restic the text ends in "the restic in use (/usr/bin/restic) is
  // 0.16.4", so the user learns which program to replace.
  const std::string want =
      "a repository without password needs restic 0.17 or later, and the "
      "restic in use (" +
      restic + ") is " + version;
  const std::string local = nlohmann::json{
      {"backend", "local"},
      {"path", dir_.Join("repo")},
      {"no_password", true}}.dump();
  // The test starts no SFTP server, so the expected message also shows that the version is judged
  // before a connection could fail.
  const std::string sftp = nlohmann::json{
      {"backend", "sftp"},
      {"host", "127.0.0.1"},
      {"remote_path", "/srv/repo"},
      {"no_password", true}}.dump();
  // Testing and saving must refuse alike, for a local repository as well as a remote one, hence
  // the four combinations.
  for (const auto& [method, target, body] :
       {std::tuple{"POST", "/api/v1/app-backup/repo/test", local},
        std::tuple{"PUT", "/api/v1/app-backup/repo", local},
        std::tuple{"POST", "/api/v1/app-backup/repo/test", sftp},
        std::tuple{"PUT", "/api/v1/app-backup/repo", sftp}}) {
    auto resp = Call(method, target, body);
    EXPECT_EQ(resp.status, 400) << method << " " << body << ": " << resp.body;
    EXPECT_THAT(Body(resp).value("error", ""), HasSubstr(want)) << method << " " << body;
  }
  // The refusals must leave nothing behind: no stored repository, no mount request, nothing sent
  // to the cluster and no directory created by restic.
  EXPECT_EQ(Body(Call("GET", "/api/v1/app-backup/status"))["repo_configured"], false);
  EXPECT_TRUE(mounts_.empty());
  EXPECT_TRUE(replicator_.upserts.empty());
  EXPECT_FALSE(fs::exists(dir_.Join("repo")));
}

TEST_P(BackupEndpointsTest, QueuesABackupAndFollowsItsRun) {
  ASSERT_EQ(Call("PUT", "/api/v1/app-backup/repo", LocalRepoBody()).status, 200);
  // Plays the part of the mount, which the fixture's callback only records. Otherwise the pending
  // directory would be a second obstacle beside the controller.
  fs::create_directories(dir_.Join("repo"));
  // Without a controller that has reported, nothing can run: a conflict to resolve.
  auto blocked = Call("POST", "/api/v1/app-backup/photos/backup");
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_EQ(Body(blocked)["error"], kErrNoController.Message());

  ControllerReports();
  auto plan = Call("GET", "/api/v1/app-backup/photos/plan");
  ASSERT_EQ(plan.status, 200) << plan.body;
  // The key is there only when something keeps jobs from running, so its absence means that a
  // backup may start.
  EXPECT_FALSE(Body(plan).contains("blocked")) << plan.body;
  auto queued = Call("POST", "/api/v1/app-backup/photos/backup");
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto run = Body(queued);
  EXPECT_EQ(run["phase"], "queued");
  // The zero time, not null or an absent key, marks a run that has not finished.
  EXPECT_EQ(run["finished_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(run.contains("detail"));
  EXPECT_THAT(queued.body, Not(HasSubstr("hunter2")));
  // The first job is still queued, and that alone blocks a second one for the same application.
  auto busy = Call("POST", "/api/v1/app-backup/photos/backup");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy)["error"], "another job is already running for this application");
  EXPECT_EQ(Call("POST", "/api/v1/app-backup/photos/backup?host_id=2").status, 409);

  // The controller picks the job up, then finishes it.
  std::string id = run["job_id"];
  // Keyed by the job id from the answer, which is how the status finds its way to the run.
  std::map<std::string, JobStatus> statuses{
      {id, {.id = id, .phase = "running", .step = "snapshot", .message = "backing up"}}};
  // Nothing tells the service about this file; the request for the runs below has to pick the
  // change up.
  ASSERT_TRUE(WriteStatus(data_, 1, statuses));
  auto runs = Body(Call("GET", "/api/v1/app-backup/photos/runs?limit=500"));
  ASSERT_EQ(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"][0]["phase"], "running");
  // Step and message are joined while the job runs: "snapshot" and "backing up" give "snapshot
  // backing up".
  EXPECT_EQ(runs["runs"][0]["message"], "snapshot backing up");
  // Replaces the running entry under the same id, so the one run moves on and no second run
  // appears.
  statuses[id] = {.id = id,
                  .phase = "succeeded",
                  .step = "done",
                  .message = "backup of photos completed",
                  .snapshot_id = "abcdef12",
                  .finished_at = std::chrono::system_clock::now(),
                  .log = {"saved"}};
  ASSERT_TRUE(WriteStatus(data_, 2, statuses));
  runs = Body(Call("GET", "/api/v1/app-backup/photos/runs"));
  EXPECT_EQ(runs["runs"][0]["phase"], "succeeded");
  EXPECT_EQ(runs["runs"][0]["snapshot_id"], "abcdef12");
  // The same request that answered 409 above is accepted now, because a finished job no longer
  // blocks its application.
  EXPECT_EQ(Call("POST", "/api/v1/app-backup/photos/backup").status, 202);

  // An empty repository has no snapshots yet.
  auto snaps = Call("GET", "/api/v1/app-backup/photos/snapshots");
  ASSERT_EQ(snaps.status, 200) << snaps.body;
  EXPECT_TRUE(Body(snaps)["snapshots"].empty());
  // Short enough to pass the handler's length check, so it is the service that refuses the form of
  // the id.
  EXPECT_EQ(Call("DELETE", "/api/v1/app-backup/snapshots/not-hex").status, 400);
}

// Every refusal a user meets in ordinary use names its reason with a 4xx status; a 500 is left
// for the server's own failures. The cases run in order: first without a repository, then with
// one saved whose directory is not mounted yet.
TEST_P(BackupEndpointsTest, OrdinaryRefusalsAnswerTheirReasonNotAServerError) {
  // Valid bodies, so that a refusal in the table comes from the application or the repository and
  // not from decoding.
  const std::string target = R"({"targets":[{"service":"web","target_image":"nginx:1.26"}]})";
  const std::string snapshot = R"({"snapshot_id":"abcdef12"})";
  // Part of the message given while the repository's directory is not mounted, shared by the three
  // job routes.
  const std::string pending = "backup directory mounted";
  struct Case {
    // Cases with false must stand before those with true: once saved, the repository remains for
    // the rest of the table.
    bool repo_saved;
    std::string method, target, body;
    int want_status;
    std::string want;
  } cases[] = {
      {false, "POST", "/api/v1/app-backup/ghost/backup", "", 404, "\"ghost\" not found on host 1"},
      {false, "POST", "/api/v1/app-backup/ghost/update", target, 404, "\"ghost\" not found"},
      {false, "POST", "/api/v1/app-backup/ghost/restore", snapshot, 404, "\"ghost\" not found"},
      {false, "POST", "/api/v1/app-backup/ghost/stop", "", 404, "\"ghost\" is not on this node"},
      {false, "GET", "/api/v1/app-backup/ghost/plan", "", 404, "\"ghost\" not found"},
      {false, "POST", "/api/v1/app-backup/photos/backup", "", 409, "No backup repository"},
      {false, "POST", "/api/v1/app-backup/photos/update", target, 409, "No backup repository"},
      {false, "POST", "/api/v1/app-backup/photos/restore", snapshot, 409, "No backup repository"},
      {false, "POST", "/api/v1/app-backup/photos/update", R"({"targets":[]})", 400,
       "pick at least one service"},
      {false, "POST", "/api/v1/app-backup/photos/restore", R"({"snapshot_id":"../x"})", 400,
       "../x"},
      {false, "GET", "/api/v1/app-backup/restore-to/check", "", 400, "pick a snapshot"},
      {false, "POST", "/api/v1/app-backup/restore-to", "{}", 400, "pick a snapshot"},
      {false, "DELETE", "/api/v1/app-backup/snapshots/not-hex", "", 400, "not-hex"},
      {false, "GET", "/api/v1/app-backup/photos/snapshots", "", 409, "no backup repository"},
      {false, "GET", "/api/v1/app-backup/repo/stats", "", 409, "no backup repository"},
      {false, "GET", "/api/v1/app-backup/restore-to/check?snapshot_id=abcdef12", "", 409,
       "no backup repository"},
      {true, "POST", "/api/v1/app-backup/photos/backup", "", 409, pending},
      {true, "POST", "/api/v1/app-backup/photos/update", target, 409, pending},
      {true, "POST", "/api/v1/app-backup/photos/restore", snapshot, 409, pending},
      {true, "GET", "/api/v1/app-backup/restore-to/check?snapshot_id=abcdef12", "", 404,
       "snapshot abcdef12 not found"},
      {true, "POST", "/api/v1/app-backup/restore-to", snapshot, 404, "snapshot abcdef12 not found"},
  };
  // Reported before the first case, so that a missing controller is not the reason for any of the
  // refusals.
  ControllerReports();
  bool saved = false;
  for (const Case& c : cases) {
    // Saves once, at the first case that asks for it. The directory is never created, which keeps
    // the mount pending for the cases that expect it.
    if (c.repo_saved && !saved) {
      ASSERT_EQ(Call("PUT", "/api/v1/app-backup/repo", LocalRepoBody()).status, 200);
      saved = true;
    }
    auto resp = Call(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.want_status) << c.method << " " << c.target << ": " << resp.body;
    auto body = Body(resp);
    // Stops the test here, because reading "error" as a string from any other type would throw.
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << resp.body;
    EXPECT_THAT(body["error"].get<std::string>(), HasSubstr(c.want)) << c.method << " " << c.target;
  }
  // One look after the loop covers all the cases, as a job queued by any of them would have left
  // this file.
  EXPECT_FALSE(fs::exists(data_ + "/app-jobs.json")) << "a refused request queued a job";
}

// Tests written with TEST_P run only once their suite is instantiated, so without this line none
// of the above would run.
KELDRA_DB_TEST_SUITE(BackupEndpointsTest);

}  // namespace
}  // namespace keldra::appbackup::server
