/*
 * Carries one queued job from its descriptor to an exit code. RunJobCLIWith reads the job, obtains
 * restic, builds an Executor and turns the Outcome of Run into the result file and the return
 * value. Run picks a path by job kind: backup and update check the repository, stop the
 * application, take a snapshot and start the application again, while the two restores make their
 * refusals before they change anything on the host. CheckRestoreSnapshot relies on the manifest
 * that TakeSnapshot attached as a tag, so those two must agree on how locations are named. Job,
 * runners and staging directory are shared through the members, and each step returns a Status
 * that its caller must test before going on.
 */
#include "appbackup/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <set>

#include "appbackup/compose.h"
#include "appbackup/jobfiles.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/log/logger.h"

namespace keldra::appbackup {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. A lookup that
// fails for another reason than absence also reads as false.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Works on the text alone: "/srv/app/compose.yml" gives "/srv/app", and a bare file name gives
// empty text.
std::string DirOf(const std::string& p) { return fs::path(p).parent_path().string(); }

// Matched as whole cleaned paths: "/var" is refused here, "/var/lib" is not in the set. The
// component count in CheckWipable would refuse these entries too, but with a less exact message.
const std::set<std::string>& SystemDirs() {
  static const std::set<std::string> dirs = {
      "/",      "/bin",    "/boot",  "/dev", "/etc", "/home", "/lib",  "/lib32",
      "/lib64", "/libx32", "/media", "/mnt", "/opt", "/proc", "/root", "/run",
      "/sbin",  "/srv",    "/sys",   "/tmp", "/usr", "/var"};
  return dirs;
}

}  // namespace

// Judges the text of the path without looking at the disk, so the path need not exist. Restore
// runs it over all data paths before stopping anything, and WipeContents repeats it for its own
// path.
Status CheckWipable(std::string_view p) {
  if (p.empty()) return Failf("empty path");
  if (!path::IsAbs(p)) return Failf("{} is not absolute", strings::Quoted(p));
  std::string clean = path::Clean(p);
  // One trailing slash is tolerated: "/srv/app/data/" cleans to "/srv/app/data" and matches once
  // the slash is added back. "/srv//app" cleans to "/srv/app" and matches neither form.
  if (clean != p && std::string(p) != clean + "/") {
    return Failf("{} is not a clean path (resolved to {})", strings::Quoted(p),
                 strings::Quoted(clean));
  }
  if (SystemDirs().contains(clean))
    return Failf("{} is a system directory", strings::Quoted(clean));
  // The outer slashes go first so that Split yields real components: "/data" becomes "data", one
  // component, and is refused; "/srv/app" becomes "srv/app", two components, and passes.
  std::string_view inner = clean;
  while (inner.starts_with('/')) inner.remove_prefix(1);
  while (inner.ends_with('/')) inner.remove_suffix(1);
  if (strings::Split(inner, "/").size() < 2) {
    return Failf("{} is a top-level directory; refusing to wipe a whole mount",
                 strings::Quoted(clean));
  }
  // A ".." component has already failed the clean test; what is still caught here is a name that
  // contains the dots, such as "/srv/app..old".
  if (clean.find("..") != std::string::npos) return Failf("{} contains ..", strings::Quoted(clean));
  return Ok();
}

// Stops at the first entry it cannot remove, with the earlier ones already gone. The directory
// itself stays, and with it its owner, its mode and a mount that may lie on it.
Status WipeContents(const std::string& p) {
  if (auto st = CheckWipable(p); !st) return st;
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec == std::errc::no_such_file_or_directory) return Ok();
  if (ec) return Failf("{}: {}", p, ec.message());
  // The names are collected before the first removal, because whether a directory iterator still
  // sees entries removed during the walk is unspecified.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Failf("{}: {}", p, ec.message());
    entries.push_back(it->path());
  }
  for (const fs::path& e : entries) {
    fs::remove_all(e, ec);  // removes links themselves, never what they point to
    if (ec) return Failf("remove {}: {}", e.string(), ec.message());
  }
  return Ok();
}

