#include "cmd/server/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace keldra::cmd {
namespace {

using namespace std::chrono_literals;

// A server that runs until asked to stop (or, with hold, until the test lets it go).
struct FakeServer {
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool released = false;
  bool ended = false;
  bool hold = false;  // ignores stop requests until released
  int exit_status = -1;
  RestartHook restart_hook;

  static ServerHooks Hooks(const std::shared_ptr<FakeServer>& s) {
    return ServerHooks{
        .run =
            [s] {
              std::unique_lock lock(s->mu);
              s->cv.wait(lock, [&] { return s->released || (s->stop_requested && !s->hold); });
              s->ended = true;
              s->cv.notify_all();
              return 0;
            },
        .request_stop =
            [s] {
              std::lock_guard lock(s->mu);
              s->stop_requested = true;
              s->cv.notify_all();
            },
        .set_restart_hook = [s](RestartHook hook) { s->restart_hook = std::move(hook); },
        .exit =
            [s](int status) {
              std::lock_guard lock(s->mu);
              s->exit_status = status;
            },
        .stop_wait = 15s,
        .restart_delay = 0s,
    };
  }

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void WaitEnded() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
};

// The fake server of one test. The restart hook the handler hands the server holds the server's
// hooks, and with them the server: the hook goes when the test ends, so that the server is freed.
struct OwnedServer {
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  ~OwnedServer() {
    std::lock_guard lock(server->mu);
    server->restart_hook = nullptr;
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<ServiceStatus> seen;
  StatusReporter Reporter() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
    };
  }
  std::vector<ServiceStatus> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

const ServiceStatus kStarting{.state = ServiceState::kStartPending};
const ServiceStatus kRunning{.state = ServiceState::kRunning, .accepts_stop = true};

TEST(ServiceHandlerTest, StopRequestStopsTheServerAndEndsCleanly) {
  OwnedServer owned;
  auto& server = owned.server;
  serviceHandler handler(FakeServer::Hooks(server));
  ControlRequests requests;
  Recorder rec;
  requests.Send(ServiceRequest::kInterrogate);
  requests.Send(ServiceRequest::kOther);
  requests.Send(ServiceRequest::kStop);
  auto [specific, code] = handler.Execute({"ignored"}, requests, rec.Reporter());
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  const std::vector<ServiceStatus> want = {
      kStarting, kRunning, kRunning, {.state = ServiceState::kStopPending, .wait_hint = 15000ms}};
  EXPECT_EQ(rec.Seen(), want);
  server->WaitEnded();
}

TEST(ServiceHandlerTest, ShutdownOfAServerThatWillNotStopStillEnds) {
  OwnedServer owned;
  auto& server = owned.server;
  server->hold = true;
  ServerHooks hooks = FakeServer::Hooks(server);
  hooks.stop_wait = 20ms;
  serviceHandler handler(hooks);
  ControlRequests requests;
  Recorder rec;
  requests.Send(ServiceRequest::kShutdown);
  EXPECT_EQ(handler.Execute({}, requests, rec.Reporter()).second, 0u);
  EXPECT_FALSE(server->ended);
  server->Release();
  server->WaitEnded();
}

TEST(ServiceHandlerTest, ServerEndingOnItsOwnIsAFailedService) {
  OwnedServer owned;
  auto& server = owned.server;
  serviceHandler handler(FakeServer::Hooks(server));
  ControlRequests requests;
  Recorder rec;
  std::thread release([&] { server->Release(); });
  EXPECT_EQ(handler.Execute({}, requests, rec.Reporter()).second, 1u);
  release.join();
  EXPECT_EQ(rec.Seen(), (std::vector<ServiceStatus>{kStarting, kRunning}));
}

TEST(ServiceHandlerTest, RestartAfterAnUpdateStopsTheServerAndExitsWithOne) {
  OwnedServer owned;
  auto& server = owned.server;
  serviceHandler handler(FakeServer::Hooks(server));
  ControlRequests requests;
  Recorder rec;
  std::thread update([&] {
    RestartHook hook;
    while (!hook) {
      std::lock_guard lock(server->mu);
      hook = server->restart_hook;
    }
    EXPECT_TRUE(hook());
  });
  EXPECT_EQ(handler.Execute({}, requests, rec.Reporter()).second, 1u);
  update.join();
  std::lock_guard lock(server->mu);
  EXPECT_TRUE(server->stop_requested);
  EXPECT_EQ(server->exit_status, 1);
  // No stop-pending: the process simply ends.
  EXPECT_EQ(rec.Seen(), (std::vector<ServiceStatus>{kStarting, kRunning}));
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceLogTest, LargeLogIsMovedAsideAtStart) {
  keldra::testing::TempDir dir;
  const std::string path = dir.Join("keldra.log");
  int target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);

