/*
 * Runs the job file functions against a temporary data directory and reads the results back both
 * through the readers and as raw text and file modes. Several tests put a file in place by hand
 * first, to reach states the writers would not produce: an outdated job, broken JSON, a link at
 * the temporary name, a null map. The last test needs no files, as Pending works on the queue and
 * statuses in memory.
 */
#include "appbackup/jobfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::appbackup {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// The id is not checked here, so tests can also build jobs that the file functions must refuse, or
// that use plain words as ids.
Job MakeJob(std::string id, TimePoint created) {
  Job job{.id = std::move(id), .kind = "backup", .project = "app"};
  job.repo.url = "/repo";
  job.created_at = created;
  return job;
}

TEST(JobFiles, AppendCreatesTheQueueOwnerOnlyAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  auto none = ReadJobs(dir.Path());
  ASSERT_TRUE(none) << none.error().Message();
  // A missing queue is a success without a value, not an error.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(AppendJob(dir.Path(), MakeJob("00000000000000a1", system_clock::now())));
  auto queue = ReadJobs(dir.Path());
  ASSERT_TRUE(queue && *queue);
  // A new queue starts from generation 0 and the append adds one.
  EXPECT_EQ((*queue)->generation, 1);
  ASSERT_EQ((*queue)->jobs.size(), 1u);
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kQueueFile)), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(std::string(kQueueFile) + ".tmp")));
}

TEST(JobFiles, AppendDropsJobsOlderThanAWeek) {
  testing::TempDir dir;
  auto now = system_clock::now();
  // A job queued a week ago that never ran, with its credentials set aside.
  Job stale = MakeJob("00000000000000a1", now - hours(169));
  // Written directly because AppendJob would drop a job of 169 hours at once, being past the limit
  // of 168.
  dir.WriteFile(kQueueFile, EncodeFile(JobQueue{1, {stale}}));
  dir.WriteFile(std::string(kJobDir) + "/00000000000000a1.secrets.json", "{}");
  // At 167 hours this job is an hour inside the limit, so it survives its own append and the next
  // one.
  ASSERT_TRUE(AppendJob(dir.Path(), MakeJob("00000000000000a2", now - hours(167))));
  ASSERT_TRUE(AppendJob(dir.Path(), MakeJob("00000000000000a3", now)));
  auto queue = ReadJobs(dir.Path());
  ASSERT_TRUE(queue && *queue);
  // The file began at 1 and each of the two appends added one.
  EXPECT_EQ((*queue)->generation, 3);
  ASSERT_EQ((*queue)->jobs.size(), 2u);
  EXPECT_EQ((*queue)->jobs[0].id, "00000000000000a2");
  EXPECT_EQ((*queue)->jobs[1].id, "00000000000000a3");
  // Dropping the job from the queue must take its secrets file along, as no RemoveJobFiles call
  // will follow for a job that never ran.
  EXPECT_FALSE(std::filesystem::exists(SecretsFilePath(dir.Path(), stale.id)));
}

TEST(JobFiles, ACorruptQueueFailsTheAppendAndStaysAsItWas) {
  testing::TempDir dir;
  dir.WriteFile(kQueueFile, "{not json");
  // Starting afresh from a queue that cannot be parsed would lose the jobs in it, so the append
  // has to fail and leave the bytes alone.
  EXPECT_FALSE(AppendJob(dir.Path(), MakeJob("00000000000000a1", system_clock::now())));
  EXPECT_EQ(testing::ReadFile(dir.Join(kQueueFile)), "{not json");
}

TEST(JobFiles, CredentialsStayOutOfTheQueueAndComeBackInTheJobFile) {
  testing::TempDir dir;
  Job job = MakeJob("00000000000000b1", system_clock::now());
  job.repo.env = {{"RESTIC_PASSWORD", "hunter2"}};
  job.repo.ssh_private_key = "-----BEGIN KEY-----";
  ASSERT_TRUE(AppendJob(dir.Path(), job));
  // The raw text is searched, so a credential would be found under whatever field it had been
  // written.
  std::string queue = testing::ReadFile(dir.Join(kQueueFile));
  EXPECT_EQ(queue.find("hunter2"), std::string::npos);
  EXPECT_EQ(queue.find("BEGIN KEY"), std::string::npos);
  EXPECT_EQ(keldra::testing::FileMode(SecretsFilePath(dir.Path(), job.id)), 0600u);
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kJobDir)), 0700u);

  auto read = ReadJobs(dir.Path());
  ASSERT_TRUE(read && *read);
  // The job comes from the queue as read back, without credentials, so those found in the job file
  // below can only stem from the secrets file.
  auto path = WriteJobFile(dir.Path(), (*read)->jobs[0]);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Join("appjobs/00000000000000b1.json"));
  EXPECT_EQ(keldra::testing::FileMode(*path), 0600u);
  Job back;
  ASSERT_TRUE(ReadJSON(*path, back));
  EXPECT_EQ(back.repo.env.at("RESTIC_PASSWORD"), "hunter2");
  EXPECT_EQ(back.repo.ssh_private_key, "-----BEGIN KEY-----");
  // Two-space indentation, as the helper's readers expect.
  EXPECT_EQ(testing::ReadFile(*path).substr(0, 9), "{\n  \"id\":");

  // Both files that hold the credentials in plain text, the job file and the secrets file, must be
  // gone afterwards.
  RemoveJobFiles(dir.Path(), job.id);
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(std::filesystem::exists(SecretsFilePath(dir.Path(), job.id)));
}