// Must err on the side of "holds data", since RestoreTo takes true as leave to write there. A link
// to a directory is not followed and so gives false, as does a lookup that fails with anything but
// ENOENT.
bool EmptyOrMissing(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  // An iterator that failed to open also equals the end iterator, so the error has to be tested
  // too or an unreadable directory would pass as empty.
  return !ec && it == fs::directory_iterator();
}

// Restic's JSON output has one object per line, with progress objects ahead of the summary that
// carries the id. The first non-empty string id wins.
std::string ParseSnapshotID(std::string_view output) {
  for (std::string_view line : strings::Split(output, "\n")) {
    line = strings::Trim(line);
    if (!line.starts_with('{')) continue;
    // A line that does not parse is skipped, so a damaged one cannot hide the id on a later line.
    try {
      auto j = nlohmann::json::parse(line);
      if (!j.is_object()) continue;
      auto it = j.find("snapshot_id");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    } catch (const std::exception&) {
    }
  }
  return "";
}

// The docker runner is kept by reference and must outlive the executor; the other arguments are
// moved into members.
Executor::Executor(Job job, Runner restic, CommandRunner& docker, std::string hostname,
                   Progress progress)
    : job_(std::move(job)),
      restic_(std::move(restic)),
      docker_(docker),
      hostname_(std::move(hostname)),
      progress_(std::move(progress)) {}

void Executor::Report(std::string_view step, std::string_view message) const {
  // Progress is optional, and calling an empty std::function would throw.
  if (progress_) progress_(step, message);
}

// Options of compose itself have to stand before the subcommand, so `args` goes last: "compose -p
// photos -f /srv/app/compose.yml --project-directory /srv/app up -d". Failure comes back in the
// output's err, which the caller must test.
CommandOutput Executor::Compose(const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"compose", "-p", job_.project};
  for (const auto& f : job_.compose_files) {
    argv.push_back("-f");
    argv.push_back(f);
  }
  // Without this option compose takes the first compose file's directory as the base for relative
  // paths.
  if (!job_.project_dir.empty()) {
    argv.push_back("--project-directory");
    argv.push_back(job_.project_dir);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return docker_.Run(ctx, Command{"docker", argv, {}, job_.project_dir, kComposeLimit});
}

// A stop job makes no snapshot and does not contact the repository, so its id is empty. An unknown
// kind fails before any command runs.
Executor::Outcome Executor::Run(const Context& ctx) {
  if (job_.kind == "stop") return {"", StopApp(ctx)};
  if (job_.kind == "backup") return Backup(ctx);
  if (job_.kind == "update") return Update(ctx);
  if (job_.kind == "restore") return Restore(ctx);
  if (job_.kind == "restore_to") return RestoreTo(ctx);
  return {"", Failf("unknown job kind {}", strings::Quoted(job_.kind))};
}

// Uses "stop" and not "down": the containers remain, and a later "up -d" can start them again.
Status Executor::StopApp(const Context& ctx) {
  Report("stop", "stopping " + job_.project);
  CommandOutput r = Compose(ctx, {"stop"});
  if (!r.err) return Fail(OutputError("compose stop", r, 3));
  return Ok();
}

// Lists what a snapshot will hold: each compose file followed by the .env beside it, then the data
// paths. What does not exist is left out silently, so the result can be empty, which TakeSnapshot
// refuses.
std::vector<std::string> Executor::Locations() const {
  std::vector<std::string> out;
  // Two compose files in one directory lead to the same .env; the set lets it in once while the
  // vector keeps the order.
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty() || seen.contains(p) || !Exists(p)) return;
    seen.insert(p);
    out.push_back(p);
  };
  for (const auto& f : job_.compose_files) {
    add(f);
    add(path::Join(DirOf(f), ".env"));
  }
  for (const auto& p : job_.paths) add(p.source);
  return out;
}

