#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/pbs/client.h"
#include "lib/base/result.h"
#include "lib/base/timefmt.h"
#include "lib/record/field.h"
#include "lib/record/json_text.h"
#include "lib/record/lenient.h"

// The backup detail of one backup server: its datastores, its backup groups with their newest
// snapshot, and how its recent backup tasks went. Kept per host under the kind "pbs".
namespace keldra::connectors::pbs {

struct BackupGroup {
  std::string Datastore, BackupType, BackupID;
  std::string Name;             // first line of the newest snapshot's comment
  std::int64_t LastBackup = 0;  // Unix seconds
  std::uint64_t LastSize = 0;   // bytes of the newest snapshot
  std::int64_t Count = 0;
};
constexpr auto Fields(record::Of<BackupGroup>) {
  using R = BackupGroup;
  return std::tuple{record::F("datastore", &R::Datastore),
                    record::F("backup_type", &R::BackupType),
                    record::F("backup_id", &R::BackupID),
                    record::F("name", &R::Name, record::kOmitEmpty),
                    Num("last_backup", &R::LastBackup, record::kOmitEmpty),
                    Num("last_size", &R::LastSize, record::kOmitEmpty),
                    Num("count", &R::Count)};
}

struct TaskSummary {
  std::string Type, ID;
  std::int64_t StartTime = 0;
  std::string Status;  // "running", "OK" or the server's failure text
};
constexpr auto Fields(record::Of<TaskSummary>) {
  using R = TaskSummary;
  return std::tuple{record::F("type", &R::Type), record::F("id", &R::ID, record::kOmitEmpty),
                    Num("start_time", &R::StartTime), record::F("status", &R::Status)};
}

struct BackupHealth {
  std::int64_t LastBackupAt = 0;
  std::int64_t LastErrorAt = 0;
  std::string LastError;
  std::int64_t RunningTasks = 0;
  std::vector<TaskSummary> RecentTasks;
};
constexpr auto Fields(record::Of<BackupHealth>) {
  using R = BackupHealth;
  return std::tuple{Num("last_backup_at", &R::LastBackupAt, record::kOmitEmpty),
                    Num("last_error_at", &R::LastErrorAt, record::kOmitEmpty),
                    record::F("last_error", &R::LastError, record::kOmitEmpty),
                    Num("running_tasks", &R::RunningTasks),
                    record::F("recent_tasks", &R::RecentTasks, record::kOmitEmpty)};
}

struct Status {
  std::uint64_t HostID = 0;
  std::vector<Datastore> Datastores;
  std::vector<BackupGroup> Groups;
  BackupHealth Backups;
  std::chrono::system_clock::time_point UpdatedAt{};  // the zero time: never built
};

// "updated_at" of a detail never built.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The build time: kZeroTime for a detail never built.
struct BuildTime : record::Codec<record::TimePoint> {
  static record::OrderedJson Json(record::TimePoint t) {
    return t == record::TimePoint{} ? std::string(kZeroTime) : FormatRFC3339(t);
  }
  static void Append(std::string& out, record::TimePoint t) {
    record::AppendString(out, Json(t).get_ref<const std::string&>());
  }
  template <typename J>
  static void Get(const J& j, record::TimePoint& out, std::string_view key) {
    const std::string& text = j.template get_ref<const std::string&>();
    out = text.empty() || text == kZeroTime ? record::TimePoint{} : Parse(text, key);
  }
};

// An empty group list is null, as for a server never read.
struct GroupList : record::Codec<std::vector<BackupGroup>> {
  static bool Empty(const std::vector<BackupGroup>&) { return false; }
  static record::OrderedJson Json(const std::vector<BackupGroup>& v) {
    return v.empty() ? record::OrderedJson(nullptr)
                     : record::Codec<std::vector<BackupGroup>>::Json(v);
  }
  static void Append(std::string& out, const std::vector<BackupGroup>& v) {
    if (v.empty()) {
      out += "null";
    } else {
      record::Codec<std::vector<BackupGroup>>::Append(out, v);
    }
  }
  // Read leniently, element by element, as the rest of the detail is.
  template <typename J>
  static void Get(const J& j, std::vector<BackupGroup>& out, std::string_view) {
    if (!record::lenient::Value(j, out)) throw std::invalid_argument("not a list");
  }
};

constexpr auto Fields(record::Of<Status>) {
  return std::tuple{Num("host_id", &Status::HostID), record::F("datastores", &Status::Datastores),
                    record::F<GroupList>("groups", &Status::Groups),
                    record::F("backups", &Status::Backups),
                    record::F<BuildTime>("updated_at", &Status::UpdatedAt)};
}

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
