/*
 * Lets tests drive a real Controller and ExecRunner with no Docker daemon behind them. A test sets
 * the fixture's fields first, then calls Make(), which copies them into Options; a field changed
 * afterwards does not reach a controller already made. Desired state goes in and status comes out
 * through files in the data directory, which belongs to the fixture, so a second controller starts
 * from what the first left there.
 */
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "deploy/controller/controller.h"
#include "deploy/state/files.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_docker_cli.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

// A controller over temporary stack and data directories, a fake docker program and a clock the
// test moves.
namespace keldra::deploy::controller {

using Json = nlohmann::json;

class ControllerFixture : public ::testing::Test {
 protected:
  // `limit` bounds compose and plain docker calls alike; a job's helper run has its own bound,
  // job_limit_. The controller gets a pointer to clock_, so it must not outlive the fixture.
  std::unique_ptr<Controller> Make(std::chrono::nanoseconds limit = kComposeLimit) {
    Options o{.settings = {.stack_dir = stack_.Path(), .data_dir = data_.Path()},
              .run = std::make_shared<ExecRunner>(RunnerOptions{.stack_dir = stack_.Path(),
                                                                .project = "keldra",
                                                                .program = docker_.Program(),
                                                                .compose_limit = limit,
                                                                .docker_limit = limit}),
              .clock = &clock_,
              .logger = testing::LoggerInto(logs_),
              .docker_program = docker_.Program(),
              .default_image = "registry.example/keldra:default"};
    o.hostname = hostname_;
    o.netbirdState = netbird_state_;
    o.agentsPass = agents_pass_;
    o.agentsExecTimeout = agents_exec_;
    o.job_limit = job_limit_;
    return std::make_unique<Controller>(std::move(o));
  }

  void Desire(const DesiredState& d) { ASSERT_TRUE(WriteDesiredState(data_.Path(), d)); }

  // A missing or unreadable file fails the test without stopping it: the caller goes on with a
  // default status.
  ControllerStatus Status() {
    auto st = ReadControllerStatus(data_.Path());
    EXPECT_TRUE(st && *st) << "no controller status";
    return st && *st ? **st : ControllerStatus{};
  }

  // The calls whose arguments contain `word`.
  int CountCalls(const std::string& needle) {
    int n = 0;
    for (const auto& c : docker_.Commands()) n += c.find(needle) != std::string::npos;
    return n;
  }

  // 0 means that stat failed, or that the file has no permission bits set.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  testing::TempDir stack_, data_;
  testing::FakeDockerCLI docker_{KELDRA_FAKE_DOCKER_CLI};
  testing::FakeClock clock_;
  std::shared_ptr<testing::LogLines> logs_ = std::make_shared<testing::LogLines>();
  std::function<keldra::Status(const std::string&)> netbird_state_ = [](const std::string&) {
    return Ok();
  };
  // The controller's own container (its host name inside one); empty: not in a container.
  std::string hostname_;
  std::chrono::nanoseconds agents_pass_ = std::chrono::seconds(30);
  std::chrono::nanoseconds agents_exec_{};
  // Half an hour beyond the 12 hours after which the helper ends its own work.
  std::chrono::nanoseconds job_limit_ = std::chrono::hours(12) + std::chrono::minutes(30);
};

}  // namespace keldra::deploy::controller