// Reads the images from the compose files as they are now. A service named in several files takes
// the image of the last one, in line with the way compose merges its -f files.
StringMap Executor::CurrentImages() const {
  StringMap images;
  for (const auto& f : job_.compose_files) {
    auto text = ReadFileIfExists(f);
    // Two layers are tested: the read may have failed, or it may have succeeded and found no file.
    // Either way the file adds no images.
    if (!text || !*text) continue;
    for (auto& [service, image] : ComposeImages(**text)) images[service] = image;
  }
  return images;
}

// Call it while the application is stopped and before RewriteTargets, because the image tags are
// meant to describe the files being saved. On success the id is not empty.
Result<std::string> Executor::TakeSnapshot(const Context& ctx, const std::string& kind) {
  StringMap images = CurrentImages();
  std::vector<SnapshotMove> moves;
  if (kind == "update") {
    for (const auto& t : job_.targets) {
      auto it = images.find(t.service);
      // The image written in the compose file is preferred as the old side of a move; the job's
      // own current_image is used when no file names the service.
      moves.push_back(
          {t.service, it != images.end() ? it->second : t.current_image, t.target_image});
    }
  }
  std::vector<std::string> locations = Locations();
  if (locations.empty()) {
    return Failf("nothing to back up: no compose files and no data locations resolved");
  }
  std::string host = job_.host.empty() ? hostname_ : job_.host;
  std::vector<std::string> args{"backup", "--json"};
  // Restic takes as parent the latest snapshot of the same host and paths, and the helper's
  // own host name is new with every helper container: without the node's name it would find
  // none and read every file again.
  if (!host.empty()) {
    args.push_back("--host");
    args.push_back(host);
  }
  for (const auto& t : BuildTags(job_.project, kind, host, images, moves)) {
    args.push_back("--tag");
    args.push_back(t);
  }
  if (!job_.site.empty()) {
    args.push_back("--tag");
    args.push_back("site=" + job_.site);
  }
  // CheckRestoreSnapshot later compares project, compose files and paths in this record with the
  // restoring job, so a location missing here could not be restored.
  Manifest manifest{.project = job_.project,
                    .site = job_.site,
                    .host = host,
                    .project_dir = job_.project_dir,
                    .compose_files = job_.compose_files,
                    .paths = job_.paths,
                    .images = images};
  // Sizes are left out of the record: a path queued with size 123 is stored with 0.
  for (auto& p : manifest.paths) p.size = 0;
  // With an empty tag the snapshot is still taken, but it then carries no manifest and
  // CheckRestoreSnapshot would turn it down.
  if (std::string tag = ManifestTag(manifest); !tag.empty()) {
    args.push_back("--tag");
    args.push_back(tag);
  }
  // Locations are absolute paths; "--" keeps one that begins with "-" from being an option.
  args.push_back("--");
  args.insert(args.end(), locations.begin(), locations.end());
  Report("backup", fmt::format("snapshotting {} locations", locations.size()));
  CommandOutput r = restic_.Run(ctx, args);
  if (!r.err) return Fail(OutputError("restic backup", r, 5));
  std::string id = ParseSnapshotID(r.output);
  // A run that succeeds without giving an id is treated as a failure, since nothing could refer to
  // that snapshot afterwards.
  if (id.empty())
    return Failf("restic backup produced no snapshot id: {}", FirstLines(r.output, 3));
  return id;
}

// The repository is checked first, so a wrong password or a held lock fails the job while the
// application is still running.
Executor::Outcome Executor::Backup(const Context& ctx) {
  if (auto st = restic_.EnsureRepo(ctx); !st) return {"", st};
  if (auto st = StopApp(ctx); !st) return {"", st};
  // The result is held back instead of returned on failure: the application is down by now and
  // must be started whatever the snapshot gave.
  auto snap = TakeSnapshot(ctx, "backup");
  Report("start", "starting " + job_.project);
  CommandOutput up = Compose(ctx, {"up", "-d"});
  // Four endings follow. Start fine: the snapshot's id or its error. Start failed: both messages
  // joined if the snapshot failed too, otherwise the id together with the start error.
  if (up.err) {
    if (!snap) return {"", Fail(snap.error())};
    return {*snap, Ok()};
  }
  if (!snap) {
    return {"", Failf("{} (and compose up also failed: {})", snap.error().Message(),
                      FirstLines(up.output, 2))};
  }
  return {*snap, Fail(OutputError("compose up", up, 3))};
}

