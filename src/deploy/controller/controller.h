#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appbackup/records.h"
#include "deploy/controller/runner.h"
#include "deploy/controller/settings.h"
#include "deploy/state/agents.h"
#include "deploy/state/controller_status.h"
#include "deploy/state/desired_state.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

// The deployment controller: the second process of a compose stack. It applies the desired
// state that the server writes (five units, in order: compose, db, app, traefik, netbird),
// reports each unit's phase in the controller status file, runs the queued application jobs in
// helper containers between its passes, and keeps a snapshot of the NetBird agent containers on
// a task of its own. It shares files with the server and never calls it.
namespace keldra::deploy::controller {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* kAppliedUnitsFile = ".applied-units.json";
inline constexpr const char* kLegacyAppliedStateFile = ".applied-state.json";
inline constexpr const char* kSetupKeyFile = "netbird-setup.env";
inline constexpr const char* kNetBirdVolume = "keldra-netbird-state";
inline constexpr const char* kAbsent = "absent";
// How long an agent whose update failed or was cut short is left alone.
inline constexpr std::chrono::seconds kAgentPause{300};
// Where stacks of earlier releases kept the server's settings file, mounted on its own.
inline constexpr const char* kLegacyServerEnvFile = ".env.agent";

// The hashes last applied per unit; survives restarts in ".applied-units.json".
struct appliedUnits {
  std::string Compose;
  std::string DB;
  std::string App;
  long long AppPullGeneration = 0;
  std::string Traefik;
  std::string NetBird;
  // The machine's ports the application last ran on (KELDRA_PORT, KELDRA_RAFT_PORT as the
  // stack's .env gave them when it was made).
  std::string RanHTTPPort;
  std::string RanRaftPort;
  // Desired ports the application could not start on (the machine holds them), and why: while
  // the desired state still asks for exactly these, the stack keeps the ports that last ran.
  std::string RefusedHTTPPort;
  std::string RefusedRaftPort;
  std::string RefusedReason;
};

constexpr auto Fields(record::Of<appliedUnits>) {
  using record::F;
  using record::kOmitEmpty;
  using A = appliedUnits;
  return std::tuple{F("compose", &A::Compose, kOmitEmpty),
                    F("db", &A::DB, kOmitEmpty),
                    F("app", &A::App, kOmitEmpty),
                    F("app_pull_generation", &A::AppPullGeneration, kOmitEmpty),
                    F("traefik", &A::Traefik, kOmitEmpty),
                    F("netbird", &A::NetBird, kOmitEmpty),
                    F("ran_http_port", &A::RanHTTPPort, kOmitEmpty),
                    F("ran_raft_port", &A::RanRaftPort, kOmitEmpty),
                    F("refused_http_port", &A::RefusedHTTPPort, kOmitEmpty),
                    F("refused_raft_port", &A::RefusedRaftPort, kOmitEmpty),
                    F("refused_reason", &A::RefusedReason, kOmitEmpty)};
}

// "2s", "1m30s", "12h30m0s", or "250ms" below a second: durations as the status and the log
// show them.
std::string DurationText(std::chrono::nanoseconds d);

// The first 8 bytes of the SHA-256 of the value's compact JSON, as 16 hexadecimal digits.
std::string hashJSON(const nlohmann::ordered_json& value);
// `traefik_image`: the stack's KELDRA_TRAEFIK_IMAGE, on which the file's Traefik options depend.
std::string composeHash(const DesiredState& d, std::string_view traefik_image = {});
std::string dbHash(const DesiredState& d);
std::string appHash(const DesiredState& d);
std::string traefikHash(const DesiredState& d, std::string_view traefik_image = {});
std::string netbirdHash(const DesiredState& d);
appliedUnits unitsFor(const DesiredState& d);
std::optional<appliedUnits> readAppliedUnits(const std::string& data_dir);
void writeAppliedUnits(const std::string& data_dir, const appliedUnits& units);
// A value the compose unit keeps in the stack's .env, and what compose takes for it while the
// .env does not set it.
struct StackEnvValue {
  const char* key;
  std::string value;
  std::string fallback;
};
// KELDRA_IMAGE, KELDRA_PORT, KELDRA_RAFT_PORT and KELDRA_IPV4 of `d`; blank ones are not
// written. The server's container takes each of them from the .env, so a change of any asks
// for the server to be made anew.
std::vector<StackEnvValue> stackEnvValues(const DesiredState& d);
// Whether a failed start of a container says that a port it publishes is taken on the machine
// (by another container, or by a process of the machine).
bool portTakenError(std::string_view text);
// True when a line of `text`, trimmed, begins with "KEY=" and has a value.
bool hasEnvValue(std::string_view text, std::string_view key);
// Writes `content` owner-only (0600) through a fresh ".tmp" sibling and a rename.
Status writeSecretFile(const std::string& path, std::string_view content);
// The NetBird client's own image (not the management, signal or relay), from any registry.
bool isNetBirdClientImage(std::string_view image);
// The host paths a job helper mounts: cleaned, absolute, sorted, none under another.
std::vector<std::string> appJobMounts(const std::string& data_dir, const appbackup::Job& job);
std::string localRepoDir(std::string_view url);

// The containers whose status is not asked for before a time; shared by the agents loop and
// the main task's NetBird key follow-up.
class AgentsSkip {
 public:
  TimePoint get(const std::string& id) const;
  void set(const std::string& id, TimePoint until);
  void keep(const std::vector<std::string>& ids);

