/*
 * Stores the job queue, the statuses and the files of single jobs in the data directory, and keeps
 * a job's credentials out of the queue. AppendJob holds the queue's lock from reading to writing
 * and sets the credentials aside in a secrets file; WriteJobFile merges them back into the job
 * file, and RemoveJobFiles deletes what the job left. These three check the id with IsJobID before
 * a file name is built from it. Readers take no lock, because a write replaces the file by a
 * rename.
 */
#include "appbackup/jobfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/atomic_file.h"
#include "lib/base/path.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::appbackup {

namespace {

// Reads errno, so it must be called before anything that may change it; that is why the callers
// below build the error first and close the descriptor afterwards.
Error Errno(std::string_view what, const std::string& path) {
  return Error::Format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

Result<FileLock> FileLock::Take(const std::string& path) {
  std::string lock = path + ".lock";
  // The lock lies on a file of its own because a write renames a new file over path, and a lock on
  // the old one would no longer keep anyone out. O_CLOEXEC keeps a program started meanwhile from
  // inheriting the descriptor and holding the lock on.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", lock));
  // Waits without a time limit; a signal that interrupts the wait only starts it again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error err = Errno("lock", lock);
    ::close(fd);
    return Fail(err);
  }
  return FileLock(fd);
}

// A moved-from lock holds -1 and closes nothing, so the descriptor is closed once. The ".lock"
// file itself stays on disk.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

// The write itself; the caller holds the lock.
Status WriteLocked(const std::string& path, std::string_view bytes, mode_t mode) {
  // The qualified name matters: this namespace's own WriteFileAtomic would take the lock that the
  // caller already holds and wait for ever.
  return keldra::WriteFileAtomic(path, bytes, mode);
}

Status EnsureJobDir(const std::string& data_dir) {
  std::string dir = path::Join(data_dir, kJobDir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("create", dir));
  struct stat st {};
  // lstat, not stat, so that a symbolic link to a directory is refused instead of followed.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Errno("stat", dir));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  // mkdir leaves an existing directory's mode alone, so one found as 0755, for instance, is
  // narrowed to 0700 here.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Errno("chmod", dir));
  }
  return Ok();
}

// The credentials of a job, kept apart from the queue.
struct JobSecrets {
  StringMap env;
  std::string ssh_private_key;
};

constexpr auto Fields(record::Of<JobSecrets>) {
  return std::tuple{record::F("env", &JobSecrets::env, record::kOmitEmpty),
                    record::F("ssh_private_key", &JobSecrets::ssh_private_key, record::kOmitEmpty)};
}

}  // namespace

// Eight random bytes at two digits each give the 16 characters IsJobID asks for.
Result<std::string> NewJobID() {
  auto bytes = crypto::RandomBytes(crypto::SystemRandom, 8);
  if (!bytes) return Fail(bytes.error());
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

// Neither "/" nor "." passes, so an accepted id cannot lead out of the job directory. Upper case
// digits are refused as well.
bool IsJobID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent. If other errors did too, AppendJob would take a queue it
    // cannot read for an empty one and write over it.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errno("open", path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Errno("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Must not be called while holding the lock for the same path; AppendJob uses WriteLocked for the
// queue for that reason.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto lock = FileLock::Take(path);
  if (!lock) return Fail(lock.error());
  return WriteLocked(path, bytes, mode);
}

// This and the two functions below join the id unchecked, so a caller has to know that it passes
// IsJobID.
std::string JobFilePath(const std::string& data_dir, const std::string& id) {
  return path::Join(path::Join(data_dir, kJobDir), id + ".json");
}

std::string ResultFilePath(const std::string& data_dir, const std::string& id) {
  return path::Join(path::Join(data_dir, kJobDir), id + ".result.json");
}

std::string SecretsFilePath(const std::string& data_dir, const std::string& id) {
  return path::Join(path::Join(data_dir, kJobDir), id + ".secrets.json");
}

