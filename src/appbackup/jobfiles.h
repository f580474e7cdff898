#pragma once

#include <sys/types.h>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "appbackup/records.h"
#include "lib/base/result.h"

// The files the server, the deployment controller and the appjob command exchange in the data
// directory: the queue (app-jobs.json, written by the server), the statuses
// (app-jobs-status.json, written by the controller) and, under appjobs/, the files of one
// running job. Every write goes to a ".tmp" sibling under an exclusive lock and is renamed into
// place, so a reader sees the whole old or the whole new content.
namespace keldra::appbackup {

inline constexpr const char* kQueueFile = "app-jobs.json";
inline constexpr const char* kStatusFile = "app-jobs-status.json";
inline constexpr const char* kJobDir = "appjobs";
// Jobs older than this are dropped from the queue at the next append.
inline constexpr std::chrono::hours kQueueKeep{168};
// The most log lines a status keeps (the last ones).
inline constexpr std::size_t kMaxLogLines = 200;

// A new job id: 16 lowercase hexadecimal characters from the system's random source.
Result<std::string> NewJobID();
// True for text of the job id form, which is all that may name files under appjobs/.
bool IsJobID(std::string_view id);

// Appends a job to the queue, dropping jobs queued 168 hours ago or earlier. The job's
// repository credentials (its environment and SSH key) are not kept in the queue, which lives
// for days: they go to the job's own secrets file under appjobs/ (owner-only), which
// WriteJobFile reads back and RemoveJobFiles deletes once the job has run.
Status AppendJob(const std::string& data_dir, Job job);
// The queue, or none when there is no queue file.
Result<std::optional<JobQueue>> ReadJobs(const std::string& data_dir);
// The statuses, or none when there is no status file; a returned file always has a map.
Result<std::optional<StatusFile>> ReadStatus(const std::string& data_dir);
// Writes the statuses with updated_at set to now (UTC), each log cut to its last 200 lines
// (in the map passed in, too).
Status WriteStatus(const std::string& data_dir, std::int64_t generation,
                   std::map<std::string, JobStatus>& statuses);

// The per-job files under appjobs/.
std::string JobFilePath(const std::string& data_dir, const std::string& id);
std::string ResultFilePath(const std::string& data_dir, const std::string& id);
std::string SecretsFilePath(const std::string& data_dir, const std::string& id);
// Writes the job file a helper runs (two-space indented, 0600, directory 0700), with the
// credentials that AppendJob set aside put back; returns its path.
Result<std::string> WriteJobFile(const std::string& data_dir, const Job& job);
// Removes the job file, the result file and the secrets file of a job that has run.
void RemoveJobFiles(const std::string& data_dir, const std::string& id);

// An exclusive lock on "<path>.lock", held for the object's life: writers of one file (two
// requests in the server, or a server and a job's helper sharing the data directory) take
// turns. Not to be taken twice for one path in one process: the second waits for ever.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& path);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// A file's bytes, or none when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Reads a JSON file into a record; false (and no error) when the file does not exist.
template <typename R>
Result<bool> ReadJSON(const std::string& path, R& out) {
  auto text = ReadFileIfExists(path);
  if (!text) return Fail(text.error());
  if (!*text) return false;
  try {
    record::FromJson(nlohmann::json::parse(**text), out);
  } catch (const std::exception& e) {
    return Failf("parse {}: {}", path, e.what());
  }
  return true;
}
// Writes text to path through a ".tmp" sibling (created exclusively, never through a link)
// and a rename, holding the path's lock file; the target stays as it was on any failure.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Encodes a record as the files write it: indented by two spaces, no trailing newline.
template <typename R>
std::string EncodeFile(const R& r) {
  return record::ToJson(r).dump(2);
}

}  // namespace keldra::appbackup
