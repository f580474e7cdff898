#include "cmd/server/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "app/config/config.h"
#include "app/server/run.h"

namespace keldra::cmd {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr std::string_view kDefaultProgramData = "C:\\ProgramData";
#else
constexpr std::string_view kDefaultProgramData = "/var/lib";
#endif

// One line on standard error (by then usually the log file), written at once.
template <typename... Args>
void Say(const char* format, Args... args) {
  std::fprintf(stderr, format, args...);
  std::fflush(stderr);
}

// What Execute, the server task and the restart task share; it outlives Execute when the server
// takes longer than the stop wait.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // the server's Run has returned
  bool exiting = false;  // the restart task's exit returned (never with the real one)
  std::atomic<bool> restart{false};
  ControlRequests* requests = nullptr;  // cleared when Execute returns

  bool WaitDone(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

class NoServiceManager final : public ServiceManager {
 public:
  Result<bool> IsService() override { return false; }
  Status Run(std::string_view, serviceHandler&) override {
    return Failf("no service manager on this platform");
  }
};

}  // namespace

std::string ServiceDataFolder(std::string_view program_data) {
  const std::string_view base = program_data.empty() ? kDefaultProgramData : program_data;
  return (fs::path(base) / std::string(kServiceName)).string();
}

void ControlRequests::Send(ServiceRequest request) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(request);
  }
  cv_.notify_all();
}

std::optional<ServiceRequest> ControlRequests::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return woken_ || !queue_.empty(); });
  if (!queue_.empty()) {
    ServiceRequest r = queue_.front();
    queue_.pop_front();
    return r;
  }
  woken_ = false;
  return std::nullopt;
}

void ControlRequests::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

ServerHooks RealServerHooks() {
  return ServerHooks{
      .run = [] { return app::server::Run("keldra", {}); },
      .request_stop = [] { app::server::RequestStop(); },
      .set_restart_hook = {},
      .exit = [](int status) { std::_Exit(status); },
  };
}

std::pair<bool, std::uint32_t> serviceHandler::Execute(const std::vector<std::string>&,
                                                       ControlRequests& requests,
                                                       const StatusReporter& report) {
  ServiceStatus status{.state = ServiceState::kStartPending};
  report(status);

  auto state = std::make_shared<RunState>();
  state->requests = &requests;
  if (hooks_.set_restart_hook) {
    hooks_.set_restart_hook([state, hooks = hooks_] {
      std::thread([state, hooks] {
        // Lets the update's HTTP answer reach the client first.
        std::this_thread::sleep_for(hooks.restart_delay);
        state->restart = true;
        hooks.request_stop();
        state->WaitDone(hooks.stop_wait);
        // A failed service is what makes the manager start the new executable.
        hooks.exit(1);
        // Reached only when exit is not the real one.
        {
          std::lock_guard lock(state->mu);
          state->exiting = true;
        }
        state->cv.notify_all();
      }).detach();
      return true;
    });
  }

  // Detached: when the server outlasts the stop wait, Execute returns without it and the process
  // ends when the binding returns.
  std::thread([state, run = hooks_.run] {
    run();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
    if (state->requests) state->requests->Wake();
  }).detach();

  status = {.state = ServiceState::kRunning, .accepts_stop = true};
  report(status);

  auto leave = [&](std::uint32_t code) {
    std::lock_guard lock(state->mu);
    state->requests = nullptr;
    return std::pair<bool, std::uint32_t>{false, code};
  };
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->done) break;
    }
    std::optional<ServiceRequest> request = requests.Receive();
    if (!request) continue;
    switch (*request) {
      case ServiceRequest::kStop:
      case ServiceRequest::kShutdown:
        status = {
            .state = ServiceState::kStopPending,
            .wait_hint = std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.stop_wait)};
        report(status);
        hooks_.request_stop();
        state->WaitDone(hooks_.stop_wait);
        return leave(0);
      case ServiceRequest::kInterrogate:
        report(status);
        break;
      case ServiceRequest::kOther:
        break;
    }
  }
  if (state->restart) {
    // The restart task ends the process: wait for it.
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->exiting; });
    state->requests = nullptr;
    return {false, 1};
  }
  return leave(1);
}

ServiceManager& PlatformServiceManager() {
  static NoServiceManager manager;
  return manager;
}

Result<std::unique_ptr<ServiceLog>> ServiceLog::Open(std::string path, std::vector<int> targets,
                                                     std::uintmax_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::rename(path.c_str(), OlderPath(path).c_str());
  }
  std::unique_ptr<ServiceLog> log(new ServiceLog(std::move(path), std::move(targets), limit));
  if (auto bound = log->Bind(); !bound) return Fail(bound.error());
  return log;
}

Status ServiceLog::Bind() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path_, std::strerror(errno));
  // Buffered output still meant for the old file goes there first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  for (int target : targets_) {
    if (::dup2(fd, target) < 0) {
      const int err = errno;
      ::close(fd);
      return Failf("bind {}: {}", path_, std::strerror(err));
    }
  }
  ::close(fd);
  return Ok();
}

void ServiceLog::RotateIfLarge() {
  std::lock_guard lock(mu_);
  if (targets_.empty()) return;
  struct stat st {};
  if (::fstat(targets_.front(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= limit_) {
    return;
  }
  const std::string older = OlderPath(path_);
  if (::rename(path_.c_str(), older.c_str()) != 0) return;
  // Until the descriptors move, writes land in the renamed file: nothing is lost either way.
  if (!Bind()) ::rename(older.c_str(), path_.c_str());
}

void ServiceLog::RunRotation(std::stop_token stop, std::chrono::nanoseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    if (cv.wait_for(lock, stop, period, [&] { return stop.stop_requested(); })) return;
    RotateIfLarge();
  }
}

int runService(ServiceManager& manager, ServerHooks hooks, std::string_view program_data) {
  const std::string folder = ServiceDataFolder(program_data);
  const fs::path logs = fs::path(folder) / "logs";
  std::error_code ec;
  if (fs::create_directories(logs, ec) && !ec) {
    fs::permissions(logs, fs::perms(0755), ec);
    ec.clear();
  }
  if (ec) {
    Say("keldra: create %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  // Relative paths of the server (the default SQLite file, the data directory) resolve here.
  if (::chdir(folder.c_str()) != 0) {
    Say("keldra: chdir %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  // Without a log file the output stays where it was, and there is nothing to rotate.
  auto log = ServiceLog::Open((logs / "keldra.log").string(), {STDOUT_FILENO, STDERR_FILENO});
  std::jthread rotation;
  if (log) {
    rotation = std::jthread([l = log->get()](std::stop_token stop) { l->RunRotation(stop); });
  }

  auto is_service = manager.IsService();
  if (!is_service || !*is_service) {
    Say("keldra: not started by the service manager \u2014 running in the foreground from %s\n",
        folder.c_str());
    return hooks.run();
  }
  serviceHandler handler(std::move(hooks));
  if (auto st = manager.Run(kServiceName, handler); !st) {
    Say("keldra: service failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

int runService() {
  return runService(PlatformServiceManager(), RealServerHooks(), app::config::ServiceDataFolder());
}

}  // namespace keldra::cmd
