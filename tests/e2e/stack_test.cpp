// The compose stack as a user runs it, on a real Docker Engine (a private dockerd the test
// starts): the image that scripts/image builds from this build, the file of `keldra gen-compose`
// saved in a fresh directory and started with compose, set-up through the wizard's API (which,
// like the server's log, names the machine's address and published port), then the controller
// at work: it finds the stack's directory by itself, moves the server to a new port at the
// first request, carries out a restart request on the image the stack runs, and repairs a
// server container stopped and one removed. At the end the stack starts a cluster of its own
// and advertises the machine's address and port, a second `up -d` and a `down` of compose run
// without the controller in their way.
// Beside it runs a small compose application with a named volume and a bind directory, which
// is backed up to a directory of the machine, backed up again on top of the first snapshot and
// restored to the very bytes of the first; the gateway's Traefik (a stand-in image) comes and
// goes with the gateway, and another Traefik image set in the stack's .env is applied by the
// controller as the README says; Chromium shows the stack's Settings › Server and Backups pages
// and, through its Ports form, changes the cluster port alone (the dashboard stays where it
// was) and is refused a port a process of the machine holds.
// Another stack joins the cluster of a plain server on a machine of its own, and the image's
// restic backs up to and restores from an SFTP repository. Nothing is pulled.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "deploy/state/files.h"
#include "deploy/state/requests.h"
#include "fleet.h"
#include "lib/crypto/sha256.h"
#include "testing/docker_engine.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/repo_servers.h"
#include "testing/restic_mirror.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Body;
using e2e::Browser;
using e2e::Reply;

// Generous: the machine running this may be busy with much else, and compose 1.29 is slow.
constexpr auto kLimit = 300s;

bool Poll(const std::function<bool()>& cond, std::chrono::seconds limit = kLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return cond();
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers wrap their payload in "data" on some routes and not on others.
nlohmann::json Data(const Reply& r) {
  nlohmann::json j = Body(r);
  return j.is_object() && j.contains("data") ? j["data"] : j;
}

// Every regular file below dir by its relative path, with its SHA-256 and permission bits.
std::map<std::string, std::string> Checksums(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto perms = static_cast<unsigned>(fs::status(e.path()).permissions()) & 0777u;
    out[fs::relative(e.path(), dir).string()] =
        crypto::Sha256Hex(ReadText(e.path().string())) + " " + std::to_string(perms);
  }
  return out;
}

// Bytes that compress to nothing useful, the same on every run.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The application beside the stack: one service that idles until it is told to stop, its data
// in a named volume and a directory beside its compose file.
constexpr const char* kSampleApp = R"(services:
  web:
    image: keldra-test/probe:1
    command: ["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"]
    volumes:
      - data:/data
      - ./files:/files
volumes:
  data:
)";

// Traefik's stand-in, an older release as its tag says: it answers its health check, refuses to
// start on the alias-headers option that only 3.7.12 knows, as Traefik does, and idles until it
// is stopped.
constexpr const char* kTraefikImage = "keldra-test/traefik:v3.6.9";
// The one a user switches to and back from, as the README describes.
constexpr const char* kOtherTraefikImage = "keldra-test/traefik:v3.6.8";
constexpr const char* kTraefik = R"(#!/bin/sh
[ "$1" = healthcheck ] && exit 0
for arg in "$@"; do
  case "$arg" in *aliasHeadersStrategy*) echo "unknown flag: $arg" >&2; exit 1 ;; esac
done
trap 'exit 0' TERM INT
while true; do sleep 1; done
)";