Status AppendJob(const std::string& data_dir, Job job) {
  if (!IsJobID(job.id)) return Failf("invalid job id {}", strings::Quoted(job.id));
  std::string queue_path = path::Join(data_dir, kQueueFile);
  // Taken before the read, so that two appends at once cannot both start from the same queue and
  // lose one of the jobs.
  auto lock = FileLock::Take(queue_path);
  if (!lock) return Fail(lock.error());
  JobQueue queue;
  // With no file yet, queue keeps its defaults and the append starts a new one. A file that does
  // not parse ends the append before anything is written.
  auto found = ReadJSON(queue_path, queue);
  if (!found) return Fail(found.error());

  JobSecrets secrets{std::move(job.repo.env), std::move(job.repo.ssh_private_key)};
  // A moved-from map or string may still hold something, so both are cleared before the job goes
  // into the queue.
  job.repo.env.clear();
  job.repo.ssh_private_key.clear();
  if (!secrets.env.empty() || !secrets.ssh_private_key.empty()) {
    if (auto st = EnsureJobDir(data_dir); !st) return st;
    // Written before the queue, so a reader that finds the job there finds its credentials too.
    // This takes the lock of another path, so it does not collide with the queue's.
    if (auto st = WriteFileAtomic(SecretsFilePath(data_dir, job.id), EncodeFile(secrets), 0600);
        !st) {
      return st;
    }
  }

  queue.generation++;
  queue.jobs.push_back(std::move(job));
  const TimePoint cutoff = std::chrono::system_clock::now() - kQueueKeep;
  std::vector<std::string> dropped;
  // The new job is already in the list and is held to the same age limit. A job exactly 168 hours
  // old is dropped.
  std::erase_if(queue.jobs, [&](const Job& j) {
    if (j.created_at > cutoff) return false;
    dropped.push_back(j.id);
    return true;
  });
  if (auto st = WriteLocked(queue_path, EncodeFile(queue), 0600); !st) return st;
  // A job dropped before it ran leaves no credentials behind either.
  for (const std::string& id : dropped) {
    // Done only after the queue is written: had that failed, the old queue would still name these
    // jobs. The ids come from the file on disk, hence the check.
    if (IsJobID(id)) ::unlink(SecretsFilePath(data_dir, id).c_str());
  }
  return Ok();
}

namespace {

// A file's record, or none when the file does not exist.
template <typename R>
Result<std::optional<R>> ReadOptional(const std::string& path) {
  R value;
  auto found = ReadJSON(path, value);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<R>();
  return std::optional<R>(std::move(value));
}

}  // namespace

Result<std::optional<JobQueue>> ReadJobs(const std::string& data_dir) {
  return ReadOptional<JobQueue>(path::Join(data_dir, kQueueFile));
}

Result<std::optional<StatusFile>> ReadStatus(const std::string& data_dir) {
  return ReadOptional<StatusFile>(path::Join(data_dir, kStatusFile));
}

Status WriteStatus(const std::string& data_dir, std::int64_t generation,
                   std::map<std::string, JobStatus>& statuses) {
  for (auto& [id, status] : statuses) {
    if (status.log.size() > kMaxLogLines) {
      status.log.erase(status.log.begin(),
                       status.log.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
    }
  }
  StatusFile file{generation, statuses, std::chrono::system_clock::now()};
  return WriteFileAtomic(path::Join(data_dir, kStatusFile), EncodeFile(file), 0600);
}

std::vector<Job> JobQueue::Pending(const std::map<std::string, JobStatus>& statuses) const {
  std::vector<Job> out;
  for (const Job& job : jobs) {
    auto it = statuses.find(job.id);
    // A job counts as pending until its phase is one of the two final ones, so a job that is
    // running is returned as well.
    if (it == statuses.end() || (it->second.phase != "succeeded" && it->second.phase != "failed")) {
      out.push_back(job);
    }
  }
  // Stable, so jobs created at the same time keep their order in the queue.
  std::stable_sort(out.begin(), out.end(),
                   [](const Job& a, const Job& b) { return a.created_at < b.created_at; });
  return out;
}

Result<std::string> WriteJobFile(const std::string& data_dir, const Job& job) {
  if (!IsJobID(job.id)) return Failf("invalid job id {}", strings::Quoted(job.id));
  if (auto st = EnsureJobDir(data_dir); !st) return Fail(st.error());
  // A copy, so that the caller's job does not gain the credentials.
  Job full = job;
  JobSecrets secrets;
  auto found = ReadJSON(SecretsFilePath(data_dir, job.id), secrets);
  if (!found) return Fail(found.error());
  if (*found) {
    // A variable set aside replaces one of the same name in the job; the job's other variables
    // stay.
    for (auto& [k, v] : secrets.env) full.repo.env[k] = v;
    if (!secrets.ssh_private_key.empty()) full.repo.ssh_private_key = secrets.ssh_private_key;
  }
  std::string path = JobFilePath(data_dir, job.id);
  if (auto st = WriteFileAtomic(path, EncodeFile(full), 0600); !st) return Fail(st.error());
  return path;
}

// An id of another form is ignored, and so is a failing unlink, since a job need not have all of
// these files.
void RemoveJobFiles(const std::string& data_dir, const std::string& id) {
  if (!IsJobID(id)) return;
  for (const std::string& p :
       {JobFilePath(data_dir, id), ResultFilePath(data_dir, id), SecretsFilePath(data_dir, id)}) {
    ::unlink(p.c_str());
    ::unlink((p + ".lock").c_str());
  }
}

}  // namespace keldra::appbackup
