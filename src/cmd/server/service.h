#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

// The service mode: the server run under an operating system's service manager, in a fixed data
// folder with its output in a size-limited log file. Where no service manager exists (Linux),
// the mode runs the server in the foreground with the same folder and log.
namespace keldra::cmd {

inline constexpr std::string_view kServiceName = "keldra";
inline constexpr std::uintmax_t kLogSizeLimit = 20u << 20;  // 20 MiB
inline constexpr auto kStopWait = std::chrono::seconds(15);
inline constexpr auto kRestartDelay = std::chrono::seconds(2);
inline constexpr auto kRotateEvery = std::chrono::minutes(5);

// The data folder: `keldra` inside program_data (the ProgramData variable), or inside the
// platform's default for it when that is empty ("C:\ProgramData" on Windows, "/var/lib"
// elsewhere).
std::string ServiceDataFolder(std::string_view program_data);

// ---------------------------------------------------------------------------------------------
// The service manager, as far as this program speaks to it.

enum class ServiceRequest { kStop, kShutdown, kInterrogate, kOther };
enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

struct ServiceStatus {
  ServiceState state = ServiceState::kStartPending;
  bool accepts_stop = false;  // stop and shut-down requests accepted
  std::chrono::milliseconds wait_hint{0};

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The control requests of one service run, sent by the manager and received by the handler.
class ControlRequests {
 public:
  void Send(ServiceRequest request);
  // Blocks until a request arrives or Wake is called; nothing when woken.
  std::optional<ServiceRequest> Receive();
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceRequest> queue_;
  bool woken_ = false;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;

// What a self-update calls after installing a new executable; true means a restart is
// scheduled.
using RestartHook = std::function<bool()>;

// The server as the handler drives it. The defaults are the real server and process.
struct ServerHooks {
  std::function<int()> run;            // the server's whole life
  std::function<void()> request_stop;  // never blocks
  // Installs the restart hook of the self-update; empty while no self-update is built in.
  std::function<void(RestartHook)> set_restart_hook;
  std::function<void(int)> exit;  // ends the process at once
  std::chrono::nanoseconds stop_wait = kStopWait;
  std::chrono::nanoseconds restart_delay = kRestartDelay;
};

ServerHooks RealServerHooks();

class serviceHandler {
 public:
  explicit serviceHandler(ServerHooks hooks) : hooks_(std::move(hooks)) {}

  // Runs the server and answers control requests until it ends or is stopped. Returns whether
  // the exit code is service-specific (never) and the exit code: 0 after a stop request, 1 when
  // the server ended on its own, so that the manager sees a failed service.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                         ControlRequests& requests, const StatusReporter& report);

 private:
  ServerHooks hooks_;
};

// The platform's binding to the service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the service manager started this process.
  virtual Result<bool> IsService() = 0;
  // Runs the named service with the handler until its Execute returns.
  virtual Status Run(std::string_view name, serviceHandler& handler) = 0;
};

// This platform's binding: on Linux there is no service manager, so it never reports one.
ServiceManager& PlatformServiceManager();

// ---------------------------------------------------------------------------------------------
// The log file.

// The log file bound to the process's output descriptors. Rotation renames the file to the older
// generation (replacing it) and points the descriptors at a fresh file in one step, so no line
// is lost: a write lands either in the renamed file or in the new one.
class ServiceLog {
 public:
  // Opens (appending, mode 0644) the file at path after moving a file larger than limit to the
  // older generation, and binds the descriptors to it.
  static Result<std::unique_ptr<ServiceLog>> Open(std::string path, std::vector<int> targets,
                                                  std::uintmax_t limit = kLogSizeLimit);
  // Rotates when the file is larger than the limit; a failing step leaves things as they were.
  void RotateIfLarge();
  // Rotates every period until stopped.
  void RunRotation(std::stop_token stop, std::chrono::nanoseconds period = kRotateEvery);

  static std::string OlderPath(const std::string& path) { return path + ".1"; }

 private:
  ServiceLog(std::string path, std::vector<int> targets, std::uintmax_t limit)
      : path_(std::move(path)), targets_(std::move(targets)), limit_(limit) {}
  Status Bind();

  std::string path_;
  std::vector<int> targets_;
  std::uintmax_t limit_;
  std::mutex mu_;
};

// ---------------------------------------------------------------------------------------------

// The whole service mode. Returns the exit status: 1 when the data folder cannot be prepared or
// the service fails, otherwise the server's own.
int runService(ServiceManager& manager, ServerHooks hooks, std::string_view program_data);
// The same with this platform's manager, the real server and the ProgramData variable.
int runService();

}  // namespace keldra::cmd
