/*
 * Condenses the lists read from a backup server into the detail kept per host, and converts that
 * detail to and from JSON. LatestSnapshotInfo indexes the snapshots by "type/id", and GroupsOf
 * looks its groups up under the same key. BuildBackupHealth works on the task list alone. The JSON
 * functions follow the Fields lists declared beside the structs.
 */
#include "connectors/pbs/detail.h"

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"

namespace keldra::connectors::pbs {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Limits the displayed list only; counts and last times are taken from all relevant tasks.
constexpr std::size_t kRecentTasks = 8;

}  // namespace

double UsagePercent(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0;
  // Both sides are converted before dividing, since 1 / 4 in integers would give 0 and not 25.
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

std::string SnapshotName(std::string_view comment) {
  // Without a line break find_first_of returns npos and the whole comment is taken. A blank first
  // line gives an empty name even if text follows.
  return std::string(strings::Trim(comment.substr(0, comment.find_first_of("\r\n"))));
}

std::map<std::string, SnapshotInfo> LatestSnapshotInfo(const std::vector<Snapshot>& snapshots) {
  std::map<std::string, SnapshotInfo> out;
  std::map<std::string, std::int64_t> times;
  for (const auto& s : snapshots) {
    std::string key = s.BackupType + "/" + s.BackupID;
    auto it = times.find(key);
    // Strictly older snapshots are skipped, so an equal time replaces the entry. Times 20, 30, 10
    // store 20, then 30, and skip 10.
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
    // The key must be built exactly as in LatestSnapshotInfo. A group without a match keeps an
    // empty name and size 0.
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
  // Newest first is what makes the first hit in the loop below the latest one. The stable sort
  // keeps tasks with equal start times in listed order.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.StartTime > b.StartTime; });
  BackupHealth h;
  for (const auto& t : tasks) {
    // Both conditions are needed: a task with an end time but no status falls through to the
    // failure branch.
    bool running = t.EndTime == 0 && t.Status.empty();
    std::string shown = running ? "running" : t.Status;
    if (running) {
      ++h.RunningTasks;
    } else if (t.Status == "OK") {
      if (t.Type == "backup" && h.LastBackupAt == 0) h.LastBackupAt = t.StartTime;
    } else if (h.LastErrorAt == 0) {
      // Warnings count as failures too; an unknown state is shown as the server wrote it.
      h.LastErrorAt = t.StartTime;
      // This text can be empty, so LastErrorAt is what tells whether there was a failure.
      h.LastError = t.Status;
    }
    if (h.RecentTasks.size() < kRecentTasks) {
      h.RecentTasks.push_back({t.Type, t.ID, t.StartTime, shown});
    }
  }
  return h;
}

OJson ToJson(const Status& s) { return record::ToJson(s); }

Result<Status> StatusFromJson(const Json& j) {
  if (!j.is_object()) return Failf("pbs: detail is not a JSON object");
  // The lenient reading would take a build time it cannot read as "never built"; such a detail
  // is refused instead.
  if (auto at = record::LenientMember<std::string>(j, "updated_at");
      !at.empty() && at != kZeroTime) {
    // Only unreadable text is refused; a number such as 5 reads as empty text and passes.
    if (auto t = ParseRFC3339(at); !t) return Fail(Wrap("pbs: detail updated_at", t.error()));
  }
  return record::FromLenient<Status>(j);
}

}  // namespace keldra::connectors::pbs
