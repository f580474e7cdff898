/*
 * Pins down how tasks, snapshots and groups are condensed into the backup detail, and how that
 * detail is written and read as JSON. The first half feeds small hand-made lists to the building
 * functions. The second half checks the JSON from three sides: which members are left out, the
 * exact stored text, and what can still be read from a damaged or foreign detail. Done and Running
 * build tasks in the two states that BuildBackupHealth tells apart.
 */
#include "connectors/pbs/detail.h"

#include <gtest/gtest.h>

namespace keldra::connectors::pbs {
namespace {

using Json = nlohmann::json;

Task Done(std::string type, std::int64_t start, std::string status, std::string id = "") {
  // Members are initialised in order, so UPID copies the type before the next line moves it away.
  return {.UPID = "UPID:" + type,
          .Type = std::move(type),
          .ID = std::move(id),
          .StartTime = start,
          .EndTime = start + 10,
          .Status = std::move(status)};
}
Task Running(std::string type, std::int64_t start) {
  // End time and status keep their defaults, and that pair is what marks a task as running.
  return {.UPID = "UPID:" + type, .Type = std::move(type), .StartTime = start};
}

TEST(BackupHealthTest, SummarisesTheRelevantTasksNewestFirst) {
  // The list is deliberately out of order. The logrotate failure at 1200 is the newest entry, so
  // LastErrorAt would be 1200 and not 900 if it were not filtered out.
  auto h = BuildBackupHealth({Done("verify", 900, "verification failed", "store1"),
                              Done("backup", 1000, "OK", "vm/100"), Running("backup", 1100),
                              Done("logrotate", 1200, "ERROR: disk full")});
  EXPECT_EQ(h.RunningTasks, 1);
  EXPECT_EQ(h.LastBackupAt, 1000);
  EXPECT_EQ(h.LastErrorAt, 900);
  EXPECT_EQ(h.LastError, "verification failed");
  ASSERT_EQ(h.RecentTasks.size(), 3u) << "tasks of other kinds are left out";
  // Expected order by start time: 1100, 1000, 900.
  EXPECT_EQ(h.RecentTasks[0].Status, "running");
  EXPECT_EQ(h.RecentTasks[1].Status, "OK");
  EXPECT_EQ(h.RecentTasks[1].ID, "vm/100");
  EXPECT_EQ(h.RecentTasks[2].Status, "verification failed");

  // None of these lists holds a running task, which is why the loop can expect a count of 0 for
  // every row.
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::int64_t last_backup_at, last_error_at;
    std::string last_error;
  } cases[] = {
      {"an OK prune is no backup", {Done("prune", 500, "OK")}, 0, 0, ""},
      {"a newer failed backup keeps the older good one",
       {Done("backup", 400, "OK"), Done("backup", 600, "ERROR: connection lost")},
       400,
       600,
       "ERROR: connection lost"},
      {"a warning is a failure", {Done("sync", 700, "WARNINGS: 2")}, 0, 700, "WARNINGS: 2"},
      {"an unknown state is shown as written",
       {Done("garbage_collection", 800, "weird")},
       0,
       800,
       "weird"},
      {"a task with an end time but no status is not running",
       {Task{.Type = "backup", .StartTime = 5, .EndTime = 6}},
       0,
       5,
       ""},
  };
  for (const auto& c : cases) {
    auto got = BuildBackupHealth(c.tasks);
    EXPECT_EQ(got.LastBackupAt, c.last_backup_at) << c.name;
    EXPECT_EQ(got.LastErrorAt, c.last_error_at) << c.name;
    EXPECT_EQ(got.LastError, c.last_error) << c.name;
    EXPECT_EQ(got.RunningTasks, 0) << c.name;
  }
}

TEST(BackupHealthTest, KeepsTheEightNewestButCountsEveryRunningTask) {
  std::vector<Task> tasks;
  // Start times rise from 100 to 111, so the input is oldest first and has to be turned round.
  for (int i = 0; i < 12; ++i) tasks.push_back(Running("backup", 100 + i));
  auto h = BuildBackupHealth(tasks);
  // Counting goes on after the list is full: eight tasks are shown, twelve are counted.
  EXPECT_EQ(h.RunningTasks, 12);
  ASSERT_EQ(h.RecentTasks.size(), 8u);
  EXPECT_EQ(h.RecentTasks.front().StartTime, 111);
  // The eight newest are 111 down to 104; 103 to 100 fall off the end.
  EXPECT_EQ(h.RecentTasks.back().StartTime, 104);
}

TEST(SnapshotTest, TheNewestSnapshotNamesAndSizesItsGroup) {
  // The break may be "\r\n" or a lone "\n". Trimming comes after the cut, so the blanks before the
  // break go too.
  EXPECT_EQ(SnapshotName("  nightly web  \r\nsecond line"), "nightly web");
  EXPECT_EQ(SnapshotName("one\nline"), "one");
  EXPECT_EQ(SnapshotName(""), "");

  // The newest vm/100 snapshot stands in the middle, so neither taking the first nor taking the
  // last would pass. The two ct/101 snapshots share time 5 to test the tie.
  auto latest = LatestSnapshotInfo({
      {.BackupType = "vm", .BackupID = "100", .BackupTime = 20, .Size = 2, .Comment = "first"},
      {.BackupType = "vm", .BackupID = "100", .BackupTime = 30, .Size = 3, .Comment = "newest"},
      {.BackupType = "vm", .BackupID = "100", .BackupTime = 10, .Size = 1, .Comment = "old"},
      {.BackupType = "ct", .BackupID = "101", .BackupTime = 5, .Size = 7, .Comment = "a"},
      {.BackupType = "ct", .BackupID = "101", .BackupTime = 5, .Comment = "later listed"},
  });
  EXPECT_EQ(latest["vm/100"].name, "newest");
  EXPECT_EQ(latest["vm/100"].size, 3u);
  EXPECT_EQ(latest["ct/101"].name, "later listed");
  // Size and name come from the same snapshot: the later one has no size, and the earlier 7 must
  // not survive beside the new name.
  EXPECT_EQ(latest["ct/101"].size, 0u);

  // The host/pbs group has no entry in the index, yet it must still appear in the result.
  auto groups = GroupsOf(
      "store1", {{"vm", "100", 30, 3}, {"host", "pbs", 0, 0}, {"ct", "101", 5, 2}}, latest);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Name, "newest");
  EXPECT_EQ(groups[0].Datastore, "store1");
  EXPECT_EQ(groups[1].Name, "") << "a group without snapshots has no name";
  EXPECT_EQ(groups[1].LastSize, 0u);
}

