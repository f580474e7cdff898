#include "connectors/pbs/detail.h"

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"

namespace keldra::connectors::pbs {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr std::size_t kRecentTasks = 8;

std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T>
T Num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : T{};
}

const Json& Member(const Json& j, const char* key) {
  static const Json kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

double UsagePercent(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

std::string SnapshotName(std::string_view comment) {
  return std::string(strings::Trim(comment.substr(0, comment.find_first_of("\r\n"))));
}

std::map<std::string, SnapshotInfo> LatestSnapshotInfo(const std::vector<Snapshot>& snapshots) {
  std::map<std::string, SnapshotInfo> out;
  std::map<std::string, std::int64_t> times;
  for (const auto& s : snapshots) {
    std::string key = s.BackupType + "/" + s.BackupID;
    auto it = times.find(key);
    if (it != times.end() && s.BackupTime < it->second) continue;
    times[key] = s.BackupTime;
    out[key] = {s.Size, SnapshotName(s.Comment)};
  }
  return out;
}

std::vector<BackupGroup> GroupsOf(std::string_view store, const std::vector<DatastoreGroup>& groups,
                                  const std::map<std::string, SnapshotInfo>& latest) {
  std::vector<BackupGroup> out;
  for (const auto& g : groups) {
    BackupGroup b{.Datastore = std::string(store),
                  .BackupType = g.BackupType,
                  .BackupID = g.BackupID,
                  .LastBackup = g.LastBackup,
                  .Count = g.BackupCount};
    if (auto it = latest.find(g.BackupType + "/" + g.BackupID); it != latest.end()) {
      b.Name = it->second.name;
      b.LastSize = it->second.size;
    }
    out.push_back(std::move(b));
  }
  return out;
}

BackupHealth BuildBackupHealth(std::vector<Task> tasks) {
  static const std::set<std::string, std::less<>> kRelevant = {
      "backup", "verify", "garbage_collection", "prune", "sync"};
  std::erase_if(tasks, [](const Task& t) { return !kRelevant.contains(t.Type); });
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.StartTime > b.StartTime; });
  BackupHealth h;
  for (const auto& t : tasks) {
    bool running = t.EndTime == 0 && t.Status.empty();
    std::string shown = running ? "running" : t.Status;
    if (running) {
      ++h.RunningTasks;
    } else if (t.Status == "OK") {
      if (t.Type == "backup" && h.LastBackupAt == 0) h.LastBackupAt = t.StartTime;
    } else if (h.LastErrorAt == 0) {
      // Warnings count as failures too; an unknown state is shown as the server wrote it.
      h.LastErrorAt = t.StartTime;
      h.LastError = t.Status;
    }
    if (h.RecentTasks.size() < kRecentTasks) {
      h.RecentTasks.push_back({t.Type, t.ID, t.StartTime, shown});
    }
  }
  return h;
}

OJson ToJson(const Status& s) {
  OJson datastores = OJson::array();
  for (const auto& d : s.Datastores) {
    OJson j{{"store", d.Store},
            {"total", d.Total},
            {"used", d.Used},
            {"avail", d.Avail},
            {"usage_percent", d.UsagePercent}};
    if (!d.Error.empty()) j["error"] = d.Error;
    datastores.push_back(std::move(j));
  }
  // An empty group list is null on the wire, as for a server never read.
  OJson groups = nullptr;
  for (const auto& g : s.Groups) {
    OJson j{{"datastore", g.Datastore}, {"backup_type", g.BackupType}, {"backup_id", g.BackupID}};
    if (!g.Name.empty()) j["name"] = g.Name;
    if (g.LastBackup != 0) j["last_backup"] = g.LastBackup;
    if (g.LastSize != 0) j["last_size"] = g.LastSize;
    j["count"] = g.Count;
    groups.push_back(std::move(j));
  }
  const BackupHealth& h = s.Backups;
  OJson backups = OJson::object();
  if (h.LastBackupAt != 0) backups["last_backup_at"] = h.LastBackupAt;
  if (h.LastErrorAt != 0) backups["last_error_at"] = h.LastErrorAt;
  if (!h.LastError.empty()) backups["last_error"] = h.LastError;
  backups["running_tasks"] = h.RunningTasks;
  if (!h.RecentTasks.empty()) {
    OJson recent = OJson::array();
    for (const auto& t : h.RecentTasks) {
      OJson j{{"type", t.Type}};
      if (!t.ID.empty()) j["id"] = t.ID;
      j["start_time"] = t.StartTime;
      j["status"] = t.Status;
      recent.push_back(std::move(j));
    }
    backups["recent_tasks"] = std::move(recent);
  }
  std::string updated = s.UpdatedAt == std::chrono::system_clock::time_point{}
                            ? std::string(kZeroTime)
                            : FormatRFC3339(s.UpdatedAt);
  return {{"host_id", s.HostID},
          {"datastores", datastores},
          {"groups", groups},
          {"backups", backups},
          {"updated_at", updated}};
}

Result<Status> StatusFromJson(const Json& j) {
  if (!j.is_object()) return Failf("pbs: detail is not a JSON object");
  Status s;
  s.HostID = Num<std::uint64_t>(j, "host_id");
  if (const Json& list = Member(j, "datastores"); list.is_array()) {
    for (const auto& d : list) {
      if (!d.is_object()) continue;
      s.Datastores.push_back({Text(d, "store"), Num<std::uint64_t>(d, "total"),
                              Num<std::uint64_t>(d, "used"), Num<std::uint64_t>(d, "avail"),
                              Num<double>(d, "usage_percent"), Text(d, "error")});
    }
  }
  if (const Json& list = Member(j, "groups"); list.is_array()) {
    for (const auto& g : list) {
      if (!g.is_object()) continue;
      s.Groups.push_back({Text(g, "datastore"), Text(g, "backup_type"), Text(g, "backup_id"),
                          Text(g, "name"), Num<std::int64_t>(g, "last_backup"),
                          Num<std::uint64_t>(g, "last_size"), Num<std::int64_t>(g, "count")});
    }
  }
  if (const Json& b = Member(j, "backups"); b.is_object()) {
    s.Backups.LastBackupAt = Num<std::int64_t>(b, "last_backup_at");
    s.Backups.LastErrorAt = Num<std::int64_t>(b, "last_error_at");
    s.Backups.LastError = Text(b, "last_error");
    s.Backups.RunningTasks = Num<std::int64_t>(b, "running_tasks");
    if (const Json& list = Member(b, "recent_tasks"); list.is_array()) {
      for (const auto& t : list) {
        if (!t.is_object()) continue;
        s.Backups.RecentTasks.push_back({Text(t, "type"), Text(t, "id"),
                                         Num<std::int64_t>(t, "start_time"), Text(t, "status")});
      }
    }
  }
  if (std::string at = Text(j, "updated_at"); !at.empty() && at != kZeroTime) {
    auto t = ParseRFC3339(at);
    if (!t) return Fail(Wrap("pbs: detail updated_at", t.error()));
    s.UpdatedAt = *t;
  }
  return s;
}

}  // namespace keldra::connectors::pbs