 private:
  mutable std::mutex mu_;
  std::map<std::string, TimePoint> until_;
};

struct unitState {
  std::string phase = "idle";
  std::string message;
  std::string err;
  long long failures = 0;
  TimePoint nextRetry{};
  TimePoint updatedAt{};
  long long appliedGen = 0;
  long long failedGen = 0;
};

struct Options {
  Settings settings;
  std::shared_ptr<Runner> run;  // an ExecRunner over the settings unless a test gives one
  // The process's stop (SIGTERM): the commands of that ExecRunner are killed when it ends.
  Context stop = Context::Background();
  const Clock* clock = nullptr;  // the system clock unless a test gives one
  log::Logger logger;
  // Whether an outside orchestrator runs the stack; asked once at start.
  std::function<bool()> managed_externally;
  // The docker program the compose check runs (found on PATH).
  std::string docker_program = "docker";
  std::chrono::nanoseconds compose_check_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds compose_wait_first = std::chrono::seconds(30);
  std::chrono::nanoseconds pass_interval = std::chrono::seconds(2);
  // How long a job helper may run: its own 12-hour limit and time to clean up.
  std::chrono::nanoseconds job_limit = std::chrono::hours(12) + std::chrono::minutes(30);
  // The image a job helper runs when nothing else names one (the build's default).
  std::string default_image;
  // This process's host name: inside a container, its short id.
  std::string hostname;
  std::chrono::nanoseconds agentsExecTimeout{};
  std::chrono::nanoseconds agentsEvery{};
  std::chrono::nanoseconds agentsPoll{};
  std::chrono::nanoseconds agentsPass = std::chrono::seconds(30);
  // Replaces the check of the NetBird agent's state after it was started (tests).
  std::function<Status(const std::string& image)> netbirdState;
};

class Controller {
 public:
  explicit Controller(Options options);

  // The `controller` mode: start-up, then the loop until the context ends (never, in the
  // process).
  void Run(const Context& ctx);
  // Inside a container: learns the compose project from the container's label and, when the
  // stack directory is not mounted at its host path, that path from its mounts, making it lead
  // to the mount so that compose's relative paths name the host's directories.
  void learnStack();

  // One pass over the units, then the status; one check of the job queue.
  void tick();
  void appJobs();
  // One pass over the NetBird agents.
  void netbirdAgentsRound(const Context& ctx);
  void netbirdAgentsLoop(const Context& ctx);
  // Waits until `docker compose version` answers, reporting why not in the status file.
  // False when the context ended first.
  bool waitForCompose(const Context& ctx);

  const appliedUnits& applied() const { return applied_; }
  const Settings& settings() const { return s_; }
  const std::map<std::string, unitState>& units() const { return units_; }
  AgentsSkip& agentsSkip() { return agentsSkip_; }

 private:
  struct ApplyResult {
    std::string message;
    Status err;
  };
  using Applier = std::function<ApplyResult(const DesiredState&)>;

