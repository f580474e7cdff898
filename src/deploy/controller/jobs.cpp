#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "appbackup/hostpaths.h"
#include "appbackup/jobfiles.h"
#include "deploy/compose/compose.h"
#include "deploy/compose/settings.h"
#include "deploy/controller/controller.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::deploy::controller {

namespace {

constexpr std::size_t kJobLogLines = 60;

// Job kinds the appjob command runs; each of them drives the application through docker
// compose, so each needs the Docker socket.
constexpr std::string_view kJobKinds[] = {"stop", "backup", "update", "restore", "restore_to"};

using appbackup::Under;

// A directory that a job may name as its application's own: absolute, and one that a helper of
// any job kind may mount (appbackup::MountRefusal).
bool FitRoot(std::string_view p) {
  return !p.empty() && path::IsAbs(p) && appbackup::MountRefusal(p).empty();
}

// Docker's named volumes live under its own directory, where nothing else may be mounted.
bool InVolume(std::string_view p) {
  constexpr std::string_view kVolumes = "/var/lib/docker/volumes";
  return Under(p, kVolumes) && p != kVolumes;
}

std::string CleanAbs(std::string_view raw) {
  std::string_view p = strings::Trim(raw);
  if (p.empty() || p == "/" || !path::IsAbs(p)) return "";
  return path::Clean(p);
}

}  // namespace

std::string localRepoDir(std::string_view url) {
  std::string_view u = strings::Trim(url);
  if (!path::IsAbs(u)) return "";
  return path::Clean(u);
}

std::vector<std::string> appJobMounts(const std::string& data_dir, const appbackup::Job& job) {
  std::vector<std::string> candidates{data_dir, job.project_dir, localRepoDir(job.repo.url)};
  for (const auto& f : job.compose_files) {
    std::string c = CleanAbs(f);
    if (!c.empty()) candidates.push_back(std::filesystem::path(c).parent_path().string());
  }
  for (const auto& p : job.paths) candidates.push_back(p.source);
  for (const auto& m : job.extra_mounts) candidates.push_back(m);
  std::set<std::string> set;
  for (const auto& c : candidates) {
    std::string p = CleanAbs(c);
    if (!p.empty()) set.insert(p);
  }
  std::vector<std::string> kept;
  for (const auto& p : set) {
    bool covered =
        std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return Under(p, k); });
    if (!covered) kept.push_back(p);
  }
  return kept;
}

