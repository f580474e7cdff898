#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appbackup/process.h"
#include "appbackup/records.h"
#include "appbackup/restic.h"
#include "appbackup/settings.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// The job side of application backup: inside the helper container the controller starts, the
// appjob command runs one queued job against the host's Docker (through docker compose) and
// the repository (through restic), and writes a result file for the controller.
namespace keldra::appbackup {

// Limits of one job and of each compose command.
inline constexpr std::chrono::hours kJobLimit{12};
inline constexpr std::chrono::seconds kComposeLimit{1800};
inline constexpr std::chrono::seconds kDockerLimit{120};
// Where a restore onto another node unpacks its snapshot: in the job container's own file
// system, not one of its mounts, so it goes with the container at the latest.
inline constexpr const char* kStagingDir = "/kd-restore";

// Receives each progress step (a step name and a message).
using Progress = std::function<void(std::string_view step, std::string_view message)>;

class Executor {
 public:
  // `docker` runs the docker command line (the system's, or a recorder in tests); `hostname`
  // is the machine's, for snapshots of jobs that name no host.
  Executor(Job job, Runner restic, CommandRunner& docker, std::string hostname,
           Progress progress = {});

  struct Outcome {
    std::string snapshot_id;  // made by a backup or update, also when a later step failed
    Status err;
  };
  Outcome Run(const Context& ctx);
  // Where a restore onto another node unpacks (kStagingDir unless a test says otherwise).
  void SetStagingDir(std::string dir) { staging_ = std::move(dir); }

 private:
  CommandOutput Compose(const Context& ctx, const std::vector<std::string>& args);
  void Report(std::string_view step, std::string_view message) const;
  Status StopApp(const Context& ctx);
  Outcome Backup(const Context& ctx);
  Outcome Update(const Context& ctx);
  Outcome Restore(const Context& ctx);
  Outcome RestoreTo(const Context& ctx);
  CommandOutput Docker(const Context& ctx, const std::vector<std::string>& args);
  Status Place(const Context& ctx, const std::string& from, const std::string& onto);
  Result<std::string> TakeSnapshot(const Context& ctx, const std::string& kind);
  std::vector<std::string> Locations() const;
  StringMap CurrentImages() const;
  Status RewriteTargets(std::vector<std::string>& rewritten);
  Status CheckRestoreSnapshot(const Context& ctx);

  Job job_;
  Runner restic_;
  CommandRunner& docker_;
  std::string hostname_;
  Progress progress_;
  std::string staging_ = kStagingDir;
};

// Refuses to empty a path that is relative, not clean, a system or top-level directory, or
// holds "..".
Status CheckWipable(std::string_view path);
// Removes everything inside a directory (not the directory itself) after CheckWipable; a
// missing directory is already empty.
Status WipeContents(const std::string& path);
// True when nothing is at the path, or it is a directory without entries; a file, a directory
// with entries or one that cannot be listed holds data.
bool EmptyOrMissing(const std::string& path);
// The snapshot id in restic's JSON backup output, or empty text.
std::string ParseSnapshotID(std::string_view output);

// `keldra appjob <job.json> <result.json>`: runs the job and writes the result file. Returns
// the exit code: 0 done, 1 the job failed (the result says why), 2 wrong usage.
int RunJobCLI(const std::vector<std::string>& args, const AppJobSettings& settings);
// The same with the docker command line and the host name given, for tests.
int RunJobCLIWith(const std::vector<std::string>& args, const AppJobSettings& settings,
                  CommandRunner& docker, const std::string& hostname);

}  // namespace keldra::appbackup