// Adds to `rewritten` as it goes, so after a failure the caller still knows which files have to be
// put back.
Status Executor::RewriteTargets(std::vector<std::string>& rewritten) {
  ImageMap wanted;
  // When a service is targeted twice, the last target wins.
  for (const auto& t : job_.targets) wanted[t.service] = t.target_image;
  std::set<std::string> done;
  for (const auto& f : job_.compose_files) {
    auto text = ReadFileIfExists(f);
    if (!text || !*text) continue;
    // Holds just the targets this file names. With targets web and ghost, and a file that has web
    // and db, it becomes {web}; web counts as done and ghost is reported after the last file.
    ImageMap here;
    for (const auto& [service, image] : ComposeImages(**text)) {
      if (auto it = wanted.find(service); it != wanted.end()) here[service] = it->second;
    }
    if (here.empty()) continue;
    auto missing = RewriteComposeFile(f, here);
    if (!missing) return Fail(missing.error());
    rewritten.push_back(f);
    for (const auto& [service, image] : here) done.insert(service);
  }
  std::vector<std::string> not_found;
  for (const auto& [service, image] : wanted) {
    if (!done.contains(service)) not_found.push_back(service);
  }
  if (!not_found.empty()) {
    return Failf("services not found in any compose file: {}", strings::Join(not_found, ", "));
  }
  return Ok();
}

// The order carries the guarantees: refusals and the repository check come before the stop, the
// snapshot before the rewrite, and the pull before the start.
Executor::Outcome Executor::Update(const Context& ctx) {
  if (job_.targets.empty()) return {"", Failf("update job carries no service targets")};
  // A target image goes into a compose file line: refuse one that would write more than the
  // value before the application is touched.
  for (const auto& t : job_.targets) {
    if (auto st = CheckImageRef(t.target_image); !st) {
      return {"", Fail(Wrap(fmt::format("target of {}", t.service), st.error()))};
    }
  }
  if (auto st = restic_.EnsureRepo(ctx); !st) return {"", st};
  if (auto st = StopApp(ctx); !st) return {"", st};
  auto snap = TakeSnapshot(ctx, "update");
  if (!snap) {
    Report("start", "backup failed — restarting unchanged");
    // The result of this start is dropped; the job reports the snapshot error that led here.
    Compose(ctx, {"up", "-d"});
    return {"", Fail(snap.error())};
  }
  Report("rewrite", "rewriting image references");
  // The lambda below captures this by reference, so it sees the files RewriteTargets adds later.
  // It counts on a rewritten file having its previous text beside it under ".bak".
  std::vector<std::string> rewritten;
  // "Unchanged" means the files too: the rewritten ones get their previous text back, and the
  // application starts again on the images it ran.
  auto restart_unchanged = [&](std::string_view why) {
    for (const auto& f : rewritten) {
      std::error_code ec;
      // The rewritten file exists, so the copy would fail without overwrite_existing. Copying
      // leaves the ".bak" in place.
      fs::copy_file(f + ".bak", f, fs::copy_options::overwrite_existing, ec);
    }
    Report("start", std::string(why) + " — restarting unchanged");
    Compose(ctx, {"up", "-d"});
  };
  if (auto st = RewriteTargets(rewritten); !st) {
    restart_unchanged("rewrite failed");
    return {*snap, st};
  }
  Report("pull", "pulling images");
  // Pulling separately finds an unavailable image while the files can still be put back and the
  // old containers started.
  if (CommandOutput r = Compose(ctx, {"pull"}); !r.err) {
    restart_unchanged("pull failed");
    return {*snap, Fail(OutputError("compose pull", r, 5))};
  }
  Report("start", "starting " + job_.project);
  // A failed start is not undone: the files keep the new images, and the outcome carries the id of
  // the snapshot made before the change.
  if (CommandOutput r = Compose(ctx, {"up", "-d"}); !r.err) {
    return {*snap, Fail(OutputError("compose up", r, 5))};
  }
  return {*snap, Ok()};
}