  TimePoint now() const { return clock_->Now(); }
  void seed(const DesiredState& d);
  void detectDrift(const DesiredState& d, std::string_view traefik_image);
  // Whether the stack's .env already gives the server the values of `d` that it sets.
  bool runsWithStackEnv(const DesiredState& d);
  bool reconcile(const std::string& name, const std::string& hash, std::string& applied_hash,
                 TimePoint t, const DesiredState& d, const Applier& apply);
  void reconcileApp(const DesiredState& d, TimePoint t);
  // The desired state as the stack is to run it: ports the application could not start on are
  // replaced by those that last ran, for as long as the desired state asks for exactly them
  // (taking them back out of the desired state may have failed).
  DesiredState effective(const DesiredState& d);
  // Whether `d` asks for exactly the ports the application could not start on.
  bool asksRefusedPorts(const DesiredState& d) const;
  // A port set by hand in the stack's .env since the compose step last wrote it (the README
  // invites it) is the user's new choice: filed in the desired state, which is returned read
  // anew. One the stack cannot take is refused with a word in the status, and the compose step's
  // value written back. Nothing while the compose step has the desired ports still to write.
  std::optional<DesiredState> adoptHandSetPorts(const DesiredState& d,
                                                std::string_view traefik_image);
  // The machine's ports the stack's .env gives the application now (their defaults when unset).
  std::pair<std::string, std::string> stackPorts();
  // After a failed recreate: when it failed on a port the machine holds and the desired ports
  // differ from those that last ran, goes back to those (recorded, and applied by the next
  // pass). True when it did.
  bool refusePorts(const DesiredState& d, const Error& err);
  void failUnit(const std::string& name, const Error& err, TimePoint t);
  // A unit whose apply went through: its failures and back-off are over.
  void markApplied(unitState& u, std::string message, TimePoint t);
  void writeAggregate(const DesiredState& d);
  void writeStatus(ControllerStatus status);
  Status checkCompose();
  void selfUpdateIfStale(const DesiredState& d);
  Result<std::string> serviceImageID(const std::string& service);
  void serveAppJobsOnly(const Context& ctx);

  ApplyResult applyCompose(const DesiredState& d);
  Status moveServerSettings();
  ApplyResult applyDB(const DesiredState& d);
  ApplyResult applyApp(bool pull, const DesiredState& d, bool& pulled);
  ApplyResult applyTraefik(const DesiredState& d);
  ApplyResult applyNetBird(const DesiredState& d);
  void netbirdKeyFollowUp(TimePoint t, const DesiredState& d);
  struct AgentContainer {
    std::string id, image, state;
  };
  Result<AgentContainer> netbirdContainer(const Context& ctx);
  Status verifyNetBird(const std::string& image);
  // Stops and removes the project's containers of a service, found by their compose labels, so
  // that it works after the service has left the compose file.
  Status removeService(const std::string& service);
  // Starts again (or creates anew) the services of the desired state whose containers were
  // stopped or removed behind the controller's back.
  void repairServices(const DesiredState& d, TimePoint t);
  // Whether compose (or someone at the docker program) is at work on the stack: a container of
  // the project is being made anew, or one was made, started, stopped or removed in the last
  // few seconds up to t.
  bool projectBusy(TimePoint t);
  // The compose file for `d`: without an image of its own, the image the stack runs.
  std::string render(const DesiredState& d);
  std::string stackImage();
  // KELDRA_TRAEFIK_IMAGE as the stack's .env sets it; empty when it does not.
  std::string traefikImage();
  // Makes the host path lead to the stack directory's mount (a symbolic link); false when it
  // cannot.
  bool reachAt(const std::string& host);

  void runAppJob(long long generation, appbackup::StatusFile& statuses, const appbackup::Job& job);
  struct JobRun {
    std::optional<appbackup::JobResult> result;
    std::string output;
    Status err;
  };
  JobRun execAppJob(const appbackup::Job& job);
  Status checkJob(const appbackup::Job& job, const std::vector<std::string>& mounts);
  std::string appJobImage();
  std::string selfImage();
  void putJobStatus(appbackup::StatusFile& statuses, long long generation,
                    appbackup::JobStatus status);

  std::string path(const char* dir_file_in_stack) const;
  std::string dataPath(const char* file) const;

  Options opts_;
  const Settings& s_;
  std::string stackImage_;
  std::shared_ptr<Runner> run_;
  const Clock* clock_;
  log::Logger log_;
  TimePoint lastHeartbeat_{};
  appliedUnits applied_;
  bool seeded_ = false;
  std::map<std::string, unitState> units_;
  // What the last look at the ports set by hand in the stack's .env found (taken or refused),
  // shown in the status until a later request of the desired state.
  std::string handPortsNote_;
  long long handPortsGen_ = 0;
  bool selfUpdated_ = false;
  std::string lastStatus_;
  bool haveLastStatus_ = false;
  std::string jobImage_;
  long long gen_ = 0;
  AgentsSkip agentsSkip_;
  TimePoint keyCheckAt_{};
  std::string backupHostPath_;
  // Repairs wait for the stack's containers to be left alone; said once per wait.
  bool standingDown_ = false;
};

}  // namespace keldra::deploy::controller