TEST(DetailJsonTest, LeavesOutEmptyMembersAndSurvivesARoundTrip) {
  EXPECT_EQ(UsagePercent(0, 0), 0) << "a datastore of 0 bytes";
  EXPECT_EQ(UsagePercent(1, 4), 25);

  // Converted to the plain Json type, so this comparison ignores member order; the exact text is
  // tested further down.
  Json empty = ToJson(Status{.HostID = 7});
  // An empty datastore list is written as [] but an empty group list as null. The running count
  // stays even at 0, while the other health members vanish.
  EXPECT_EQ(empty, Json::parse(R"({"host_id":7,"datastores":[],"groups":null,
      "backups":{"running_tasks":0},"updated_at":"0001-01-01T00:00:00Z"})"));

  // The braces fill members in declared order; for a group these are datastore, type, id, name,
  // last backup, last size and count.
  Status s{
      .HostID = 3,
      .Datastores = {{"store1", 100, 25, 75, 25, ""}, {"bad", 0, 0, 0, 0, "ENOENT"}},
      .Groups = {{"store1", "vm", "100", "web", 30, 5, 2}, {"store1", "ct", "101", "", 0, 0, 1}},
      .Backups = {.LastBackupAt = 30,
                  .RunningTasks = 1,
                  .RecentTasks = {{"backup", "", 40, "running"}}},
      .UpdatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  Json j = ToJson(s);
  EXPECT_FALSE(j["datastores"][0].contains("error"));
  EXPECT_EQ(j["datastores"][1]["error"], "ENOENT");
  // Empty name, zero last backup and zero size are left out. A count of 0 would still be written,
  // as that field is not marked to be omitted.
  EXPECT_EQ(j["groups"][1], Json::parse(R"({"datastore":"store1","backup_type":"ct",
      "backup_id":"101","count":1})"));
  EXPECT_FALSE(j["backups"].contains("last_error"));
  EXPECT_FALSE(j["backups"]["recent_tasks"][0].contains("id"));
  // Goes through real text, as a stored detail does. The results are then compared as dumps, so a
  // change in member order would show as well.
  auto back = StatusFromJson(Json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJson(*back).dump(), ToJson(s).dump());

  EXPECT_FALSE(StatusFromJson(Json::array()));
  // An unreadable build time must fail here and not quietly turn into "never built".
  EXPECT_FALSE(StatusFromJson({{"updated_at", "yesterday"}}));
}

// The detail is stored and handed to the other nodes as this text: its bytes stay as they are.
TEST(DetailJsonTest, WritesTheStoredTextExactly) {
  Status s{
      .HostID = 3,
      .Datastores = {{"store1", 100, 25, 75, 25, ""}, {"bad", 0, 0, 0, 0, "ENOENT"}},
      .Groups = {{"store1", "vm", "100", "web", 30, 5, 2}, {"store1", "ct", "101", "", 0, 0, 1}},
      .Backups = {.LastBackupAt = 30,
                  .LastErrorAt = 20,
                  .LastError = "failed \"x\"",
                  .RunningTasks = 1,
                  .RecentTasks = {{"backup", "", 40, "running"}, {"prune", "store1", 20, "E"}}},
      .UpdatedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250))};
  // Members appear in the order of the Fields lists, so reordering those changes the stored bytes.
  // Percentages keep their ".0" as floating-point values, quotes are escaped, and the 250
  // milliseconds are written as .25 without a trailing zero.
  EXPECT_EQ(ToJson(s).dump(),
            R"({"host_id":3,"datastores":[{"store":"store1","total":100,"used":25,"avail":75,)"
            R"("usage_percent":25.0},{"store":"bad","total":0,"used":0,"avail":0,)"
            R"("usage_percent":0.0,"error":"ENOENT"}],"groups":[{"datastore":"store1",)"
            R"("backup_type":"vm","backup_id":"100","name":"web","last_backup":30,"last_size":5,)"
            R"("count":2},{"datastore":"store1","backup_type":"ct","backup_id":"101","count":1}],)"
            R"("backups":{"last_backup_at":30,"last_error_at":20,"last_error":"failed \"x\"",)"
            R"("running_tasks":1,"recent_tasks":[{"type":"backup","start_time":40,)"
            R"("status":"running"},{"type":"prune","id":"store1","start_time":20,"status":"E"}]},)"
            R"("updated_at":"2023-11-14T22:13:20.25Z"})");
}

