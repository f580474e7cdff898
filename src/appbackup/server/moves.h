#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appbackup/records.h"
#include "appbackup/restic.h"
#include "appbackup/server/runs.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/field.h"

// Restoring a snapshot onto a node that has never run its application, which is how an
// application moves between nodes (and between sites sharing a repository): finding the
// snapshot in the catalog, checking that it can be restored here, building the restore_to job,
// and the cluster-wide log of completed moves.
namespace keldra::appbackup::server {

// The most moves the log keeps.
inline constexpr std::size_t kMaxMoves = 200;

struct AppMove {
  std::string project;
  std::string from_site;
  std::string from_host;
  std::string to_site;
  std::string to_host;
  std::string snapshot_id;
  TimePoint at{};
};

constexpr auto Fields(record::Of<AppMove>) {
  using record::F;
  return std::tuple{F("project", &AppMove::project),
                    F("from_site", &AppMove::from_site),
                    F("from_host", &AppMove::from_host),
                    F("to_site", &AppMove::to_site),
                    F("to_host", &AppMove::to_host),
                    F("snapshot_id", &AppMove::snapshot_id),
                    F("at", &AppMove::at)};
}

struct RestoreToCheck {
  bool ready = false;
  std::optional<Snapshot> snapshot;
  std::vector<std::string> problems;
  bool same = false;  // made on this very node
};

constexpr auto Fields(record::Of<RestoreToCheck>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("ready", &RestoreToCheck::ready),
                    F("snapshot", &RestoreToCheck::snapshot, kOmitEmpty),
                    F("problems", &RestoreToCheck::problems, kOmitEmpty),
                    F("same", &RestoreToCheck::same, kOmitEmpty)};
}

// One replicated configuration value (the move log's key).
class ConfigValue {
 public:
  virtual ~ConfigValue() = default;
  virtual Result<std::string> Get(const Context& ctx) = 0;
  virtual Status Set(const Context& ctx, const std::string& value) = 0;
};

// The move log: newest first, at most kMaxMoves entries. Recordings on this node are
// serialised, so that two runs turning succeeded at once both stay in the log.
class MoveLog {
 public:
  explicit MoveLog(ConfigValue* value) : value_(value) {}
  // Empty without a value; unreadable text reads as an empty log.
  Result<std::vector<AppMove>> List(const Context& ctx) const;
  // Puts the move in front; a log that cannot be read is left as it is (the error says why).
  Status Record(const Context& ctx, const AppMove& move);

 private:
  ConfigValue* value_;
  std::mutex mu_;
};

// The snapshot of the catalog (newest first) whose full id or short id equals `id`, or whose
// full id begins with it.
Result<Snapshot> FindInCatalog(const std::vector<Snapshot>& catalog, const std::string& id);

// What the check needs to know of this node.
struct ThisNode {
  std::string self_project;  // the own stack's compose project
  std::string site;
  std::string host_name;
  std::string readiness_reason;  // why jobs cannot run now; empty when they can
  bool app_exists = false;       // an application of the snapshot's project runs here
  std::string host_root;         // where the host's file system is seen (empty: at /)
  Status volume_root = Ok();     // reading the Docker volume root
};

// Every reason why the snapshot cannot be restored here; ready when there is none.
RestoreToCheck CheckSnapshotHere(const Snapshot& snapshot, const ThisNode& node);

// The manifest's data locations as a restore here needs them: a volume is created anew and
// filled from where it lay on its old node.
std::vector<BackupPath> ConvertLocations(const std::vector<BackupPath>& paths);

// The restore_to job of a snapshot that carries a manifest, and its queued run.
struct RestoreToJob {
  Job job;
  RunEntity run;
};
RestoreToJob BuildRestoreToJob(const Snapshot& snapshot, const std::string& job_id,
                               const ResolvedRepo& repo, TimePoint now, const ThisNode& node,
                               const std::string& volume_root);

// The move of a restore_to run that has succeeded, its origin from the snapshot's manifest.
AppMove MoveFromRun(const RunEntity& run, const std::optional<Snapshot>& snapshot,
                    const ThisNode& node);

}  // namespace keldra::appbackup::server
