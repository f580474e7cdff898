#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"
#include "lib/record/codec.h"
#include "lib/record/field.h"
#include "lib/record/json.h"

// The records that travel between the server side of application backup (planning, queuing,
// repository settings) and the job side (the appjob command in the helper container). Both
// sides, and the deployment controller, read and write them as JSON key for key, so each is
// declared once here as a field table.
namespace keldra::appbackup {

using TimePoint = std::chrono::system_clock::time_point;

struct JobStatus;

// Times in the job files: a time without a value is written as the zero time of the files'
// other writers ("0001-01-01T00:00:00Z"), never left out, and read back as no time.
struct FileTime : record::Base {
  static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  static bool Empty(TimePoint t) { return t == TimePoint{}; }
  static std::string Text(TimePoint t) {
    return t == TimePoint{} ? std::string(kZero) : FormatRFC3339(t);
  }
  static record::OrderedJson Json(TimePoint t) { return Text(t); }
  static void Append(std::string& out, TimePoint t) { record::AppendString(out, Text(t)); }
  template <typename J>
  static void Get(const J& j, TimePoint& out, std::string_view key) {
    auto text = j.template get<std::string>();
    out = text == kZero ? TimePoint{} : record::Codec<TimePoint>::Parse(text, key);
  }
};

// A list that is written as null while it holds nothing (the files' other writers do so), and
// read from null as an empty list.
template <typename Elem>
struct NullableList : record::List<Elem> {
  template <typename T>
  static record::OrderedJson Json(const std::vector<T>& v) {
    return v.empty() ? record::OrderedJson(nullptr) : record::List<Elem>::Json(v);
  }
  template <typename T>
  static void Append(std::string& out, const std::vector<T>& v) {
    if (v.empty()) {
      out += "null";
    } else {
      record::List<Elem>::Append(out, v);
    }
  }
  template <typename T>
  static void Missing(std::vector<T>& v, std::string_view) {
    v.clear();
  }
};

// An object from text keys to records of their own.
template <typename Elem>
struct MapOf : record::Base {
  template <typename T>
  static bool Empty(const std::map<std::string, T>& v) {
    return v.empty();
  }
  template <typename T>
  static record::OrderedJson Json(const std::map<std::string, T>& v) {
    record::OrderedJson out = record::OrderedJson::object();
    for (const auto& [k, e] : v) out[k] = Elem::Json(e);
    return out;
  }
  template <typename T>
  static void Append(std::string& out, const std::map<std::string, T>& v) {
    out += Json(v).dump();
  }
  template <typename J, typename T>
  static void Get(const J& j, std::map<std::string, T>& out, std::string_view key) {
    std::map<std::string, T> m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T e{};
      Elem::Get(it.value(), e, key);
      m.emplace(it.key(), std::move(e));
    }
    out = std::move(m);
  }
  template <typename T>
  static void Missing(std::map<std::string, T>& v, std::string_view) {
    v.clear();
  }
};

using StringMap = std::map<std::string, std::string>;

// One data location of an application.
struct BackupPath {
  std::string kind;          // the mount type Docker reported; "bind" when it reported none
  std::string name;          // the volume name
  std::string source;        // absolute, cleaned host path
  std::string restore_from;  // where a restore onto another node reads this path from
  std::vector<std::string> services;  // sorted, without duplicates
  std::int64_t size = 0;              // the largest size Docker reported for the mount
};

constexpr auto Fields(record::Of<BackupPath>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("kind", &BackupPath::kind),
                    F("name", &BackupPath::name, kOmitEmpty),
                    F("source", &BackupPath::source),
                    F("restore_from", &BackupPath::restore_from, kOmitEmpty),
                    F("services", &BackupPath::services, kOmitEmpty),
                    F("size", &BackupPath::size, kOmitEmpty)};
}

// One service of an update.
struct ServiceTarget {
  std::string service;
  std::string current_image;
  std::string current_digest;
  std::string target_image;
};

constexpr auto Fields(record::Of<ServiceTarget>) {
  using record::F;
  return std::tuple{F("service", &ServiceTarget::service),
                    F("current_image", &ServiceTarget::current_image),
                    F("current_digest", &ServiceTarget::current_digest, record::kOmitEmpty),
                    F("target_image", &ServiceTarget::target_image)};
}

// The non-secret settings of a backup repository.
struct RepoConfig {
  std::string backend;  // "local", "sftp" or "s3"
  std::string path;
  std::string host;
  int port = 0;
  std::string user;
  std::string remote_path;
  bool no_password = false;
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string region;
  std::string access_key_id;
  // The SSH server's host keys ("known_hosts" lines), taken when the repository is set up;
  // later connections accept exactly these.
  std::string ssh_known_hosts;
};

constexpr auto Fields(record::Of<RepoConfig>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("backend", &RepoConfig::backend),
                    F("path", &RepoConfig::path, kOmitEmpty),
                    F("host", &RepoConfig::host, kOmitEmpty),
                    F("port", &RepoConfig::port, kOmitEmpty),
                    F("user", &RepoConfig::user, kOmitEmpty),
                    F("remote_path", &RepoConfig::remote_path, kOmitEmpty),
                    F("no_password", &RepoConfig::no_password, kOmitEmpty),
                    F("endpoint", &RepoConfig::endpoint, kOmitEmpty),
                    F("bucket", &RepoConfig::bucket, kOmitEmpty),
                    F("prefix", &RepoConfig::prefix, kOmitEmpty),
                    F("region", &RepoConfig::region, kOmitEmpty),
                    F("access_key_id", &RepoConfig::access_key_id, kOmitEmpty),
                    F("ssh_known_hosts", &RepoConfig::ssh_known_hosts, kOmitEmpty)};
}

