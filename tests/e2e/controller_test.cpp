// `keldra controller` as a process: it reads the desired state, drives the docker program (a
// fake here that records its calls) and reports in the controller status file.
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deploy/state/files.h"
#include "testing/fake_docker_cli.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test sets the fake's rules and, where needed, a desired state in data_, then starts a
// controller on those directories and follows it through the status file it writes there. The
// process is a local of the test body, so it is destroyed before the directories it uses.
class ControllerProcessTest : public ::testing::Test {
 protected:
  testing::Process Start(std::map<std::string, std::string> extra = {}) {
    testing::ProcessOptions o{.args = {"controller"}};
    // The fake's directory comes first in PATH, so `docker` resolves to the fake while other
    // programs are still found.
    o.env = {{"PATH", docker_.Bin() + ":" + std::string(std::getenv("PATH"))},
             {"KELDRA_STACK_DIR", stack_.Path()},
             {"KELDRA_DATA_DIR", data_.Path()},
             {"KELDRA_PROJECT", "demo"}};
    // Applied last, so an entry in `extra` replaces a default of the same name.
    for (auto& [k, v] : extra) o.env[k] = v;
    return testing::Process(testing::KeldraBinary(), o);
  }

  // Polls the status file until `done` holds for it; every status seen goes to `seen`.
  bool WaitStatus(const std::function<bool(const deploy::ControllerStatus&)>& done,
                  std::vector<deploy::ControllerStatus>* seen = nullptr,
                  std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      auto st = deploy::ReadControllerStatus(data_.Path());
      // A failed read and a status not yet written both just mean another poll.
      if (st && *st) {
        // The key leaves out changes in the services alone. `last` starts empty on each call, so a
        // second call with the same vector can append a status already in it.
        if (seen && (*st)->updated_at + (*st)->phase + (*st)->error != last) {
          last = (*st)->updated_at + (*st)->phase + (*st)->error;
          seen->push_back(**st);
        }
        // Checked after recording, so that the accepted status is in `seen`, where the tests read
        // it as seen.back().
        if (done(**st)) return true;
      }
      // A status replaced within this pause can be missed: `seen` is a sample, not a full history.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir stack_, data_;
  testing::FakeDockerCLI docker_{KELDRA_FAKE_DOCKER_CLI};
};

TEST_F(ControllerProcessTest, ReportsAMissingComposePluginAndThenTheBaseline) {
  docker_.SetRules(Json::array({{{"args", {"compose", "version"}},
                                 {"stderr", "docker: 'compose' is not a docker command.\n"},
                                 {"exit", 1}}}));
  {
    // The inner scope ends the first controller before the rules change.
    auto p = Start();
    // Generation 0 goes with there being no desired state in this test.
    ASSERT_TRUE(WaitStatus([](const deploy::ControllerStatus& s) {
      return s.phase == "error" &&
             s.message ==
                 "docker compose plugin missing in image — rebuild with docker-cli-compose" &&
             s.error.find("is not a docker command") != std::string::npos && s.generation == 0;
    })) << p.ErrSoFar();
    EXPECT_TRUE(p.WaitForOutput("controller: docker compose unavailable", 30s));
  }
  docker_.SetRules(Json::array());
  // The first run's status file is still in data_, but its phase is "error", so it cannot satisfy
  // the wait for "idle".
  auto p = Start();
  ASSERT_TRUE(WaitStatus([](const deploy::ControllerStatus& s) {
    return s.phase == "idle" && s.message == "no desired state yet — the stack runs its baseline";
  })) << p.ErrSoFar();
}

TEST_F(ControllerProcessTest, DrivesEveryUnitThroughAnErrorToApplied) {
  // Each unit fails once: the compose file cannot be written while a directory holds its name,
  // and each docker command fails on its first run.
  std::filesystem::create_directories(stack_.Join("docker-compose.yml/blocker"));
  // A rule names some of a command's arguments, not the whole line. The `ps` rule has no "times",
  // and it reports a running container with the image the desired state asks for.
  docker_.SetRules(Json::array({
      {{"args", {"up", "--wait", "db"}}, {"times", 1}, {"stderr", "db boom\n"}, {"exit", 1}},
      {{"args", {"--remove-orphans", "keldra"}},
       {"times", 1},
       {"stderr", "app boom\n"},
       {"exit", 1}},
      {{"args", {"up", "--wait", "traefik"}},
       {"times", 1},
       {"stderr", "traefik boom\n"},
       {"exit", 1}},
      {{"args", {"volume", "create"}}, {"times", 1}, {"stderr", "volume boom\n"}, {"exit", 1}},
      {{"args", {"ps", "-a", "--no-trunc", "--filter"}},
       {"stdout", "cid1\tnetbirdio/netbird:0.30.1\trunning\n"}},
  }));
  // Managed database, gateway and NetBird are all switched on so that all five units have work.
  // Generation 5 comes back below as the failed and the applied generation.
  deploy::DesiredState d{
      .generation = 5,
      .db_mode = deploy::kDBModeManaged,
      .db = {.name = "keldra", .user = "keldra", .password = "0123456789abcdef"},
      .image = "ghcr.io/corvane/brimlet:2",
      .gateway = deploy::GatewayProvision{.enabled = true},
      .netbird = deploy::NetBirdProvision{.enabled = true, .image = "netbirdio/netbird:0.30.1"}};
  ASSERT_TRUE(deploy::WriteDesiredState(data_.Path(), d));
  auto p = Start();
  std::vector<deploy::ControllerStatus> seen;
  ASSERT_TRUE(WaitStatus(
      [](const deploy::ControllerStatus& s) {
        // The overall phase is tested first because at() throws when there is no compose entry.
        return s.phase == "error" && s.services.at("compose").phase == "error";
      },
      &seen))
      << p.ErrSoFar();
  EXPECT_EQ(seen.back().message, "some services failed to apply (retrying)");
  EXPECT_EQ(seen.back().services.at("compose").attempts, 1);
  // The database has not been tried yet: a compose file that cannot be written holds it back.
  EXPECT_EQ(seen.back().services.at("db").phase, "idle");
  // Frees the file's name, so a later retry can write it. It must follow the checks above, which
  // need the failure to last.
  std::filesystem::remove_all(stack_.Join("docker-compose.yml"));

  ASSERT_TRUE(WaitStatus(
      [](const deploy::ControllerStatus& s) {
        if (s.phase != "applied") return false;
        for (const auto& [unit, st] : s.services) {
          if (st.phase != "applied") return false;
        }
        return true;
      },
      &seen))
      << p.ErrSoFar();
  // Every unit was seen failing, with its own message and a retry time, before it applied.
  const std::map<std::string, std::string> errors = {
      {"db", "start db: db boom: exit status 1"},
      {"app", "recreate keldra: app boom: exit status 1"},
      {"traefik", "start traefik (gateway): traefik boom: exit status 1"},
      {"netbird", "create netbird identity volume: volume boom: exit status 1"}};
  std::set<std::string> failed;
  for (const auto& s : seen) {
    for (const auto& [unit, st] : s.services) {
      if (st.phase != "error") continue;
      failed.insert(unit);
      EXPECT_EQ(st.message, "apply failed");
      EXPECT_FALSE(st.next_retry.empty());
      EXPECT_EQ(st.failed_generation, 5);
      // The compose unit has no entry in `errors`, so its text is not pinned, but the general
      // checks still cover it.
      if (errors.contains(unit)) {
        EXPECT_EQ(st.error, errors.at(unit));
      }
      // The overall error repeats each failure behind its unit's name, as in "db: start db: db
      // boom: exit status 1".
      EXPECT_NE(s.error.find(unit + ": " + st.error), std::string::npos);
    }
  }
  // Equality also rules out a failing unit beyond these five.
  EXPECT_EQ(failed, (std::set<std::string>{"compose", "db", "app", "traefik", "netbird"}));
  const deploy::ControllerStatus& last = seen.back();
  EXPECT_EQ(last.generation, 5);
  EXPECT_EQ(last.services.at("compose").message, "compose regenerated");
  EXPECT_EQ(last.services.at("db").message, "db running");
  EXPECT_EQ(last.services.at("app").message, "recreated keldra");
  EXPECT_EQ(last.services.at("traefik").message, "traefik running");
  EXPECT_EQ(last.services.at("netbird").message, "netbird agent running");
  for (const auto& [unit, st] : last.services) EXPECT_EQ(st.applied_generation, 5) << unit;
  EXPECT_TRUE(std::filesystem::exists(data_.Join(".applied-units.json")));
}

TEST_F(ControllerProcessTest, StopsOnSigtermEvenInTheMiddleOfACommand) {
  // The server's recreate hangs; the container's stop must not wait for it.
  docker_.SetRules(Json::array({{{"args", {"--force-recreate", "keldra"}}, {"sleep_ms", 600000}}}));
  // The hang of 600,000 ms is ten minutes, longer than the 90 s and 120 s waits below, so the
  // command cannot finish by itself in time to explain a clean exit.
  ASSERT_TRUE(deploy::WriteDesiredState(data_.Path(), {.generation = 1, .db_mode = "sqlite"}));
  auto p = Start();
  const auto end = std::chrono::steady_clock::now() + 90s;
  auto recreating = [&] {
    for (const auto& c : docker_.Commands()) {
      if (c.find("--force-recreate --remove-orphans keldra") != std::string::npos) return true;
    }
    return false;
  };
  // The stop must land while the command hangs, so the test first waits until the fake has
  // recorded it.
  while (!recreating() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(recreating()) << p.ErrSoFar();
  // Ended by itself (not by the signal's default action, not killed after the grace), which it
  // can only do once the hanging command is ended too.
  testing::ProcessResult r = p.Stop(120s);
  EXPECT_EQ(r.status, 0) << "signal " << r.signal << "\n" << r.err;
  EXPECT_NE(r.err.find("controller: stopped"), std::string::npos) << r.err;
}

TEST_F(ControllerProcessTest, UnderAnOutsideOrchestratorItNeverTouchesTheStack) {
  // With a desired state present there is work to refuse; without one, the absence of compose
  // calls would prove little.
  ASSERT_TRUE(deploy::WriteDesiredState(data_.Path(), {.generation = 1, .db_mode = "sqlite"}));
  // The spaces and capitals check that the setting is read leniently.
  auto p = Start({{"KELDRA_MANAGED_EXTERNALLY", " YES "}});
  ASSERT_TRUE(WaitStatus([](const deploy::ControllerStatus& s) {
    return s.phase == "disabled" &&
           s.message == "managed externally; keldra will not mutate the compose stack";
  })) << p.ErrSoFar();
  // The agents loop still lists containers; nothing runs compose.
  ASSERT_TRUE(WaitStatus([&](const deploy::ControllerStatus&) {
    // The status is ignored here; the agents file shows that loop has run before the checks for
    // absence below.
    return std::filesystem::exists(data_.Join(deploy::kNetBirdAgentsFile));
  }));
  // Commands are recorded without the program's name, so a compose call starts with "compose".
  for (const auto& c : docker_.Commands()) EXPECT_FALSE(c.starts_with("compose")) << c;
  EXPECT_FALSE(std::filesystem::exists(stack_.Join("docker-compose.yml")));
}

}  // namespace
}  // namespace keldra
