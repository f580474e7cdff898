#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/pbs/client.h"
#include "lib/base/result.h"

// The backup detail of one backup server: its datastores, its backup groups with their newest
// snapshot, and how its recent backup tasks went. Kept per host under the kind "pbs".
namespace keldra::connectors::pbs {

struct Datastore {
  std::string Store;
  std::uint64_t Total = 0, Used = 0, Avail = 0;
  double UsagePercent = 0;  // 0 for a datastore of 0 bytes
  std::string Error;
};

struct BackupGroup {
  std::string Datastore, BackupType, BackupID;
  std::string Name;             // first line of the newest snapshot's comment
  std::int64_t LastBackup = 0;  // Unix seconds
  std::uint64_t LastSize = 0;   // bytes of the newest snapshot
  std::int64_t Count = 0;
};

struct TaskSummary {
  std::string Type, ID;
  std::int64_t StartTime = 0;
  std::string Status;  // "running", "OK" or the server's failure text
};

struct BackupHealth {
  std::int64_t LastBackupAt = 0;
  std::int64_t LastErrorAt = 0;
  std::string LastError;
  std::int64_t RunningTasks = 0;
  std::vector<TaskSummary> RecentTasks;
};

struct Status {
  std::uint64_t HostID = 0;
  std::vector<Datastore> Datastores;
  std::vector<BackupGroup> Groups;
  BackupHealth Backups;
  std::chrono::system_clock::time_point UpdatedAt{};  // the zero time: never built
};

// "updated_at" of a detail never built.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

nlohmann::ordered_json ToJson(const Status& s);
Result<Status> StatusFromJson(const nlohmann::json& j);

// used ÷ total × 100, and 0 when the total is 0.
double UsagePercent(std::uint64_t used, std::uint64_t total);

// The comment up to its first line break, trimmed.
std::string SnapshotName(std::string_view comment);

struct SnapshotInfo {
  std::uint64_t size = 0;
  std::string name;
};
// Per "<type>/<id>" the snapshot with the greatest backup time; of equal times the later listed.
std::map<std::string, SnapshotInfo> LatestSnapshotInfo(const std::vector<Snapshot>& snapshots);

// The groups of one datastore, named and sized after their newest snapshot.
std::vector<BackupGroup> GroupsOf(std::string_view store, const std::vector<DatastoreGroup>& groups,
                                  const std::map<std::string, SnapshotInfo>& latest);

// How the backup, verify, garbage collection, prune and sync tasks of the list went.
BackupHealth BuildBackupHealth(std::vector<Task> tasks);

}  // namespace keldra::connectors::pbs
