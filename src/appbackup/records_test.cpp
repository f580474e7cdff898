/*
 * Pins the JSON form of the backup records. Dump gives a record's compact text, which is compared
 * whole, so key order counts as well as presence and value; the job tests also read text from Dump
 * or EncodeFile back into a fresh Job.
 */
#include "appbackup/records.h"

#include <gtest/gtest.h>

#include "appbackup/jobfiles.h"

namespace keldra::appbackup {
namespace {

std::string Dump(const auto& r) { return record::ToJson(r).dump(); }

TEST(Records, EmptyMembersAreLeftOut) {
  // An empty string, an empty list and a size of 0 drop their keys here, while kind and source
  // have no kOmitEmpty and stay.
  EXPECT_EQ(Dump(BackupPath{"bind", "", "/srv/app/data", "", {}, 0}),
            R"({"kind":"bind","source":"/srv/app/data"})");
  EXPECT_EQ(Dump(BackupPath{
                "volume", "app_db", "/var/lib/docker/volumes/app_db/_data", "", {"db", "web"}, 42}),
            R"({"kind":"volume","name":"app_db","source":"/var/lib/docker/volumes/app_db/_data",)"
            R"("services":["db","web"],"size":42})");
  RepoConfig local{.backend = "local", .path = "/backups/repo"};
  EXPECT_EQ(Dump(local), R"({"backend":"local","path":"/backups/repo"})");
  // false counts as empty, so the key appears only once the flag is set.
  local.no_password = true;
  EXPECT_EQ(Dump(local), R"({"backend":"local","path":"/backups/repo","no_password":true})");
  EXPECT_EQ(Dump(ResolvedRepo{.url = "/backups/repo"}), R"({"url":"/backups/repo"})");
  EXPECT_EQ(Dump(ServiceTarget{"web", "nginx:1.25", "", "nginx:1.27"}),
            R"({"service":"web","current_image":"nginx:1.25","target_image":"nginx:1.27"})");
}

TEST(Records, JobWritesZeroTimesAndNullListsAndReadsThemBack) {
  Job job{.id = "0123456789abcdef", .kind = "backup", .project = "app"};
  job.repo.url = "/r";
  // targets is empty too, but its field is kOmitEmpty without NullableList, so it vanishes where
  // compose_files and paths become null.
  EXPECT_EQ(Dump(job),
            R"({"id":"0123456789abcdef","kind":"backup","project":"app","project_dir":"",)"
            R"("compose_files":null,"paths":null,"repo":{"url":"/r"},)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
  Job back;
  // Filled beforehand, so that the check below fails if reading null leaves the old list in place.
  back.compose_files = {"stale"};
  record::FromJson(nlohmann::json::parse(Dump(job)), back);
  EXPECT_TRUE(back.compose_files.empty());
  EXPECT_EQ(back.created_at, TimePoint{});

  JobStatus running{.id = "x", .phase = "running"};
  EXPECT_EQ(Dump(running), R"({"id":"x","phase":"running","started_at":"0001-01-01T00:00:00Z",)"
                           R"("finished_at":"0001-01-01T00:00:00Z"})");
}

TEST(Records, JobSurvivesTheFileForm) {
  Job job{.id = "0123456789abcdef",
          .kind = "update",
          .project = "app",
          .project_dir = "/srv/app",
          .compose_files = {"/srv/app/compose.yml"},
          .paths = {{"bind", "", "/srv/app/data", "", {"web"}, 7}},
          .targets = {{"web", "nginx:1", "sha256:ab", "nginx:2"}},
          .snapshot_id = "",
          .repo = {"s3:host/b", {{"AWS_ACCESS_KEY_ID", "k"}}, "", false},
          .created_at = std::chrono::system_clock::time_point(
              std::chrono::nanoseconds(1'781'000'000'123'456'789)),
          .site = "site-a",
          .host = "node1",
          .extra_mounts = {"/mnt/x"}};
  Job back;
  record::FromJson(nlohmann::json::parse(EncodeFile(job)), back);
  // The empty snapshot_id is left out of the text and still matches, because a fresh Job starts
  // with an empty one.
  EXPECT_EQ(EncodeFile(back), EncodeFile(job));
  // The time is 1781000000 s plus 123456789 ns, so a text form rounded to microseconds would fail
  // here.
  EXPECT_EQ(back.created_at, job.created_at);
}

}  // namespace
}  // namespace keldra::appbackup
