#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appbackup/records.h"
#include "appbackup/restic.h"
#include "appbackup/server/moves.h"
#include "appbackup/server/plan.h"
#include "appbackup/server/repo.h"
#include "appbackup/server/runs.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// The backup service: what the backup endpoints call. It plans an application, queues its
// backups, updates, restores, stops and restores onto this node (one job of an application at
// a time), follows the runs from the controller's status file, and lists, measures and deletes
// snapshots with restic itself. The jobs run elsewhere, in the controller's helper containers.
namespace keldra::appbackup::server {

inline constexpr Sentinel kErrNoRepository("no backup repository configured");

// How long each restic call of the routes may run: a project's snapshot list, the whole
// catalog (a large repository lists slowly), the repository's figures (restic reads every
// index), deleting a snapshot (forget and prune rewrite packs).
inline constexpr std::chrono::seconds kListLimit{60};
inline constexpr std::chrono::seconds kCatalogLimit{90};
inline constexpr std::chrono::seconds kStatsLimit{120};
inline constexpr std::chrono::seconds kForgetLimit{30 * 60};

// Where the repository in force comes from (this node's filesystem repository, else the
// cluster's); fails with kErrNoRepository when there is none.
class RepoSource {
 public:
  virtual ~RepoSource() = default;
  virtual Result<RepoRequest> Load(const Context& ctx) = 0;
  // Where the server itself finds a filesystem repository; the jobs' helpers mount the
  // machine's path as it is, the server's container has it at its own mount point.
  virtual std::string ServerPath(const RepoConfig& config) const { return config.path; }
};

// The applications of the Docker view.
using FindApplication = std::function<Result<std::optional<Application>>(
    const Context& ctx, std::uint64_t host_id, const std::string& project)>;

// An image's tags as the registry lists them, versions newest first; empty when it lists none.
using ListTags =
    std::function<std::vector<std::string>(const Context& ctx, const std::string& image)>;

struct ServiceDeps {
  log::Logger logger;
  RunRepository& runs;
  RepoSource& repos;
  FindApplication applications;
  std::string data_dir;
  std::string self_project = "keldra";
  ResticChoice restic;
  // Why jobs cannot run now (empty when they can), and whether that is the controller's fault.
  std::function<std::pair<std::string, bool>()> readiness;
  // This node as a restore target sees it.
  std::function<std::string()> site;
  std::function<std::string()> host_name;
  std::function<Result<std::string>(const Context&)> volume_root;
  std::string host_root;
  ConfigValue* moves = nullptr;
  ListTags tags;
  const Clock& clock = SystemClock();
};

class Service {
 public:
  explicit Service(ServiceDeps deps) : deps_(std::move(deps)), moves_(deps_.moves) {}

  Result<Plan> MakePlanFor(const Context& ctx, std::uint64_t host_id, const std::string& project);
  Result<RunEntity> Backup(const Context& ctx, std::uint64_t host_id, const std::string& project);
  Result<RunEntity> Update(const Context& ctx, std::uint64_t host_id, const std::string& project,
                           const std::vector<ServiceTarget>& targets);
  Result<RunEntity> Restore(const Context& ctx, std::uint64_t host_id, const std::string& project,
                            const std::string& snapshot_id);
  Result<RunEntity> StopProject(const Context& ctx, const std::string& project);
  Result<std::vector<RunEntity>> Runs(const Context& ctx, std::uint64_t host_id,
                                      const std::string& project, int limit);
  // The tags the update dialog offers for an image.
  Result<std::vector<std::string>> Versions(const Context& ctx, const std::string& image);
  Result<std::vector<Snapshot>> Snapshots(const Context& ctx, const std::string& project);
  Result<RepoStats> Stats(const Context& ctx);
  Status DeleteSnapshot(const Context& ctx, const std::string& snapshot_id);
  Result<std::vector<Snapshot>> Catalog(const Context& ctx);
  Result<RestoreToCheck> CheckRestoreTo(const Context& ctx, const std::string& snapshot_id);
  Result<RunEntity> RestoreTo(const Context& ctx, const std::string& snapshot_id);
  Result<std::vector<AppMove>> Moves(const Context& ctx) { return moves_.List(ctx); }

 private:
  Result<RunEntity> Enqueue(const Context& ctx, std::uint64_t host_id, const std::string& project,
                            const std::string& kind, const std::vector<ServiceTarget>& targets,
                            const std::string& snapshot_id);
  Result<Runner> ServerRunner(const Context& ctx);
  // This node's site and host name; Node adds what a restore here is checked against.
  ThisNode Identity() const;
  ThisNode Node(const Context& ctx, const std::string& project);
  void RecordMove(const RunEntity& run);

  ServiceDeps deps_;
  MoveLog moves_;
  std::mutex mu_;  // one queuing at a time: busy check, queue append and run row together
};

}  // namespace keldra::appbackup::server