// What a job needs to reach its repository.
struct ResolvedRepo {
  std::string url;  // the restic repository string
  StringMap env;    // environment for restic
  std::string ssh_private_key;
  bool no_password = false;
  int ssh_port = 0;             // of an SFTP repository; 0: ssh's default
  std::string ssh_known_hosts;  // the pinned host keys of an SFTP repository
};

constexpr auto Fields(record::Of<ResolvedRepo>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("url", &ResolvedRepo::url),
                    F("env", &ResolvedRepo::env, kOmitEmpty),
                    F("ssh_private_key", &ResolvedRepo::ssh_private_key, kOmitEmpty),
                    F("no_password", &ResolvedRepo::no_password, kOmitEmpty),
                    F("ssh_port", &ResolvedRepo::ssh_port, kOmitEmpty),
                    F("ssh_known_hosts", &ResolvedRepo::ssh_known_hosts, kOmitEmpty)};
}

// One queued job; the same record is the content of the helper's job file.
struct Job {
  std::string id;    // 16 lowercase hexadecimal characters
  std::string kind;  // "backup", "update", "restore", "stop", "restore_to"
  std::string project;
  std::string project_dir;
  std::vector<std::string> compose_files;
  std::vector<BackupPath> paths;
  std::vector<ServiceTarget> targets;
  std::string snapshot_id;
  ResolvedRepo repo;
  TimePoint created_at{};
  std::string site;
  std::string host;
  std::vector<std::string> extra_mounts;
};

constexpr auto Fields(record::Of<Job>) {
  using record::F;
  using record::kOmitEmpty;
  using Strings = NullableList<record::Codec<std::string>>;
  using Paths = NullableList<record::Codec<BackupPath>>;
  return std::tuple{F("id", &Job::id),
                    F("kind", &Job::kind),
                    F("project", &Job::project),
                    F("project_dir", &Job::project_dir),
                    F<Strings>("compose_files", &Job::compose_files),
                    F<Paths>("paths", &Job::paths),
                    F("targets", &Job::targets, kOmitEmpty),
                    F("snapshot_id", &Job::snapshot_id, kOmitEmpty),
                    F("repo", &Job::repo),
                    F<FileTime>("created_at", &Job::created_at),
                    F("site", &Job::site, kOmitEmpty),
                    F("host", &Job::host, kOmitEmpty),
                    F("extra_mounts", &Job::extra_mounts, kOmitEmpty)};
}

// The content of app-jobs.json.
struct JobQueue {
  std::int64_t generation = 0;  // one more on every append
  std::vector<Job> jobs;        // appended during the last 168 hours, in order

  // The jobs that have no finished status, oldest first (a job left "running" by a stopped
  // controller is pending again).
  std::vector<Job> Pending(const std::map<std::string, JobStatus>& statuses) const;
};

constexpr auto Fields(record::Of<JobQueue>) {
  return std::tuple{record::F("generation", &JobQueue::generation),
                    record::F<NullableList<record::Codec<Job>>>("jobs", &JobQueue::jobs)};
}

// The latest status of one job, written by the controller.
struct JobStatus {
  std::string id;
  std::string phase;  // "running", "succeeded" or "failed"
  std::string step;
  std::string message;
  std::string error;
  std::string snapshot_id;
  TimePoint started_at{};
  TimePoint finished_at{};
  std::vector<std::string> log;  // the last output lines of the helper, at most kMaxLogLines
};

constexpr auto Fields(record::Of<JobStatus>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("id", &JobStatus::id),
                    F("phase", &JobStatus::phase),
                    F("step", &JobStatus::step, kOmitEmpty),
                    F("message", &JobStatus::message, kOmitEmpty),
                    F("error", &JobStatus::error, kOmitEmpty),
                    F("snapshot_id", &JobStatus::snapshot_id, kOmitEmpty),
                    F<FileTime>("started_at", &JobStatus::started_at),
                    F<FileTime>("finished_at", &JobStatus::finished_at),
                    F("log", &JobStatus::log, kOmitEmpty)};
}

// The content of app-jobs-status.json.
struct StatusFile {
  std::int64_t generation = 0;  // the queue generation the writer last read
  std::map<std::string, JobStatus> statuses;
  TimePoint updated_at{};
};

constexpr auto Fields(record::Of<StatusFile>) {
  return std::tuple{record::F("generation", &StatusFile::generation),
                    record::F<MapOf<record::Codec<JobStatus>>>("statuses", &StatusFile::statuses),
                    record::F<FileTime>("updated_at", &StatusFile::updated_at)};
}

// The result file the appjob command writes for the controller.
struct JobResult {
  std::string job_id;
  std::string snapshot_id;
  std::string error;
  TimePoint finished_at{};
};

constexpr auto Fields(record::Of<JobResult>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("job_id", &JobResult::job_id),
                    F("snapshot_id", &JobResult::snapshot_id, kOmitEmpty),
                    F("error", &JobResult::error, kOmitEmpty),
                    F<FileTime>("finished_at", &JobResult::finished_at)};
}

}  // namespace keldra::appbackup