// A restore writes back every path the snapshot holds, as root, on the host: it must be a
// snapshot of this project, and hold only this job's own locations.
Status Executor::CheckRestoreSnapshot(const Context& ctx) {
  auto snap = restic_.FindSnapshot(ctx, job_.snapshot_id);
  if (!snap) return Fail(snap.error());
  // The project is checked twice, here on the snapshot and below on its manifest, and both must
  // equal the job's.
  if (snap->project != job_.project) {
    return Failf("snapshot {} belongs to project {}, not {}", job_.snapshot_id,
                 strings::Quoted(snap->project), strings::Quoted(job_.project));
  }
  if (!snap->manifest || snap->manifest->project != job_.project) {
    return Failf("snapshot {} carries no manifest of project {}", job_.snapshot_id,
                 strings::Quoted(job_.project));
  }
  // Each path in the snapshot has to be in both sets: `named` by the manifest and `own` by this
  // job. If the job lists "/srv/other" where the snapshot holds "/srv/app/data", the latter is not
  // in `own` and the restore is refused.
  std::set<std::string> named;
  for (const auto& f : snap->manifest->compose_files) {
    named.insert(f);
    // Added whether or not a .env was saved; the sets say what is permitted, not what must be
    // there.
    named.insert(path::Join(DirOf(f), ".env"));
  }
  for (const auto& p : snap->manifest->paths) named.insert(p.source);
  std::set<std::string> own;
  for (const auto& f : job_.compose_files) {
    own.insert(f);
    own.insert(path::Join(DirOf(f), ".env"));
  }
  for (const auto& p : job_.paths) {
    // A volume restored onto another node is read from where it lay on its old node.
    own.insert(job_.kind == "restore_to" && !p.restore_from.empty() ? p.restore_from : p.source);
  }
  for (const auto& p : snap->paths) {
    if (!named.contains(p) || !own.contains(p)) {
      return Failf("snapshot {} holds {}, which is not a location of project {}", job_.snapshot_id,
                   p, strings::Quoted(job_.project));
    }
  }
  // The reverse test matters where data is erased first: a job path the manifest does not name
  // would be wiped with nothing to replace it. A restore_to job wipes nothing.
  if (job_.kind == "restore") {
    for (const auto& p : job_.paths) {
      if (!named.contains(p.source)) {
        return Failf("{} is not among the paths of snapshot {}", p.source, job_.snapshot_id);
      }
    }
  }
  return Ok();
}

// Replaces the data in place. The outcome's id stays empty because a restore makes no snapshot.
Executor::Outcome Executor::Restore(const Context& ctx) {
  if (job_.snapshot_id.empty()) return {"", Failf("restore job carries no snapshot id")};
  if (auto st = CheckSnapshotID(job_.snapshot_id); !st) return {"", st};
  // All paths are judged before the first is wiped, so a bad second path cannot leave the first
  // one already emptied.
  for (const auto& p : job_.paths) {
    if (auto st = CheckWipable(p.source); !st) {
      return {"", Fail(Wrap("refusing to restore", st.error()))};
    }
  }
  if (auto st = CheckRestoreSnapshot(ctx); !st) {
    return {"", Fail(Wrap("refusing to restore", st.error()))};
  }
  Report("down", "stopping and removing " + job_.project);
  // The containers are removed so that none uses the data while it is erased. Without -v, "down"
  // keeps named volumes.
  if (CommandOutput r = Compose(ctx, {"down"}); !r.err) {
    return {"", Fail(OutputError("compose down", r, 3))};
  }
  Report("wipe", fmt::format("erasing current data ({} locations)", job_.paths.size()));
  for (const auto& p : job_.paths) {
    if (auto st = WipeContents(p.source); !st) {
      return {"", Fail(Wrap(fmt::format("wipe {}", p.source), st.error()))};
    }
  }
  Report("restore", "restoring snapshot " + job_.snapshot_id.substr(0, 8));
  // The snapshot holds absolute paths, so the target "/" puts them back where they were, compose
  // files included. On failure the job returns before "up" and does not start the application on
  // partly restored data.
  if (CommandOutput r = restic_.Run(ctx, {"restore", "--target", "/", "--", job_.snapshot_id});
      !r.err) {
    return {"", Fail(OutputError("restic restore", r, 5))};
  }
  Report("start", "starting " + job_.project);
  if (CommandOutput r = Compose(ctx, {"up", "-d"}); !r.err) {
    return {"", Fail(OutputError("compose up", r, 5))};
  }
  return {"", Ok()};
}

