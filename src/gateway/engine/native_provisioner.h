#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "appbackup/process.h"
#include "deploy/state/desired_state.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// Runs the gateway's Traefik natively, as the systemd service keldra-traefik, on a Linux host
// outside a container: installs a release binary that matches a digest this build knows (or uses
// one the administrator installed), writes the static configuration and the unit, and enables,
// starts, restarts and finally removes the service.
namespace keldra::gateway::engine {

// The Traefik release this build installs, and the SHA-256 of its linux/amd64 archive as the
// build pins it (empty: the build pins none, and nothing is downloaded).
inline constexpr std::string_view kPinnedTraefikTag = "v3.7.12";
std::string PinnedTraefikDigest();

struct NativeOptions {
  log::Logger Logger = log::Logger();
  // The gateway data directory (Traefik's files live under traefik/ in it).
  std::string DataDir;
  // Where Traefik's releases are downloaded from: <base>/traefik/traefik/releases/download/<tag>/.
  std::string ReleaseBase = "https://github.com";
  // A release tag other than the pinned one; it is installed only when its digest is known.
  std::string Version;
  // Traefik's log level (INFO when empty).
  std::string LogLevel;
  // A Traefik binary the administrator installed and vouches for: used as it is, never
  // downloaded or replaced.
  std::string Binary;
  std::string UnitPath = "/etc/systemd/system/keldra-traefik.service";
  std::string PingURL = "http://127.0.0.1:8082/ping";
  // Archive digests by tag in place of the one compiled in. Only tests hand in others: a
  // deployment has no way to weaken the check.
  std::map<std::string, std::string> DigestsForTests;
  // Runs systemctl, journalctl, ss and the binary; the system's when absent.
  appbackup::CommandRunner* Runner = nullptr;
};

class NativeProvisioner {
 public:
  explicit NativeProvisioner(NativeOptions options);

  // Brings the service in line with the wanted provision; true when it was (re)started. A
  // provision applied less than a minute ago is taken as still in place.
  Result<bool> Reconcile(const Context& ctx, const deploy::GatewayProvision& want);
  // Healthy when the ping entry point answers; otherwise why not, with the ports' holders.
  std::pair<bool, std::string> Health(const Context& ctx);
  // Stops and removes the service (the binary and the files stay); fails only when the unit
  // file cannot be deleted.
  Status Disable(const Context& ctx);
  // The service's last journal lines; the output so far beside the failure.
  std::pair<std::string, Status> Logs(const Context& ctx, int lines) const;

  std::string BinPath() const;
  std::string StaticPath() const;
  std::string UnitPath() const { return o_.UnitPath; }

  // The static configuration and the unit for a provision, given the binary's version.
  std::string RenderStatic(const deploy::GatewayProvision& p, const std::string& version) const;
  std::string RenderUnit() const;

 private:
  std::string TraefikDir() const;
  Result<bool> EnsureBinary(const Context& ctx);
  Status Install(const Context& ctx);
  std::string DetectVersion(const Context& ctx) const;
  appbackup::CommandOutput Run(const Context& ctx, std::string program,
                               std::vector<std::string> args, std::chrono::nanoseconds limit) const;
  appbackup::CommandOutput Systemctl(const Context& ctx, std::vector<std::string> args) const;
  bool IsActive(const Context& ctx) const;
  std::string PortOwners(const Context& ctx, const std::vector<int>& ports) const;

  NativeOptions o_;
  appbackup::SystemCommandRunner system_runner_;
  std::optional<deploy::GatewayProvision> installed_;
  std::chrono::steady_clock::time_point last_check_{};
  std::string bin_version_;
  std::optional<std::chrono::steady_clock::time_point> last_upgrade_try_;
};

// A release tag this system installs: "v" and three numbers, nothing else.
bool ValidTraefikTag(std::string_view tag);

// The release ("3.1.2") that `traefik version` prints after "Version:" and blanks (a "v" before
// it allowed), or empty when it names none.
std::string TraefikVersionIn(std::string_view output);

}  // namespace keldra::gateway::engine