constexpr const char* kRepoPassword = "stack-repository-password-1";

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stack mounts the machine's Docker socket by its usual path.
    engine_.ServeDefaultSocket();
    if (std::string why = engine_.Start(); !why.empty()) {
      GTEST_SKIP() << "no Docker Engine for this test: " << why;
    }
    if (testing::FindOnPath("docker-compose").empty()) {
      GTEST_SKIP() << "docker-compose is not installed (scripts/deps installs it)";
    }
    testing::ProcessResult built = testing::RunProcess(
        KELDRA_SOURCE_DIR "/scripts/image",
        {.env = {{"DOCKER_HOST", engine_.Host()},
                 {"KELDRA_BUILD_DIR", fs::path(testing::KeldraBinary()).parent_path().string()}},
         .clean_env = false,
         .timeout = 600s});
    ASSERT_EQ(built.status, 0) << built.err;
    image_ = Trimmed(built.out);
    ASSERT_FALSE(image_.empty());
    ASSERT_EQ(engine_.ImportImage("keldra-test/probe:1", {}), "");
    if (std::string why = engine_.ProbeContainers("keldra-test/probe:1"); !why.empty()) {
      GTEST_SKIP() << "no containers for this test: " << why;
    }
    dir_ = root_.Join("keldra");
    fs::create_directories(dir_);
    port_ = testing::FreePort();
    raft_port_ = testing::FreePort();
  }

  // The compose program a user of Debian 12 has, in the stack directory or another.
  testing::ProcessResult Compose(const std::vector<std::string>& args, std::string where = "") {
    return testing::RunProcess(testing::FindOnPath("docker-compose"),
                               {.args = args,
                                .env = {{"DOCKER_HOST", engine_.Host()}},
                                .clean_env = false,
                                .working_dir = where.empty() ? dir_ : where,
                                .timeout = 600s});
  }

  // What the README says: save gen-compose's file in a fresh directory, start it. The ports go
  // into the stack's .env only because the machine running the test may have 8080 taken, and
  // Traefik's image because nothing can be pulled here.
  void UpFromSavedFile() {
    testing::ProcessResult gen =
        testing::RunProcess(testing::KeldraBinary(), {.args = {"gen-compose"}});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::ofstream(dir_ + "/docker-compose.yml") << gen.out;
    std::ofstream(dir_ + "/.env") << "KELDRA_PORT=" << port_ << "\nKELDRA_RAFT_PORT=" << raft_port_
                                  << "\nKELDRA_TRAEFIK_IMAGE=" << kTraefikImage << "\n";
    testing::ProcessResult up = Compose({"up", "-d"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
  }

  std::string DataDir() const { return dir_ + "/data/docker"; }

  std::optional<deploy::ControllerStatus> Status() {
    auto st = deploy::ReadControllerStatus(DataDir());
    if (!st || !*st) return std::nullopt;
    return **st;
  }

  // A service's container: its id and state ("running", "exited"), empty when there is none.
  std::pair<std::string, std::string> Container(const std::string& project,
                                                const std::string& service) {
    auto r = engine_.Docker({"ps", "-a", "--filter", "label=com.docker.compose.project=" + project,
                             "--filter", "label=com.docker.compose.service=" + service, "--format",
                             "{{.ID}} {{.State}}"});
    std::string line = Trimmed(r.out);
    line = line.substr(0, line.find('\n'));
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return {};
    return {line.substr(0, blank), line.substr(blank + 1)};
  }
  std::pair<std::string, std::string> Server() { return Container("keldra", "keldra"); }

  bool Answers() {
    Browser b(port_);
    return b.Get("/api/v1/setup/status").status == 200;
  }

  std::string Diagnose() {
    std::string out;
    for (const char* service : {"keldra", "keldra-controller"}) {
      auto logs = Compose({"logs", "--no-color", "--tail", "40", service});
      out += std::string("--- ") + service + "\n" + logs.out + logs.err;
    }
    return out;
  }

  // The sample application: started with compose in a directory of its own, with data in both
  // of its places.
  void StartSampleApp() {
    app_ = root_.Join("photos");
    fs::create_directories(app_ + "/files/albums");
    std::ofstream(app_ + "/compose.yml") << kSampleApp;
    std::ofstream(app_ + "/files/index.txt") << "holiday pictures\n";
    std::ofstream(app_ + "/files/albums/beach.raw") << Noise(96 * 1024, 1);
    testing::ProcessResult up = Compose({"-f", "compose.yml", "up", "-d"}, app_);
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    auto where =
        engine_.Docker({"volume", "inspect", "--format", "{{.Mountpoint}}", "photos_data"});
    ASSERT_EQ(where.status, 0) << where.err;
    volume_ = Trimmed(where.out);
    ASSERT_FALSE(volume_.empty());
    fs::create_directories(volume_ + "/db");
    std::ofstream(volume_ + "/db/catalog.db") << Noise(256 * 1024, 2);
    std::ofstream(volume_ + "/settings.json") << R"({"theme":"dark"})";
    fs::permissions(volume_ + "/settings.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Both places of the application, file by file.
  std::map<std::string, std::string> AppData() {
    auto out = Checksums(app_ + "/files");
    for (auto& [name, sum] : Checksums(volume_)) out["volume/" + name] = sum;
    return out;
  }

  // Queues a job of the application and waits for its end: its run as the runs list shows it.
  nlohmann::json RunJob(Browser& admin, const std::string& what, const std::string& body) {
    Reply queued = admin.Post("/api/v1/app-backup/photos/" + what, body);
    EXPECT_EQ(queued.status, 202) << queued.body;
    const std::string id = Data(queued).value("job_id", "");
    nlohmann::json run;
    bool ended = Poll([&] {
      for (const auto& r : Data(admin.Get("/api/v1/app-backup/photos/runs"))
                               .value("runs", nlohmann::json::array())) {
        if (r.value("job_id", "") == id) run = r;
      }
      const std::string phase = run.value("phase", "");
      return phase == "succeeded" || phase == "failed";
    });
    EXPECT_TRUE(ended) << run.dump() << Diagnose();
    return run;
  }

  // The repository's snapshots as restic itself lists them, oldest first.
  nlohmann::json ResticSnapshots() {
    auto r = testing::RunProcess(testing::FindOnPath("restic"),
                                 {.args = {"-r", repo_, "snapshots", "--json"},
                                  .env = {{"RESTIC_PASSWORD", kRepoPassword}},
                                  .clean_env = false,
                                  .timeout = 120s});
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
    if (!list.is_array()) return nlohmann::json::array();
    std::sort(list.begin(), list.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return a.value("time", "") < b.value("time", "");
    });
    return list;
  }

  // The application backed up into a directory of the machine, changed, backed up again on top
  // of the first snapshot, and restored to the first.
  void BackUpAndRestore(Browser& admin) {
    repo_ = root_.Join("backups");
    fs::create_directories(repo_);
    // The pinned restic as the server installs it under its data directory (its release cannot
    // be reached from the stack's network here): it reports the pinned version, notes each call
    // beside itself and hands it to the image's own restic. The backup helpers find it there
    // too, as their data directory is the server's.
    const std::string pinned = DataDir() + "/bin/restic";
    fs::create_directories(DataDir() + "/bin");
    std::ofstream(pinned) << testing::ResticStandIn("0.19.1", "/usr/bin/restic", "restic-calls");
    fs::permissions(pinned, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    nlohmann::json repo = {{"backend", "local"}, {"path", repo_}, {"password", kRepoPassword}};
    Reply saved = admin.Do("PUT", "/api/v1/app-backup/repo", repo.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The server is made anew with the directory mounted; then backups can run.
    nlohmann::json status;
    ASSERT_TRUE(Poll([&] {
      Reply r = admin.Get("/api/v1/app-backup/status");
      status = Data(r);
      return r.status == 200 && status.value("repo_configured", false) &&
             !status.value("mount_pending", false) && status.value("controller_ready", false) &&
             status.value("reason", "").empty();
    })) << status.dump()
        << Diagnose();
    EXPECT_EQ(status.value("restic_source", ""), "pinned") << status.dump();
    EXPECT_EQ(status.value("restic_version", ""), "0.19.1") << status.dump();

    // Planned from the Docker view: the compose file, the volume and the bind directory.
    nlohmann::json plan;
    ASSERT_TRUE(Poll([&] {
      Reply r = admin.Get("/api/v1/app-backup/photos/plan");
      plan = Data(r);
      return r.status == 200 && plan.value("paths", nlohmann::json::array()).size() == 2;
    })) << plan.dump();
    EXPECT_EQ(plan.value("blocked", ""), "") << plan.dump();
    EXPECT_EQ(plan["compose_files"], nlohmann::json::array({app_ + "/compose.yml"}));
    std::set<std::string> sources;
    for (const auto& p : plan["paths"]) sources.insert(p.value("source", ""));
    EXPECT_EQ(sources, (std::set<std::string>{app_ + "/files", volume_})) << plan.dump();

    const auto original = AppData();
    nlohmann::json first = RunJob(admin, "backup", "");
    ASSERT_EQ(first.value("phase", ""), "succeeded") << first.dump() << Diagnose();
    EXPECT_EQ(Container("photos", "web").second, "running") << "started again after its snapshot";

    // Changed in both places, then backed up again: restic reads it on top of the first.
    std::ofstream(app_ + "/files/index.txt") << "holiday pictures, sorted\n";
    fs::remove(app_ + "/files/albums/beach.raw");
    std::ofstream(volume_ + "/db/catalog.db", std::ios::app) << Noise(4096, 3);
    std::ofstream(volume_ + "/cache.bin") << Noise(8192, 4);
    nlohmann::json second = RunJob(admin, "backup", "");
    ASSERT_EQ(second.value("phase", ""), "succeeded") << second.dump() << Diagnose();
    nlohmann::json snaps = ResticSnapshots();
    ASSERT_EQ(snaps.size(), 2u) << snaps.dump();
    EXPECT_EQ(snaps[1].value("parent", ""), snaps[0].value("id", "")) << snaps.dump();
    // The server's own answer: both under the machine's one name, not the helpers' names.
    nlohmann::json listed = Data(admin.Get("/api/v1/app-backup/photos/snapshots"));
    ASSERT_EQ(listed.value("snapshots", nlohmann::json::array()).size(), 2u) << listed.dump();
    const std::string host = listed["snapshots"][0].value("hostname", "");
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(listed["snapshots"][1].value("hostname", ""), host);
    EXPECT_EQ(snaps[0].value("hostname", ""), host);
    EXPECT_NE(AppData(), original);

    // Restored: the first snapshot's bytes in both places, and the application running.
    nlohmann::json restored =
        RunJob(admin, "restore", nlohmann::json{{"snapshot_id", snaps[0]["id"]}}.dump());
    ASSERT_EQ(restored.value("phase", ""), "succeeded") << restored.dump() << Diagnose();
    EXPECT_EQ(AppData(), original);
    EXPECT_EQ(Container("photos", "web").second, "running");
    // The helpers ran the server's restic, not the one their image carries.
    const std::string calls = ReadText(DataDir() + "/bin/restic-calls");
    EXPECT_NE(calls.find(" backup "), std::string::npos) << calls;
    EXPECT_NE(calls.find(" restore "), std::string::npos) << calls;
  }

  // The gateway enabled on this machine brings its Traefik up; disabled, the container goes.
  void GatewayComesAndGoes(Browser& admin) {
    // Only here does the stack run a gateway: the other tests need no Traefik image.
    for (const char* traefik : {kTraefikImage, kOtherTraefikImage}) {
      ASSERT_EQ(engine_.ImportImage(traefik, {{"bin/traefik", kTraefik}},
                                    {"ENTRYPOINT [\"/bin/traefik\"]"}),
                "");
    }
    nlohmann::json gateway = {{"enabled", true},
                              {"mode", "managed"},
                              {"node_host_id", 1},
                              {"http_port", testing::FreePort()},
                              {"https_port", testing::FreePort()}};
    Reply on = admin.Do("PUT", "/api/v1/gateway/config", gateway.dump());
    ASSERT_EQ(on.status, 200) << on.body;
    ASSERT_TRUE(Poll([&] {
      auto st = Status();
      return Container("keldra", "traefik").second == "running" && st &&
             st->services["traefik"].phase == "applied";
    })) << Diagnose();
    ASSERT_NO_FATAL_FAILURE(TraefikImageAsTheReadmeSays());
    gateway["enabled"] = false;
    Reply off = admin.Do("PUT", "/api/v1/gateway/config", gateway.dump());
    ASSERT_EQ(off.status, 200) << off.body;
    ASSERT_TRUE(Poll([&] {
      auto st = Status();
      return Container("keldra", "traefik").first.empty() && st &&
             st->services["traefik"].message == "gateway disabled";
    })) << Diagnose();
    EXPECT_EQ(ReadText(dir_ + "/docker-compose.yml").find("traefik:"), std::string::npos);
  }

  // The README's way to another Traefik image: the line set in the stack's .env, then its
  // command that waits for the controller to apply it. To another image and back again, each
  // time ending with the container on that image.
  void TraefikImageAsTheReadmeSays() {
    for (const char* image : {kOtherTraefikImage, kTraefikImage}) {
      SCOPED_TRACE(image);
      std::string env = ReadText(dir_ + "/.env");
      const std::string key = "KELDRA_TRAEFIK_IMAGE=";
      const auto at = env.find(key);
      ASSERT_NE(at, std::string::npos) << env;
      env.replace(at, env.find('\n', at) - at, key + image);
      std::ofstream(dir_ + "/.env") << env;
      const std::string wait =
          "until [ \"$(docker inspect -f '{{.Config.Image}} {{.State.Running}}' $(docker-compose "
          "ps -q traefik) 2>/dev/null)\" = '" +
          std::string(image) + " true' ]; do sleep 1; done";
      testing::ProcessResult waited =
          testing::RunProcess("/bin/sh", {.args = {"-c", wait},
                                          .env = {{"DOCKER_HOST", engine_.Host()}},
                                          .clean_env = false,
                                          .working_dir = dir_,
                                          .timeout = kLimit});
      ASSERT_EQ(waited.status, 0) << waited.out << waited.err << Diagnose();
      auto ran = engine_.Docker(
          {"inspect", "--format", "{{.Config.Image}}", Container("keldra", "traefik").first});
      EXPECT_EQ(Trimmed(ran.out), image);
    }
    ASSERT_TRUE(Poll([&] {
      auto st = Status();
      return st && st->services["traefik"].phase == "applied" && st->phase == "applied";
    })) << Diagnose();
  }

  // Chromium on the stack's own dashboard: Settings › Server and Backups. The application is
  // listed by the server first, so that a listing that lost it fails here with the logs.
  void Walk(Browser& admin) {
    nlohmann::json apps;
    ASSERT_TRUE(Poll([&] {
      apps = Data(admin.Get("/api/v1/applications"));
      for (const auto& a : apps.value("applications", nlohmann::json::array())) {
        if (a.value("project", "") == "photos") return true;
      }
      return false;
    })) << apps.dump()
        << Diagnose();
    // A port this machine uses (a process of the machine listens on it, not a container), and
    // the cluster port the walk saves alone.
    const int busy = testing::FreePort();
    const int held = ListenOn(busy);
    ASSERT_GE(held, 0) << busy;
    const int raft = testing::FreePort();
    const std::string generation = std::to_string(Status() ? Status()->generation : 0);
    testing::ProcessResult walked = testing::RunProcess(
        testing::FindOnPath("node"),
        {.args = {KELDRA_SOURCE_DIR "/dashboard/scripts/stack-walk.mjs"},
         .env = {{"BASE", "http://127.0.0.1:" + std::to_string(port_)},
                 {"SHOTS", fs::path(testing::KeldraBinary()).parent_path().string() +
                               "/dashboard/stack-screenshots"},
                 {"ADMIN_EMAIL", "admin@example.com"},
                 {"ADMIN_PASSWORD", "adminpass1"},
                 {"APP", "photos"},
                 {"BUSY_PORT", std::to_string(busy)},
                 {"RAFT_PORT", std::to_string(raft)}},
         .clean_env = false,
         .timeout = 300s});
    ::close(held);
    EXPECT_EQ(walked.status, 0) << walked.out << walked.err;
    // The server made anew with the new cluster port, and the dashboard where it was.
    ASSERT_TRUE(Poll([&] {
      auto st = Status();
      const std::string env = ReadText(dir_ + "/.env");
      return st && std::to_string(st->generation) != generation && st->phase == "applied" &&
             st->services["app"].applied_generation == st->generation &&
             env.find("KELDRA_RAFT_PORT=" + std::to_string(raft) + "\n") != std::string::npos &&
             Server().second == "running";
    })) << ReadText(dir_ + "/.env")
        << Diagnose();
    EXPECT_NE(ReadText(dir_ + "/.env").find("KELDRA_PORT=" + std::to_string(port_) + "\n"),
              std::string::npos)
        << ReadText(dir_ + "/.env");
    EXPECT_EQ(ReadText(dir_ + "/.env").find("KELDRA_PORT=" + std::to_string(busy)),
              std::string::npos);
    raft_port_ = raft;
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
    ASSERT_TRUE(Poll([&] { return admin.Get("/api/v1/settings/config").status == 200; }))
        << Diagnose();
  }

  // The ports as the user last chose them. A cluster port the machine holds, filed as the server
  // files a port request (past the form, which would refuse it): the stack goes back, and the
  // desired state no longer asks for it, so a later change of the HTTP port alone keeps the
  // cluster port that runs. A KELDRA_PORT set by hand in the stack's .env becomes the choice;
  // one that is no port is written back with a word.
  void KeepsThePortsLastChosen(Browser& admin) {
    auto desired = [&] {
      auto read = deploy::ReadDesiredState(DataDir());
      return read && *read ? **read : deploy::DesiredState{};
    };
    auto env_has = [&](const std::string& line) {
      return ReadText(dir_ + "/.env").find(line + "\n") != std::string::npos;
    };
    auto settled = [&](const std::string& app_says) {
      auto st = Status();
      return st && st->phase == "applied" &&
             st->services["app"].applied_generation == st->generation &&
             st->message.find(app_says) != std::string::npos && Server().second == "running";
    };
    const std::string ran_raft = std::to_string(raft_port_);
    const int busy = testing::FreePort();
    const int held = ListenOn(busy);
    ASSERT_GE(held, 0) << busy;
    ASSERT_TRUE(deploy::RequestPortChange(DataDir(), "", "", "", std::to_string(busy),
                                          deploy::Deployment{.in_container = true}));
    const bool went_back =
        Poll([&] { return settled("could not start on port " + std::to_string(busy)); });
    ::close(held);
    ASSERT_TRUE(went_back) << Diagnose();
    EXPECT_EQ(desired().raft_port, ran_raft) << "nothing asks for the taken port again";
    EXPECT_TRUE(env_has("KELDRA_RAFT_PORT=" + ran_raft)) << ReadText(dir_ + "/.env");
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();

    // The port is free now; the HTTP port alone changes, and the cluster port stays.
    const int moved = testing::FreePort();
    Reply ports = admin.Post("/api/v1/settings/ports",
                             nlohmann::json{{"http_port", std::to_string(moved)}}.dump());
    ASSERT_EQ(ports.status, 200) << ports.body;
    // Settled on the new port, with a status that no longer speaks of the taken one: on a slow
    // machine the .env line can be read before the controller has written its status anew.
    const auto names_busy = [&] {
      auto st = Status();
      return !st || st->message.find(std::to_string(busy)) != std::string::npos;
    };
    ASSERT_TRUE(Poll([&] {
      return settled("") && env_has("KELDRA_PORT=" + std::to_string(moved)) && !names_busy();
    })) << ReadText(dir_ + "/.env")
        << Diagnose();
    EXPECT_TRUE(env_has("KELDRA_RAFT_PORT=" + ran_raft)) << ReadText(dir_ + "/.env");
    port_ = moved;
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();

    // Set by hand in the stack's .env, as the README invites: taken, and the server moves there.
    auto set_by_hand = [&](const std::string& value) {
      std::string env = ReadText(dir_ + "/.env");
      const std::string line = "KELDRA_PORT=" + std::to_string(port_) + "\n";
      const auto at = env.find(line);
      ASSERT_NE(at, std::string::npos) << env;
      env.replace(at, line.size(), "KELDRA_PORT=" + value + "\n");
      std::ofstream(dir_ + "/.env", std::ios::trunc) << env;
    };
    const int by_hand = testing::FreePort();
    ASSERT_NO_FATAL_FAILURE(set_by_hand(std::to_string(by_hand)));
    ASSERT_TRUE(Poll([&] {
      return desired().http_port == std::to_string(by_hand) &&
             settled("KELDRA_PORT=" + std::to_string(by_hand) + " set by hand");
    })) << ReadText(dir_ + "/.env")
        << Diagnose();
    port_ = by_hand;
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
    ASSERT_NO_FATAL_FAILURE(set_by_hand("web"));
    ASSERT_TRUE(Poll([&] {
      return env_has("KELDRA_PORT=" + std::to_string(by_hand)) &&
             settled("KELDRA_PORT=web set by hand in the stack's .env was not taken");
    })) << ReadText(dir_ + "/.env")
        << Diagnose();
    EXPECT_EQ(desired().http_port, std::to_string(by_hand));
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
  }

  // A listening TCP socket on every address at the port, as a process of the machine holds one;
  // -1 when it cannot be made.
  static int ListenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Started as the first node of a cluster, the stack advertises its dashboard at this
  // machine's address and published port, where the other nodes reach it.
  void AdvertisesTheMachine(Browser& admin, const std::string& machine) {
    Reply started = admin.Post("/api/v1/cluster/start", "{}");
    ASSERT_EQ(started.status, 200) << started.body << Diagnose();
    const std::string raft_addr = Data(started).value("advertise_addr", "");
    EXPECT_EQ(raft_addr.substr(0, raft_addr.rfind(':')), machine) << started.body;
    std::string advertised;
    ASSERT_TRUE(Poll([&] {
      for (const auto& p :
           Data(admin.Get("/api/v1/raft/status")).value("peer_urls", nlohmann::json::array())) {
        advertised = p.value("advertise_url", "");
      }
      return !advertised.empty();
    })) << Diagnose();
    const std::string at = machine + ":" + std::to_string(port_);
    EXPECT_TRUE(advertised.ends_with("://" + at)) << advertised;
    Reply token;
    ASSERT_TRUE(Poll([&] {
      token = admin.Post("/api/v1/raft/join-token", "{}");
      return token.status == 200;
    })) << token.body;
    EXPECT_TRUE(Data(token).value("peer_url", "").ends_with("://" + at)) << token.body;
    EXPECT_EQ(Browser(machine, port_).Get("/api/v1/setup/status").status, 200);
  }

  // The daemon's events of the stack's containers since a time (Unix seconds): one line each of
  // the service, the action and, for a container's end, its exit code.
  std::vector<std::string> Events(long long since, const std::string& action) {
    auto r = engine_.Docker(
        {"events", "--since", std::to_string(since), "--until", std::to_string(UnixNow()),
         "--filter", "label=com.docker.compose.project=keldra", "--filter", "event=" + action,
         "--format",
         "{{index .Actor.Attributes \"com.docker.compose.service\"}} {{.Action}} "
         "{{index .Actor.Attributes \"exitCode\"}}"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::string line;
    for (std::istringstream in(r.out); std::getline(in, line);) {
      if (!line.empty()) out.push_back(Trimmed(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static long long UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Compose at work on the running stack is left alone: a second `up -d` that makes the server
  // (and the controller) anew keeps the server it made, and `down` takes everything down on the
  // first try, both processes ending on compose's signal.
  void ComposeWorksUndisturbed() {
    auto st = Status();
    ASSERT_TRUE(st);
    const std::string last_status = st->updated_at;
    const long long before_up = UnixNow() - 1;
    std::ofstream(dir_ + "/.env", std::ios::app) << "KELDRA_HOSTNAME=stack-machine\n";
    testing::ProcessResult up = Compose({"up", "-d"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const auto [made, state] = Server();
    EXPECT_EQ(state, "running");
    // The new controller at work (its first pass writes its status), then a while for a repair
    // to show if it came: the controller holds a repair back while the project's containers
    // are being worked on, so one could still come once compose's work has been quiet for a
    // while. A repair ends the wait at once.
    ASSERT_TRUE(Poll([&] {
      auto now = Status();
      return now && now->updated_at != last_status;
    })) << Diagnose();
    Poll([&] { return Server() != std::make_pair(made, std::string("running")); }, 15s);
    EXPECT_EQ(Server(), std::make_pair(made, std::string("running"))) << Diagnose();
    EXPECT_EQ(Events(before_up, "create"),
              (std::vector<std::string>{"keldra create", "keldra-controller create"}))
        << Diagnose();
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();

    const long long before_down = UnixNow() - 1;
    testing::ProcessResult down = Compose({"down"});
    ASSERT_EQ(down.status, 0) << down.out << down.err;
    auto left =
        engine_.Docker({"ps", "-a", "-q", "--filter", "label=com.docker.compose.project=keldra"});
    EXPECT_EQ(Trimmed(left.out), "") << Diagnose();
    auto networks = engine_.Docker(
        {"network", "ls", "-q", "--filter", "label=com.docker.compose.project=keldra"});
    EXPECT_EQ(Trimmed(networks.out), "");
    EXPECT_EQ(Events(before_down, "die"),
              (std::vector<std::string>{"keldra die 0", "keldra-controller die 0"}));
  }

  testing::DockerEngine engine_;
  testing::TempDir root_;
  std::string dir_, image_, app_, volume_, repo_;
  int port_ = 0, raft_port_ = 0;
};

TEST_F(StackTest, TheSavedFileStartsSetsUpBacksUpRestoresAndIsKeptRunning) {
  ASSERT_NO_FATAL_FAILURE(StartSampleApp());
  ASSERT_NO_FATAL_FAILURE(UpFromSavedFile());

  // The server gives out this machine's address and the port the machine publishes, not its
  // container's: the wizard proposes them, its log names them, and they lead to it.
  Browser admin(port_);
  const nlohmann::json hints = Data(admin.Get("/api/v1/setup/status"))["machine_hints"];
  const std::string machine = hints.value("suggested_ipv4", "");
  ASSERT_FALSE(machine.empty()) << hints.dump();
  EXPECT_EQ(Browser(machine, port_).Get("/api/v1/setup/status").status, 200) << machine;
  const std::string open_at = "Open http://" + machine + ":" + std::to_string(port_) + "/";
  ASSERT_TRUE(Poll([&] {
    auto logs = Compose({"logs", "--no-color", "keldra"});
    return logs.out.find(open_at) != std::string::npos;
  })) << open_at
      << "\n"
      << Diagnose();

  // The wizard's set-up completes inside the stack: its settings file is written in place.
  Reply config = admin.Get("/api/v1/setup/config");
  ASSERT_EQ(config.status, 200) << config.body;
  nlohmann::json values = Body(config)["data"]["config"];
  values["jwt_secret"] = "stack-access-secret-0123456789abcdef";
  values["refresh_secret"] = "stack-refresh-secret-0123456789abcdef";
  nlohmann::json body = {
      {"config", values}, {"admin_email", "admin@example.com"}, {"admin_password", "adminpass1"}};
  Reply done = admin.Post("/api/v1/setup/complete", body.dump());
  ASSERT_EQ(done.status, 200) << done.body << Diagnose();
  EXPECT_NE(ReadText(DataDir() + "/.env").find("stack-access-secret"), std::string::npos);

  // The controller found the stack's host directory by itself, and keeps the stack on the
  // image it runs.
  ASSERT_TRUE(Poll([&] {
    return ReadText(dir_ + "/.env").find("KELDRA_STACK_HOST_DIR=" + dir_ + "\n") !=
           std::string::npos;
  })) << ReadText(dir_ + "/.env")
      << Diagnose();
  ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();

  // The first request after set-up changes only a value of the stack's .env, the published
  // port: the server is made anew with it, and counts as applied once it runs there.
  const std::string login = R"({"email":"admin@example.com","password":"adminpass1"})";
  Reply signed_in = admin.Post("/api/v1/auth/login", login);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string first = Server().first;
  const int moved = testing::FreePort();
  Reply ports = admin.Post("/api/v1/settings/ports",
                           nlohmann::json{{"http_port", std::to_string(moved)}}.dump());
  ASSERT_EQ(ports.status, 200) << ports.body;
  EXPECT_EQ(Data(ports)["restart_pending"], true) << ports.body;
  ASSERT_TRUE(Poll([&] {
    auto [id, state] = Server();
    auto st = Status();
    return !id.empty() && id != first && state == "running" && st && st->generation >= 1 &&
           st->phase == "applied" && st->services["app"].applied_generation >= 1;
  })) << Diagnose();
  EXPECT_NE(ReadText(dir_ + "/.env").find("KELDRA_PORT=" + std::to_string(moved) + "\n"),
            std::string::npos)
      << ReadText(dir_ + "/.env");
  port_ = moved;
  ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
  admin = Browser(port_);
  ASSERT_TRUE(Poll([&] { return admin.Post("/api/v1/auth/login", login).status == 200; }))
      << Diagnose();

  // A restart request is carried out: the server's container is made anew.
  const std::string before = Server().first;
  ASSERT_FALSE(before.empty());
  Reply redeploy = admin.Post("/api/v1/settings/redeploy", "{}");
  ASSERT_EQ(redeploy.status, 200) << redeploy.body;
  EXPECT_EQ(Body(redeploy)["data"]["restart_pending"], true) << redeploy.body;
  ASSERT_TRUE(Poll([&] {
    auto [id, state] = Server();
    return !id.empty() && id != before && state == "running";
  })) << Diagnose();
  ASSERT_TRUE(Poll([&] {
    auto st = Status();
    return st && st->generation >= 1 && st->phase == "applied";
  })) << Diagnose();
  EXPECT_NE(ReadText(dir_ + "/docker-compose.yml").find("${KELDRA_IMAGE:-" + image_ + "}"),
            std::string::npos);
  // Made anew by the controller, the server keeps its own memory limit, not the controller's.
  auto env = engine_.Docker({"inspect", "--format", "{{json .Config.Env}}", Server().first});
  EXPECT_NE(env.out.find("\"KELDRA_MEMORY_LIMIT=768MiB\""), std::string::npos) << env.out;
  ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
  // Signed in still: the settings file the wizard wrote outlived the container.
  ASSERT_TRUE(Poll([&] { return Browser(port_).Post("/api/v1/auth/login", login).status == 200; }))
      << Diagnose();

  // A server container stopped, then one removed, behind the controller's back: repaired, each
  // time under its own word. A removal may be met half done ("removing") or done ("missing").
  struct Act {
    std::vector<std::string> args;
    std::set<std::string> seen_as;
  };
  for (const Act& act : {Act{{"stop"}, {"exited"}}, Act{{"rm", "-f"}, {"missing", "removing"}}}) {
    auto [id, state] = Server();
    ASSERT_EQ(state, "running") << Diagnose();
    std::vector<std::string> args = act.args;
    args.push_back(id);
    ASSERT_EQ(engine_.Docker(args).status, 0);
    ASSERT_TRUE(Poll([&] {
      auto st = Status();
      if (Server().second != "running" || !st) return false;
      const std::string& message = st->services["app"].message;
      return std::any_of(act.seen_as.begin(), act.seen_as.end(), [&](const std::string& was) {
        return message == "repaired keldra (it was " + was + ")";
      });
    })) << act.args[0]
        << Diagnose();
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
  }

  // This machine is registered, although the server's container may see no adapter of its own.
  nlohmann::json current;
  ASSERT_TRUE(Poll([&] {
    Reply r = admin.Get("/api/v1/hosts/current");
    current = Data(r);
    return r.status == 200 && current["host"].is_object();
  })) << current.dump();
  EXPECT_FALSE(current["host"].value("mac_address", "").empty()) << current.dump();

  // The stack's own compose file, which the controller writes and which the containers it made
  // name, shows as it is on the machine, not only as reconstructed from the containers.
  nlohmann::json compose;
  EXPECT_TRUE(Poll([&] {
    compose = Data(admin.Get("/api/v1/applications/keldra/compose?host_id=1"));
    return compose.value("real_available", false);
  })) << compose.dump();
  EXPECT_NE(compose.value("real", "").find("keldra-controller:"), std::string::npos)
      << compose.dump();

  ASSERT_NO_FATAL_FAILURE(BackUpAndRestore(admin));
  ASSERT_NO_FATAL_FAILURE(GatewayComesAndGoes(admin));
  ASSERT_NO_FATAL_FAILURE(Walk(admin));
  ASSERT_NO_FATAL_FAILURE(AdvertisesTheMachine(admin, machine));
  ASSERT_NO_FATAL_FAILURE(KeepsThePortsLastChosen(admin));
  ASSERT_NO_FATAL_FAILURE(ComposeWorksUndisturbed());
}

// The host id of the machine with this MAC address among the hosts a server lists, or of the
// one machine without it; 0 while there is none.
std::uint64_t HostID(Browser& admin, const std::string& mac, bool with_mac) {
  for (const auto& h : Data(admin.Get("/api/v1/hosts")).value("hosts", nlohmann::json::array())) {
    if ((h.value("mac_address", "") == mac) == with_mac) return h.value("id", 0ull);
  }
  return 0;
}

// A stack joins the cluster of a plain server on another machine (a network namespace of its
// own, on a bridge to this one) through its wizard, as "Add a second machine" describes: the
// wizard proposes this machine's address and the consensus port it publishes, the stack
// advertises its dashboard at its address and published port, both machines are shown on both
// servers, and each one's figures reach the other's live stream. The two meet on the bridge, so
// the join names this machine's address there (the wizard's proposal is the address of its
// default route, here one that no cluster authority may certify), as a person whose machines
// meet on a second network would.
TEST_F(StackTest, JoinsAPlainServersClusterAndTheFiguresOfBothMeet) {
  if (std::string why = e2e::Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Fleet fleet(1, "plain");
  ASSERT_NO_FATAL_FAILURE(fleet.Start(0));
  ASSERT_NO_FATAL_FAILURE(fleet.FormCluster({0}));
  ASSERT_NO_FATAL_FAILURE(UpFromSavedFile());
  // The private engine makes no NAT (it may not touch the machine's firewall): the other
  // machine is told the way back to the stack's network, which NAT hides on a real one.
  auto subnet = engine_.Docker({"network", "inspect", "--format",
                                "{{range .IPAM.Config}}{{.Subnet}}{{end}}", "keldra_default"});
  ASSERT_EQ(subnet.status, 0) << subnet.err;
  ASSERT_NO_FATAL_FAILURE(fleet.RouteThroughHost(0, Trimmed(subnet.out)));

  Browser wizard(port_);
  const nlohmann::json hints = Data(wizard.Get("/api/v1/setup/status"))["machine_hints"];
  const std::string proposed = hints.value("suggested_ipv4", "");
  ASSERT_FALSE(proposed.empty()) << hints.dump();
  EXPECT_EQ(Browser(proposed, port_).Get("/api/v1/setup/status").status, 200) << proposed;
  EXPECT_EQ(hints.value("suggested_raft_port", ""), std::to_string(raft_port_)) << hints.dump();

  // The wizard's join with what "Add machine" shows on the plain server: its https URL and the
  // whole token, and the advertise address as the form proposes it with this machine's address
  // on the bridge; the dashboard's URL is left to the stack.
  const std::string machine = fleet.HostIP();
  const nlohmann::json token = fleet.IssueToken(0);
  const nlohmann::json join = {{"peer_url", token.value("peer_url", "")},
                               {"token", token.value("token", "")},
                               {"advertise_addr", machine + ":" + std::to_string(raft_port_)}};
  Reply joined;
  ASSERT_TRUE(Poll([&] {
    joined = wizard.Post("/api/v1/setup/join-raft-cluster", join.dump());
    if (joined.status == 429) std::this_thread::sleep_for(2s);
    return joined.status != 502 && joined.status != 429;
  }));
  ASSERT_EQ(joined.status, 200) << joined.body << Diagnose() << fleet.Logs();

  // A voter of the plain server's cluster, known there by this machine's addresses.
  Browser plain = fleet.SignedIn(0);
  const std::string raft_at = machine + ":" + std::to_string(raft_port_);
  const std::string url_at = machine + ":" + std::to_string(port_);
  nlohmann::json status;
  EXPECT_TRUE(Poll([&] {
    status = e2e::Object(plain.Get("/api/v1/raft/status"));
    int voters = 0;
    bool addressed = false;
    for (const auto& p :
         status.value("status", nlohmann::json::object()).value("peers", nlohmann::json::array())) {
      voters += p.value("suffrage", "") == "voter";
      addressed = addressed || p.value("addr", "") == raft_at;
    }
    bool advertised = false;
    for (const auto& p : status.value("peer_urls", nlohmann::json::array())) {
      advertised = advertised || p.value("advertise_url", "").ends_with("://" + url_at);
    }
    return voters == 2 && addressed && advertised;
  })) << status.dump()
      << Diagnose() << fleet.Logs();

  // Both machines shown on both servers; each server's stream carries the other's samples.
  Browser stack(port_);
  ASSERT_TRUE(Poll([&] {
    return stack
               .Post("/api/v1/auth/login", nlohmann::json{{"email", e2e::Fleet::kAdminEmail},
                                                          {"password", e2e::Fleet::kAdminPassword}}
                                               .dump())
               .status == 200;
  })) << Diagnose();
  std::uint64_t stack_on_plain = 0, plain_on_stack = 0;
  EXPECT_TRUE(Poll([&] {
    stack_on_plain = HostID(plain, fleet[0].mac, false);
    plain_on_stack = HostID(stack, fleet[0].mac, true);
    return stack_on_plain != 0 && plain_on_stack != 0;
  })) << Data(plain.Get("/api/v1/hosts")).dump()
      << "\n"
      << Data(stack.Get("/api/v1/hosts")).dump();
  // The stack's own project as the Applications list links it: its compose file as the stack
  // read it on its machine; the plain server, on another machine, can only reconstruct it.
  auto compose_of_stack = [](Browser& admin) {
    for (const auto& app :
         Data(admin.Get("/api/v1/applications")).value("applications", nlohmann::json::array())) {
      if (app.value("project", "") != "keldra") continue;
      return Data(admin.Get("/api/v1/applications/keldra/compose?host_id=" +
                            std::to_string(app.value("host_id", 0ull))));
    }
    return nlohmann::json::object();
  };
  nlohmann::json compose;
  EXPECT_TRUE(Poll([&] {
    compose = compose_of_stack(stack);
    return compose.value("real_available", false);
  })) << compose.dump();
  EXPECT_NE(compose.value("real", "").find("keldra-controller:"), std::string::npos)
      << compose.dump();
  EXPECT_TRUE(Poll([&] { return compose_of_stack(plain).contains("synthetic"); }));
  EXPECT_FALSE(compose_of_stack(plain).value("real_available", true));

  EXPECT_TRUE(Poll([&] {
    return e2e::StreamCarriesHost(plain, fleet[0].ip, e2e::Fleet::kPort, stack_on_plain, 10s);
  })) << "the plain server never streamed the stack's samples"
      << Diagnose() << fleet.Logs();
  EXPECT_TRUE(Poll([&] {
    return e2e::StreamCarriesHost(stack, "127.0.0.1", port_, plain_on_stack, 10s);
  })) << "the stack never streamed the plain server's samples"
      << Diagnose() << fleet.Logs();
}

// The image's restic reaches an SFTP repository through the image's own SSH client, pinned to
// the host key that the image's ssh-keyscan takes, as the server and the backup helper do, and
// backs a folder up there and restores it. (The helpers themselves cannot reach an SSH server
// here: the private engine gives containers no network but the host's when asked.)
TEST_F(StackTest, TheImageCarriesTheSSHClientOfSFTPRepositories) {
  testing::SSHServer ssh;
  std::string why;
  ASSERT_TRUE(ssh.Start(&why)) << why;
  const std::string port = std::to_string(ssh.Port());
  auto scan = engine_.Docker({"run", "--rm", "--network", "host", "--entrypoint", "ssh-keyscan",
                              image_, "-T", "10", "-p", port, "--", "127.0.0.1"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::string pinned = ssh.KnownHosts();
  EXPECT_NE(scan.out.find(pinned.substr(pinned.find(' ') + 1, 60)), std::string::npos)
      << scan.out << "\nwanted: " << pinned;

  testing::TempDir keys;
  keys.WriteFile("known_hosts", pinned);
  const std::string key = keys.WriteFile("key", ssh.ClientKey());
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const std::string repo = ssh.Dir("repo");
  // A folder to save, and one to restore into, mounted where restic in the image sees them.
  testing::TempDir data, out;
  fs::create_directories(data.Join("albums"));
  data.WriteFile("index.txt", "holiday pictures\n");
  std::ofstream(data.Join("albums/beach.raw")) << Noise(200 * 1024, 5);
  fs::permissions(data.Join("index.txt"), fs::perms::owner_read | fs::perms::owner_write);
  const std::string sftp = "sftp.command=ssh -i /ssh/key -p " + port +
                           " -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
                           "UserKnownHostsFile=/ssh/known_hosts -o GlobalKnownHostsFile=/dev/null "
                           "-s -- " +
                           ssh.User() + "@127.0.0.1 sftp";
  auto restic = [&](const std::vector<std::string>& what) {
    const std::string password = "RESTIC_PASSWORD=" + std::string(kRepoPassword);
    std::vector<std::string> args{"run", "--rm", "--network", "host", "-e", password};
    for (const std::string& mount :
         {keys.Path() + ":/ssh:ro", data.Path() + ":/photos:ro", out.Path() + ":/out"}) {
      args.insert(args.end(), {"-v", mount});
    }
    args.insert(args.end(), {"--entrypoint", "restic", image_, "-r",
                             "sftp:" + ssh.User() + "@127.0.0.1:" + repo, "-o", sftp});
    args.insert(args.end(), what.begin(), what.end());
    return engine_.Docker(args);
  };
  auto init = restic({"init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(fs::exists(repo + "/config"));

  // Backed up over SFTP, then restored from there: the very bytes and modes.
  auto backup = restic({"backup", "/photos"});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  auto listed = restic({"snapshots", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  const nlohmann::json snapshots = nlohmann::json::parse(listed.out, nullptr, false);
  EXPECT_TRUE(snapshots.is_array() && snapshots.size() == 1) << listed.out;
  auto restored = restic({"restore", "latest", "--target", "/out"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(Checksums(out.Join("photos")), Checksums(data.Path()));
}

}  // namespace
}  // namespace keldra