// For docker commands outside compose: no project options, no working directory and the shorter
// time limit.
CommandOutput Executor::Docker(const Context& ctx, const std::vector<std::string>& args) {
  return docker_.Run(ctx, Command{"docker", args, {}, "", kDockerLimit});
}

// Puts the staged copy of `from` onto `onto`: a directory's contents into that directory, a
// file onto that file; what the snapshot does not hold is left alone.
Status Executor::Place(const Context& ctx, const std::string& from, const std::string& onto) {
  // `from` must be absolute, because the two texts are simply joined: "/kd-restore" and
  // "/srv/app/data/" give "/kd-restore/srv/app/data".
  std::string staged = staging_ + path::Clean(from);
  struct stat st {};
  // No staged copy is not an error: RestoreTo asks for a .env beside each compose file, and there
  // may have been none.
  if (::lstat(staged.c_str(), &st) != 0) return Ok();
  std::error_code ec;
  std::vector<std::string> args{"-a"};
  if (S_ISDIR(st.st_mode)) {
    fs::create_directories(onto, ec);
    if (ec) return Failf("mkdir {}: {}", onto, ec.message());
    ::chmod(onto.c_str(), 0755);
    // The "/." makes cp copy the contents, hidden files included. Without it an existing
    // "/srv/app/data" would receive a nested "data" directory.
    args.insert(args.end(), {"--", staged + "/.", onto + "/"});
  } else {
    fs::create_directories(DirOf(onto), ec);
    if (ec) return Failf("mkdir {}: {}", DirOf(onto), ec.message());
    args.insert(args.end(), {"--", staged, onto});
  }
  // Copying goes through a runner of its own, so the files really move even when docker_ merely
  // records commands.
  SystemCommandRunner files;
  CommandOutput r = files.Run(ctx, Command{"cp", args, {}, "", {}});
  if (!r.err) return Fail(OutputError("cp", r, 2));
  return Ok();
}