// A job file comes from the server side, which an attacker who got that far controls: the
// helper gets the Docker socket and every mount read-write, so a job may only name the stack's
// directories, the backup location, its application's directories, and what the application's
// containers mount as Docker itself reports it.
Status Controller::checkJob(const appbackup::Job& job, const std::vector<std::string>& mounts) {
  if (std::find(std::begin(kJobKinds), std::end(kJobKinds), job.kind) == std::end(kJobKinds)) {
    return Failf("unknown job kind {}", strings::Quoted(job.kind));
  }
  if (strings::Trim(job.project).empty()) return Failf("the job names no application");
  std::vector<std::string> roots{path::Clean(s_.data_dir), path::Clean(s_.stack_dir)};
  auto add_root = [&](std::string_view raw, std::string_view what) -> Status {
    std::string p = CleanAbs(raw);
    if (p.empty()) return Ok();
    if (!FitRoot(p)) return Failf("the job's {} {} is not an application directory", what, p);
    roots.push_back(p);
    return Ok();
  };
  if (auto st = add_root(job.project_dir, "project directory"); !st) return st;
  for (const auto& f : job.compose_files) {
    std::string c = CleanAbs(f);
    if (c.empty()) continue;
    if (auto st = add_root(std::filesystem::path(c).parent_path().string(), "compose directory");
        !st) {
      return st;
    }
  }
  if (!strings::Trim(backupHostPath_).empty()) {
    if (auto st = add_root(backupHostPath_, "backup location"); !st) return st;
  }
  // What the application's containers mount, and named volumes, as Docker reports them. A
  // container may mount what no helper may (a log shipper mounts /var/log, a tool a home
  // directory): such a directory is kept with the reason, for the refusal to name.
  std::set<std::string> owned;
  std::map<std::string, std::string> unfit;
  auto own = [&](const std::string& p) {
    if (InVolume(p) || FitRoot(p)) {
      owned.insert(p);
    } else {
      unfit.emplace(p, appbackup::MountRefusal(p));
    }
  };
  auto ps = run_->docker({"ps", "-a", "-q", "--no-trunc", "--filter",
                          "label=com.docker.compose.project=" + job.project});
  if (ps.err) {
    std::vector<std::string> inspect{"inspect", "--format",
                                     "{{range .Mounts}}{{.Source}}\n{{end}}"};
    for (const auto& id : tailNonEmpty(ps.output, 1000)) inspect.push_back(id);
    if (inspect.size() > 3) {
      if (auto r = run_->docker(inspect); r.err) {
        for (const auto& src : tailNonEmpty(r.output, 100000)) {
          if (std::string p = CleanAbs(src); !p.empty()) own(p);
        }
      }
    }
  }
  for (const auto& p : job.paths) {
    if (p.kind != "volume" || p.name.empty() || p.name.starts_with("-")) continue;
    auto r = run_->docker({"volume", "inspect", "--format", "{{.Mountpoint}}", p.name});
    const std::string source = CleanAbs(p.source);
    if (r.err && CleanAbs(r.output) == source && !source.empty()) own(source);
  }
  if (job.kind == "restore_to") {
    // The application does not run on this node yet: its directories are known only from the
    // snapshot's manifest, which whoever writes into the repository wrote. They may only lie in
    // the application's own project directory; its named volumes are made under Docker's root.
    // The same check the server made before it wrote the job, made again on what the job file
    // says now.
    if (auto problems =
            appbackup::RestoreDestinationProblems(job.project_dir, job.compose_files, job.paths);
        !problems.empty()) {
      return Failf("{}", strings::Join(problems, "; "));
    }
    for (const auto& p : job.paths) {
      if (std::string s = CleanAbs(p.source); !s.empty() && p.kind != "volume") owned.insert(s);
    }
    if (!job.extra_mounts.empty()) {
      auto info = run_->docker({"info", "--format", "{{.DockerRootDir}}"});
      if (std::string root = CleanAbs(info.output); info.err && !root.empty()) {
        owned.insert(path::Join(root, "volumes"));
      }
    }
  }
  for (const auto& m : mounts) {
    auto under = [&](const std::string& root) { return Under(m, root); };
    bool ok = std::any_of(owned.begin(), owned.end(), under) ||
              std::any_of(roots.begin(), roots.end(), under);
    if (ok) continue;
    for (const auto& [p, why] : unfit) {
      if (Under(m, p)) return Failf("the job names {}, which no job may mount: {}", m, why);
    }
    return Failf("the job names {}, outside the directories a job may mount", m);
  }
  return Ok();
}

void Controller::appJobs() {
  auto queue = appbackup::ReadJobs(s_.data_dir);
  if (!queue) {
    log_.Error("controller: read app-jobs", {{"error", queue.error()}});
    return;
  }
  if (!*queue || (*queue)->jobs.empty()) return;
  auto status = appbackup::ReadStatus(s_.data_dir);
  if (!status) {
    log_.Error("controller: read app-jobs-status", {{"error", status.error()}});
    return;
  }
  appbackup::StatusFile file = *status ? std::move(**status) : appbackup::StatusFile{};
  auto pending = (*queue)->Pending(file.statuses);
  if (pending.empty()) return;
  runAppJob((*queue)->generation, file, pending.front());
}

void Controller::runAppJob(long long generation, appbackup::StatusFile& file,
                           const appbackup::Job& job) {
  const TimePoint t0 = now();
  putJobStatus(file, generation,
               {.id = job.id,
                .phase = "running",
                .step = "starting",
                .message = "launching helper for " + job.project,
                .started_at = t0});
  JobRun run = execAppJob(job);
  appbackup::JobStatus final{.id = job.id,
                             .started_at = t0,
                             .finished_at = now(),
                             .log = tailNonEmpty(run.output, kJobLogLines)};
  if (!run.err) {
    final.phase = "failed";
    final.error =
        run.result && !run.result->error.empty() ? run.result->error : run.err.error().Message();
    // A helper that failed after its safety snapshot exits non-zero: the id is what restores.
    if (run.result) final.snapshot_id = run.result->snapshot_id;
  } else if (run.result && !run.result->error.empty()) {
    final.phase = "failed";
    final.error = run.result->error;
    final.snapshot_id = run.result->snapshot_id;
  } else {
    final.phase = "succeeded";
    final.step = "done";
    final.message = fmt::format("{} of {} completed", job.kind, job.project);
    if (run.result) final.snapshot_id = run.result->snapshot_id;
  }
  if (final.phase == "failed") {
    log_.Error(
        "controller: app job failed",
        {{"id", job.id}, {"kind", job.kind}, {"project", job.project}, {"error", final.error}});
  } else {
    log_.Info("controller: app job done", {{"id", job.id},
                                           {"kind", job.kind},
                                           {"project", job.project},
                                           {"snapshot", final.snapshot_id}});
  }
  putJobStatus(file, generation, std::move(final));
}

