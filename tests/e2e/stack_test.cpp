// The compose stack as a user runs it, on a real Docker Engine (a private dockerd the test
// starts): the image that scripts/image builds from this build, the file of `keldra gen-compose`
// saved in a fresh directory and started with compose, set-up through the wizard's API, then
// the controller at work: it finds the stack's directory by itself, carries out a restart
// request on the image the stack runs, and repairs a server container stopped and one removed.
// Nothing is pulled.
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "deploy/state/files.h"
#include "testing/docker_engine.h"
#include "testing/ports.h"
#include "testing/process.h"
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
  }

  // The compose program a user of Debian 12 has, in the stack directory.
  testing::ProcessResult Compose(const std::vector<std::string>& args) {
    return testing::RunProcess(testing::FindOnPath("docker-compose"),
                               {.args = args,
                                .env = {{"DOCKER_HOST", engine_.Host()}},
                                .clean_env = false,
                                .working_dir = dir_,
                                .timeout = 600s});
  }

  std::string DataDir() const { return dir_ + "/data/docker"; }

  std::optional<deploy::ControllerStatus> Status() {
    auto st = deploy::ReadControllerStatus(DataDir());
    if (!st || !*st) return std::nullopt;
    return **st;
  }

  // The server's container: its id and state ("running", "exited"), empty when there is none.
  std::pair<std::string, std::string> Server() {
    auto r = engine_.Docker({"ps", "-a", "--filter", "label=com.docker.compose.project=keldra",
                             "--filter", "label=com.docker.compose.service=keldra", "--format",
                             "{{.ID}} {{.State}}"});
    std::string line = Trimmed(r.out);
    line = line.substr(0, line.find('\n'));
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return {};
    return {line.substr(0, blank), line.substr(blank + 1)};
  }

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

  testing::DockerEngine engine_;
  testing::TempDir root_;
  std::string dir_, image_;
  int port_ = 0;
};

TEST_F(StackTest, TheSavedFileStartsSetsUpAndIsKeptRunning) {
  // What the README says: save gen-compose's file in a fresh directory, start it. The port goes
  // into the stack's .env only because the machine running the test may have 8080 taken.
  testing::ProcessResult gen =
      testing::RunProcess(testing::KeldraBinary(), {.args = {"gen-compose"}});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::ofstream(dir_ + "/docker-compose.yml") << gen.out;
  std::ofstream(dir_ + "/.env") << "KELDRA_PORT=" << port_
                                << "\nKELDRA_RAFT_PORT=" << testing::FreePort() << "\n";
  testing::ProcessResult up = Compose({"up", "-d"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();

  // The wizard's set-up completes inside the stack: its settings file is written in place.
  Browser admin(port_);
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

  // A restart request is carried out: the server's container is made anew.
  const std::string login = R"({"email":"admin@example.com","password":"adminpass1"})";
  Reply signed_in = admin.Post("/api/v1/auth/login", login);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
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
  ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
  // Signed in still: the settings file the wizard wrote outlived the container.
  ASSERT_TRUE(Poll([&] { return Browser(port_).Post("/api/v1/auth/login", login).status == 200; }))
      << Diagnose();

  // A server container stopped, then one removed, behind the controller's back: repaired.
  for (const std::vector<std::string>& act :
       {std::vector<std::string>{"stop"}, std::vector<std::string>{"rm", "-f"}}) {
    auto [id, state] = Server();
    ASSERT_EQ(state, "running") << Diagnose();
    std::vector<std::string> args = act;
    args.push_back(id);
    ASSERT_EQ(engine_.Docker(args).status, 0);
    ASSERT_TRUE(Poll([&] {
      auto st = Status();
      return Server().second == "running" && st &&
             st->services["app"].message.starts_with("repaired keldra");
    })) << act[0]
        << Diagnose();
    ASSERT_TRUE(Poll([&] { return Answers(); })) << Diagnose();
    // The next repair is told apart from this one by its message.
    if (act[0] == "stop") {
      ASSERT_TRUE(Poll([&] {
        auto st = Status();
        return st && st->services["app"].message.find("(it was exited)") != std::string::npos;
      }));
    }
  }
  auto st = Status();
  ASSERT_TRUE(st);
  EXPECT_NE(st->services["app"].message.find("(it was missing)"), std::string::npos);
}

}  // namespace
}  // namespace keldra