// Unlike Restore it erases no application data and requires the bind paths to be empty. Volumes
// come before unpacking, as their mount points are where the staged data will go.
Executor::Outcome Executor::RestoreTo(const Context& ctx) {
  if (job_.snapshot_id.empty()) return {"", Failf("restore job carries no snapshot id")};
  if (auto st = CheckSnapshotID(job_.snapshot_id); !st) return {"", st};
  for (const auto& p : job_.paths) {
    // A volume may come without a source path; its place on this node is known once docker has
    // created it.
    if (p.kind == "volume") continue;
    if (auto st = CheckWipable(p.source); !st) {
      return {"", Fail(Wrap("refusing to restore", st.error()))};
    }
    if (!EmptyOrMissing(p.source)) {
      return {"", Failf("refusing to restore: {} already holds data on this node", p.source)};
    }
  }
  // The compose files are written where the manifest says: only to absolute, clean paths.
  for (const auto& f : job_.compose_files) {
    if (!path::IsAbs(f) || path::Clean(f) != f) {
      return {"", Failf("refusing to restore: compose file path {} is not absolute and clean",
                        strings::Quoted(f))};
    }
  }
  // -a includes stopped containers and -q prints bare ids, so empty output means the project has
  // none here.
  CommandOutput ps =
      Docker(ctx, {"ps", "-aq", "--filter", "label=com.docker.compose.project=" + job_.project});
  if (!ps.err) return {"", Fail(OutputError("docker ps", ps, 2))};
  if (!strings::Trim(ps.output).empty()) {
    return {"", Failf("refusing to restore: {} already has containers on this node", job_.project)};
  }
  if (auto st = CheckRestoreSnapshot(ctx); !st) {
    return {"", Fail(Wrap("refusing to restore", st.error()))};
  }
  std::map<std::string, std::string> mounts;
  for (const auto& p : job_.paths) {
    if (p.kind != "volume" || p.name.empty()) continue;
    Report("volume", "creating volume " + p.name);
    std::vector<std::string> create{"volume", "create"};
    // Compose names its volumes project_key and knows them by these labels. For project photos,
    // "photos_db" gets the key "db"; a name that is just the prefix, or lacks it, gets no labels.
    std::string prefix = job_.project + "_";
    if (p.name.size() > prefix.size() && p.name.starts_with(prefix)) {
      create.insert(create.end(),
                    {"--label", "com.docker.compose.project=" + job_.project, "--label",
                     "com.docker.compose.volume=" + p.name.substr(prefix.size())});
    }
    create.insert(create.end(), {"--", p.name});
    if (CommandOutput r = Docker(ctx, create); !r.err) {
      return {"", Fail(OutputError(fmt::format("docker volume create {}", p.name), r, 2))};
    }
    CommandOutput r = Docker(ctx, {"volume", "inspect", "-f", "{{.Mountpoint}}", "--", p.name});
    std::string mount(strings::Trim(r.output));
    // An empty mount point is refused even when inspect succeeded, since Place would have no
    // directory to copy into.
    if (!r.err || mount.empty()) {
      return {"", Failf("docker volume inspect {}: {}: {}", p.name, FirstLines(r.output, 2),
                        r.err ? std::string("no mount point") : r.err.error().Message())};
    }
    mounts[p.name] = mount;
  }
  Report("restore", "unpacking snapshot " + job_.snapshot_id.substr(0, 8));
  std::error_code ec;
  // Leftovers in the staging directory would otherwise be placed as though they came from this
  // snapshot.
  fs::remove_all(staging_, ec);
  // Declared before restic runs, so the unpacked copy is removed on each return from here on,
  // failures included.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{staging_};
  if (CommandOutput r = restic_.Run(ctx, {"restore", "--target", staging_, "--", job_.snapshot_id});
      !r.err) {
    return {"", Fail(OutputError("restic restore", r, 5))};
  }
  Report("place", "placing compose files and data");
  for (const auto& f : job_.compose_files) {
    for (const std::string& p : {f, path::Join(DirOf(f), ".env")}) {
      if (auto st = Place(ctx, p, p); !st) {
        return {"", Fail(Wrap(fmt::format("place {}", p), st.error()))};
      }
    }
  }
  for (const auto& p : job_.paths) {
    if (p.kind == "volume") {
      auto mount = mounts.find(p.name);
      // The staged tree uses the paths of the old node, so restore_from says where to look in it,
      // with source as the fallback.
      const std::string& from = p.restore_from.empty() ? p.source : p.restore_from;
      if (mount == mounts.end() || from.empty()) continue;
      if (auto st = Place(ctx, from, mount->second); !st) {
        return {"", Fail(Wrap(fmt::format("place volume {}", p.name), st.error()))};
      }
      continue;
    }
    if (auto st = Place(ctx, p.source, p.source); !st) {
      return {"", Fail(Wrap(fmt::format("place {}", p.source), st.error()))};
    }
  }
  Report("pull", "pulling images");
  // A failed pull is reported but does not end the job, as the images may already be here; "up"
  // decides. The option skips images that are built from a build section.
  if (CommandOutput r = Compose(ctx, {"pull", "--ignore-buildable"}); !r.err) {
    Report("pull", "pull incomplete: " + FirstLines(r.output, 2));
  }
  Report("start", "starting " + job_.project);
  if (CommandOutput r = Compose(ctx, {"up", "-d"}); !r.err) {
    return {"", Fail(OutputError("compose up", r, 5))};
  }
  return {"", Ok()};
}