void Controller::putJobStatus(appbackup::StatusFile& file, long long generation,
                              appbackup::JobStatus status) {
  if (auto it = file.statuses.find(status.id); it != file.statuses.end()) {
    if (status.snapshot_id.empty()) status.snapshot_id = it->second.snapshot_id;
    if (status.started_at == TimePoint{}) status.started_at = it->second.started_at;
  }
  file.statuses[status.id] = std::move(status);
  file.generation = generation;
  if (auto st = appbackup::WriteStatus(s_.data_dir, generation, file.statuses); !st) {
    log_.Error("controller: write app-jobs-status", {{"error", st.error()}});
  }
}

Controller::JobRun Controller::execAppJob(const appbackup::Job& job) {
  // The id names the helper container and the job's files: nothing else may.
  if (!appbackup::IsJobID(job.id)) return {std::nullopt, "", Failf("invalid job id")};
  const std::vector<std::string> mounts = appJobMounts(s_.data_dir, job);
  if (auto st = checkJob(job, mounts); !st) return {std::nullopt, "", st};
  auto job_file = appbackup::WriteJobFile(s_.data_dir, job);
  if (!job_file) return {std::nullopt, "", Fail(job_file.error())};
  const std::string result_file = appbackup::ResultFilePath(s_.data_dir, job.id);
  struct Cleanup {
    const std::string& dir;
    const std::string& id;
    ~Cleanup() { appbackup::RemoveJobFiles(dir, id); }
  } cleanup{s_.data_dir, job.id};
  const std::string name = "keldra-appjob-" + job.id;
  (void)run_->docker({"rm", "-f", name});
  const std::string image = appJobImage();
  if (image.empty()) {
    return {std::nullopt, "", Failf("no image for the app-job helper: set {}", kImageVariable)};
  }
  std::vector<std::string> args{"run", "--rm", "--name",
                                name,  "-v",   s_.docker_socket + ":/var/run/docker.sock"};
  for (const auto& m : mounts) {
    args.push_back("-v");
    args.push_back(m + ":" + m);
  }
  args.insert(args.end(), {image, "appjob", *job_file, result_file});
  // The helper ends its own work after 12 hours; one that never comes back (a daemon that lost
  // it, a stuck attach) would hold every later job, so it is removed a while after that.
  CommandResult r = run_->dockerFor(opts_.job_limit, args);
  if (!r.err && r.err.error().Message().starts_with("signal: killed")) {
    (void)run_->docker({"rm", "-f", name});
    return {std::nullopt, r.output,
            Failf("the helper container did not finish within {}", DurationText(opts_.job_limit))};
  }
  appbackup::JobResult result;
  auto read = appbackup::ReadJSON(result_file, result);
  if (read && *read) return {result, r.output, r.err};
  if (!r.err) {
    return {std::nullopt, r.output, Failf("helper container failed: {}", tailLines(r.output, 3))};
  }
  return {std::nullopt, r.output, Failf("helper produced no result file")};
}

std::string Controller::appJobImage() {
  if (!jobImage_.empty()) return jobImage_;
  if (std::string self = selfImage(); !self.empty()) {
    jobImage_ = self;
    return self;
  }
  if (!strings::Trim(s_.image).empty()) return std::string(strings::Trim(s_.image));
  return opts_.default_image.empty() ? std::string(DefaultImage()) : opts_.default_image;
}

std::string Controller::selfImage() {
  const std::string host(strings::Trim(opts_.hostname));
  if (host.empty()) return "";
  auto r = run_->docker({"inspect", "--format", "{{.Config.Image}}", host});
  if (!r.err) return "";
  std::string image(strings::Trim(r.output));
  if (image.empty() || image.find_first_of(" \t\n") != std::string::npos) return "";
  return image;
}

}  // namespace keldra::deploy::controller