// What a stored detail written elsewhere (an older node, a hand-edited row) reads as.
TEST(DetailJsonTest, ReadsWhatItCanOfAStoredDetail) {
  // Mixes good and bad values: a store name that is a number, a datastore that is a bare 7, and a
  // recent task that is a string.
  auto s = StatusFromJson(Json::parse(R"({
      "host_id": 4, "datastores": [{"store": 1, "total": 10, "usage_percent": 2.5}, 7],
      "groups": null, "backups": {"running_tasks": 2, "recent_tasks": [{"type": "sync"}, "x"]},
      "updated_at": "0001-01-01T00:00:00Z"})"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->HostID, 4u);
  // The 7 is dropped, but the entry with the bad name stays and keeps its readable numbers.
  ASSERT_EQ(s->Datastores.size(), 1u);
  EXPECT_EQ(s->Datastores[0].Store, "");
  EXPECT_EQ(s->Datastores[0].Total, 10u);
  // The percentage is taken as stored and not worked out again from used and total.
  EXPECT_EQ(s->Datastores[0].UsagePercent, 2.5);
  // Null is how an empty group list is written, so it has to read back as one.
  EXPECT_TRUE(s->Groups.empty());
  EXPECT_EQ(s->Backups.RunningTasks, 2);
  ASSERT_EQ(s->Backups.RecentTasks.size(), 1u);
  EXPECT_EQ(s->Backups.RecentTasks[0].Type, "sync");
  EXPECT_EQ(s->UpdatedAt, std::chrono::system_clock::time_point{});

  // Here the containers are of the wrong kind and the build time is a number. All of it reads as
  // absent, unlike the text "yesterday" below.
  auto odd = StatusFromJson(Json::parse(R"({"datastores": {}, "backups": [], "updated_at": 5})"));
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_TRUE(odd->Datastores.empty());
  EXPECT_EQ(odd->UpdatedAt, std::chrono::system_clock::time_point{});
  auto bad = StatusFromJson(Json{{"updated_at", "yesterday"}});
  ASSERT_FALSE(bad);
  // The prefix names the member, so a bad stored row can be traced to its build time.
  EXPECT_TRUE(bad.error().Message().starts_with("pbs: detail updated_at: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace keldra::connectors::pbs