  dir.WriteFile("keldra.log", "small\n");
  ASSERT_TRUE(ServiceLog::Open(path, {target}, 64));
  EXPECT_EQ(::write(target, "more\n", 5), 5);
  EXPECT_EQ(Slurp(path), "small\nmore\n");

  dir.WriteFile("keldra.log", std::string(100, 'x'));
  dir.WriteFile("keldra.log.1", "oldest\n");
  ASSERT_TRUE(ServiceLog::Open(path, {target}, 64));
  EXPECT_EQ(Slurp(ServiceLog::OlderPath(path)), std::string(100, 'x'));
  EXPECT_EQ(Slurp(path), "");
  ::close(target);
}

// A writer goes on writing while the log is rotated: every line is in one of the two files, in
// order.
TEST(ServiceLogTest, RotationWhileWritingLosesNoLine) {
  keldra::testing::TempDir dir;
  const std::string path = dir.Join("keldra.log");
  int target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  auto log = ServiceLog::Open(path, {target}, 64 << 10);
  ASSERT_TRUE(log);

  constexpr int kLines = 40000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      ASSERT_EQ(::write(target, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      written = i + 1;
    }
  });
  // Rotate once, as soon as the file has passed the limit, while the writer is still busy.
  while (std::filesystem::file_size(path) <= (64u << 10) && written < kLines) {
    std::this_thread::yield();
  }
  (*log)->RotateIfLarge();
  writer.join();
  ::close(target);

  ASSERT_TRUE(std::filesystem::exists(ServiceLog::OlderPath(path)));
  const std::string all = Slurp(ServiceLog::OlderPath(path)) + Slurp(path);
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_TRUE(all == want) << "lines lost or out of order; " << all.size() << " of " << want.size()
                           << " bytes";
}

// A service manager that starts the handler and, when told to, asks it to stop.
class FakeManager final : public ServiceManager {
 public:
  FakeManager(Result<bool> is_service, bool stop)
      : is_service_(std::move(is_service)), stop_(stop) {}
  Result<bool> IsService() override { return is_service_; }
  Status Run(std::string_view name, serviceHandler& handler) override {
    if (name != "keldra") return Failf("unknown service {}", name);
    ControlRequests requests;
    if (stop_) requests.Send(ServiceRequest::kStop);
    auto [specific, code] = handler.Execute({}, requests, [](const ServiceStatus&) {});
    if (code != 0) return Failf("exit code {}", code);
    return Ok();
  }

 private:
  Result<bool> is_service_;
  bool stop_;
};

// runService moves the process into the data folder and its output into the log: run it in a
// child process so that the test's own output stays where it is. Without a server function the
// server runs until asked to stop.
int RunServiceInChild(ServiceManager& manager, const std::string& program_data,
                      std::function<int()> server = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto state = std::make_shared<FakeServer>();
    ServerHooks hooks = FakeServer::Hooks(state);
    if (server) hooks.run = server;
    std::_Exit(runService(manager, hooks, program_data));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunServiceTest, ForegroundAndServiceRunsUseTheDataFolderAndTheLog) {
  keldra::testing::TempDir dir;
  const std::string folder = dir.Join("keldra");
  const std::string log = folder + "/logs/keldra.log";

  FakeManager console(false, false);
  EXPECT_EQ(RunServiceInChild(console, dir.Path(),
                              [] {
                                std::printf("serving from %s\n",
                                            std::filesystem::current_path().c_str());
                                std::fflush(stdout);
                                return 0;
                              }),
            0);
  EXPECT_EQ(Slurp(log),
            "keldra: not started by the service manager \u2014 running in the "
            "foreground from " +
                folder + "\nserving from " + folder + "\n");

  // Asking the manager fails: the foreground again.
  FakeManager unsure(Failf("access denied"), false);
  EXPECT_EQ(RunServiceInChild(unsure, dir.Path(), [] { return 0; }), 0);

  FakeManager stopped(true, true);
  EXPECT_EQ(RunServiceInChild(stopped, dir.Path()), 0);

  // A server that ends by itself makes a failed service.
  FakeManager unstopped(true, false);
  EXPECT_EQ(RunServiceInChild(unstopped, dir.Path(), [] { return 0; }), 1);
  EXPECT_TRUE(Slurp(log).ends_with("keldra: service failed: exit code 1\n")) << Slurp(log);
}

TEST(RunServiceTest, UnusableDataFolderEndsWithOne) {
  keldra::testing::TempDir dir;
  // A file where the folder should be.
  dir.WriteFile("keldra", "not a folder");
  FakeManager console(false, false);
  EXPECT_EQ(RunServiceInChild(console, dir.Path(), [] { return 0; }), 1);
}

TEST(RunServiceTest, DataFolderFollowsProgramData) {
  EXPECT_EQ(ServiceDataFolder("/srv/data"), "/srv/data/keldra");
  EXPECT_EQ(ServiceDataFolder(""), "/var/lib/keldra");
}

}  // namespace
}  // namespace keldra::cmd