TEST(JobFiles, JobIdsAreTheOnlyNamesOfJobFiles) {
  testing::TempDir dir;
  // This name happens to be 16 characters long like a real id, so it is the check of the
  // characters that refuses it, not the length.
  EXPECT_FALSE(AppendJob(dir.Path(), MakeJob("../../etc/passwd", system_clock::now())));
  // Also 16 characters and hexadecimal, but in upper case, which the id form does not allow.
  EXPECT_FALSE(WriteJobFile(dir.Path(), MakeJob("ABCDEF0123456789", system_clock::now())));
  auto id = NewJobID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(IsJobID(*id)) << *id;
}

TEST(JobFiles, AWriteNeverFollowsALinkPlantedAsTheTemporaryFile) {
  testing::TempDir dir;
  std::string victim = dir.WriteFile("victim", "keep");
  // The link sits at the very name the write uses for its temporary file. Opening it as it stands
  // would put the statuses into victim.
  ASSERT_EQ(::symlink(victim.c_str(), dir.Join(std::string(kStatusFile) + ".tmp").c_str()), 0);
  std::map<std::string, JobStatus> statuses;
  // The write has to succeed in spite of the link, not merely leave victim untouched.
  ASSERT_TRUE(WriteStatus(dir.Path(), 1, statuses));
  EXPECT_EQ(testing::ReadFile(victim), "keep");
  EXPECT_EQ(keldra::testing::FileMode(dir.Join(kStatusFile)), 0600u);
}

TEST(JobFiles, StatusesKeepTheLast200LogLines) {
  testing::TempDir dir;
  JobStatus status{.id = "00000000000000c1", .phase = "failed"};
  for (int i = 1; i <= 250; ++i) status.log.push_back("line " + std::to_string(i));
  std::map<std::string, JobStatus> statuses{{status.id, status}};
  auto before = system_clock::now();
  ASSERT_TRUE(WriteStatus(dir.Path(), 4, statuses));
  auto file = ReadStatus(dir.Path());
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->generation, 4);
  const auto& log = (*file)->statuses.at(status.id).log;
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front(), "line 51");
  EXPECT_EQ(log.back(), "line 250");
  // The second of slack allows for a time stored less finely than the clock gives it.
  EXPECT_GE((*file)->updated_at, before - std::chrono::seconds(1));
}

TEST(JobFiles, ReadStatusOfNoFileAndOfNullStatuses) {
  testing::TempDir dir;
  auto none = ReadStatus(dir.Path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A null map must read as an empty one instead of failing the parse, so that callers can look up
  // an id without a check of their own.
  dir.WriteFile(kStatusFile,
                R"({"generation":2,"statuses":null,"updated_at":"0001-01-01T00:00:00Z"})");
  auto file = ReadStatus(dir.Path());
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->statuses.empty());
}

TEST(JobFiles, PendingIsOldestFirstAndSkipsFinishedJobs) {
  auto now = system_clock::now();
  JobQueue queue;
  // Listed out of order on purpose. The two finished jobs are the oldest, at 3 and 4 hours, so
  // they would lead the result if they were not skipped.
  queue.jobs = {MakeJob("new", now), MakeJob("old", now - hours(2)),
                MakeJob("running", now - hours(1)), MakeJob("failed", now - hours(3)),
                MakeJob("done", now - hours(4))};
  std::map<std::string, JobStatus> statuses{{"running", {.id = "running", .phase = "running"}},
                                            {"failed", {.id = "failed", .phase = "failed"}},
                                            {"done", {.id = "done", .phase = "succeeded"}}};
  std::vector<std::string> ids;
  for (const Job& j : queue.Pending(statuses)) ids.push_back(j.id);
  // "old" and "new" have no status at all and "running" has one that is not final; by age that
  // gives 2 hours, 1 hour, now.
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "running", "new"}));
}

}  // namespace
}  // namespace keldra::appbackup
