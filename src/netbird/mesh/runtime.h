#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/state/desired_state.h"
#include "deploy/state/requests.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "netbird/mesh/engine.h"
#include "netbird/mesh/settings.h"

// The two ways this node runs its NetBird agent. In a container the deployment controller runs it
// as a container of the stack: the server files the wish in the desired state and watches the
// controller's status until the wish is applied or refused. Outside a container the server only
// reports the agents it finds on the host and refuses to start one of its own.
namespace keldra::netbird::mesh {

// The provision the controller is asked for to run `spec`.
deploy::NetBirdProvision Provision(const AgentSpec& spec, bool netstack);

using NetBirdRequestFunc = std::function<Result<deploy::NetBirdRequest>(
    const std::string& dir, const std::string& db_type, const std::string& db_dsn,
    const deploy::NetBirdProvision& provision)>;

class DockerRuntime final : public Runtime, public Refresher {
 public:
  std::string DataDir;
  std::string DBType, DBDSN;
  std::chrono::nanoseconds ApplyTimeout{0};  // 300 s when not positive
  std::chrono::nanoseconds PollEvery{0};     // 2 s when not positive
  std::string HostRoot;                      // "/" when empty
  std::string DevRoot = "/";                 // where this process's own /dev is
  bool Netstack = false;
  // Files the NetBird wish; generation 0 means there is no controller to ask.
  NetBirdRequestFunc Request;
  // Whether an outside orchestrator runs this deployment, asked anew on every call.
  std::function<bool()> ManagedExternally;

  std::vector<Agent> Agents(const Context& ctx) override;
  std::string Kind() const override { return "docker"; }
  Status Start(const Context& ctx, const AgentSpec& spec) override;
  Status Stop(const Context& ctx, bool drop_identity) override;
  RoleSupport Support(std::string_view role) override;
  Status Refresh(const Context& ctx) override;

 private:
  Status waitApplied(const Context& ctx, long long generation);
  std::string hostAgent() const;
  bool HostPath(std::string_view path) const;
  std::chrono::nanoseconds Poll() const;
};

// What a program printed (standard output and error together, trimmed) and how it ended.
struct ExecResult {
  std::string output;
  Status err = Ok();
};
// Runs a program with extra environment entries under the context's deadline.
using ExecFunc =
    std::function<ExecResult(const Context& ctx, const std::vector<std::string>& env,
                             const std::string& program, const std::vector<std::string>& args)>;
using DownloadFunc = std::function<Result<std::string>(const Context& ctx, const std::string& url)>;

class NativeRuntime final : public Runtime {
 public:
  std::string DataDir;
  ExecFunc Exec;
  DownloadFunc Download;  // an https GET when unset
  std::string UnitPath = "/etc/systemd/system/keldra-netbird.service";
  std::string ReleaseBase = RuntimeOptions{}.release_base;
  std::string HostRoot = "/";
  bool Netstack = false;
  std::function<bool()> ManagedExternally;
  // Whether a program of that name is on the search path.
  std::function<bool(const std::string&)> OnPath;

  std::vector<Agent> Agents(const Context& ctx) override;
  std::string Kind() const override { return "native"; }
  Status Start(const Context& ctx, const AgentSpec& spec) override;
  Status Stop(const Context& ctx, bool drop_identity) override;
  RoleSupport Support(std::string_view role) override;

  // Installs the agent program of `version` unless it is in place; true when it installed one.
  Result<bool> ensureBinary(const Context& ctx, const std::string& version);
  std::string renderUnit() const;
  std::string Program() const;
  std::string DaemonAddr() const;

 private:
  ExecResult run(const Context& ctx, std::chrono::nanoseconds limit,
                 const std::vector<std::string>& env, const std::string& program,
                 const std::vector<std::string>& args);
  Agent status(const Context& ctx, const std::string& program, bool managed,
               const std::vector<std::string>& extra);
};

// The netbird program of a gzip-compressed tar archive: the first regular file named "netbird",
// wherever it lies in the archive.
Result<std::string> ExtractNetBird(std::string_view archive);
// The expected digest of `file` in a checksum list (the last line naming it), or empty.
std::string ChecksumFor(std::string_view list, std::string_view file);
// An https GET of at most 256 MiB within 180 s. Any other scheme is refused.
Result<std::string> HTTPSDownload(const Context& ctx, const std::string& url,
                                  const std::string& trust_pem = "");

// The first non-blank line, trimmed.
std::string firstLine(std::string_view text);

}  // namespace keldra::netbird::mesh