namespace {

void WriteResult(const std::string& path, const JobResult& result) {
  std::string bytes = EncodeFile(result);
  // O_NOFOLLOW makes the open fail if the path is a symbolic link. The mode given here applies to
  // a new file, so fchmod sets 0600 on one that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::fchmod(fd, 0600);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// The data directory of a job file that lies in "appjobs" under it; "." when there is none.
std::string ResticDir(const std::string& job_path, const AppJobSettings& settings) {
  if (!settings.data_dir.empty()) return settings.data_dir;
  // Made absolute first so that a relative job path has its parents: "/data/appjobs/f1.json" leads
  // to "/data", while "/appjobs/f1.json" leads to the root and falls back to ".".
  fs::path p = fs::absolute(fs::path(job_path)).lexically_normal();
  if (std::distance(p.begin(), p.end()) < 3) return ".";
  fs::path dir = p.parent_path().parent_path();
  if (dir.empty() || dir == dir.root_path()) return ".";
  return dir.string();
}

std::string Hostname() {
  // Zero-filled with the last byte held back, because gethostname need not terminate a name it
  // cuts short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

int RunJobCLI(const std::vector<std::string>& args, const AppJobSettings& settings) {
  SystemCommandRunner docker;
  return RunJobCLIWith(args, settings, docker, Hostname());
}

int RunJobCLIWith(const std::vector<std::string>& args, const AppJobSettings& settings,
                  CommandRunner& docker, const std::string& hostname) {
  // No result is written here, as its path may be the missing argument. Further arguments are
  // ignored.
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: keldra appjob <job.json> <result.json>\n");
    return 2;
  }
  const std::string& job_path = args[0];
  const std::string& result_path = args[1];
  log::Logger logger = log::Default();
  Job job;
  auto read = ReadJSON(job_path, job);
  // A failed read and a missing file are told apart for the message. The result has an empty job
  // id, since the id was to come from that file.
  if (!read || !*read) {
    std::string cause = read ? std::string("no such file") : read.error().Message();
    WriteResult(result_path, {"", "", fmt::format("read job {}: {}", job_path, cause),
                              std::chrono::system_clock::now()});
    logger.Error("appjob: unreadable job descriptor", {{"path", job_path}, {"error", cause}});
    return 1;
  }
  // One deadline covers both obtaining restic and running the job.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kJobLimit);
  ResticChoice choice = ChooseRestic(settings.restic, settings.restic_release_url);
  auto exe = EnsureBinary(ctx, ResticDir(job_path, settings), choice);
  if (!exe) {
    WriteResult(result_path, {job.id, "", "restic unavailable: " + exe.error().Message(),
                              std::chrono::system_clock::now()});
    logger.Error("appjob: restic unavailable", {{"error", exe.error()}});
    return 1;
  }
  // Copied before the job is moved into the executor; the progress callback and the result still
  // need them. The runner below also takes job.repo before the move.
  const std::string id = job.id;
  const std::string kind = job.kind;
  const std::string project = job.project;
  Runner restic(*exe, job.repo);
  Executor executor(std::move(job), restic, docker, hostname,
                    [&](std::string_view step, std::string_view message) {
                      logger.Info("appjob", {{"id", id},
                                             {"kind", kind},
                                             {"project", project},
                                             {"step", step},
                                             {"message", message}});
                    });
  Executor::Outcome out = executor.Run(ctx);
  // The snapshot id is written beside the error, so a backup whose start failed still tells which
  // snapshot it made.
  JobResult result{id, out.snapshot_id, out.err ? "" : out.err.error().Message(),
                   std::chrono::system_clock::now()};
  WriteResult(result_path, result);
  if (!out.err) {
    logger.Error("appjob: failed", {{"id", id}, {"error", out.err.error()}});
    return 1;
  }
  logger.Info("appjob: done", {{"id", id}, {"snapshot", out.snapshot_id}});
  return 0;
}

}  // namespace keldra::appbackup
