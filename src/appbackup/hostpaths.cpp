#include "appbackup/hostpaths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "appbackup/executor.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::appbackup {

namespace {

constexpr std::string_view kSystemDirs[] = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/root",
    "/run", "/sbin", "/sys", "/usr", "/var/run", "/var/lib/docker",
    // Spools are read by privileged daemons (cron's crontabs, mail).
    "/var/spool", "/var/mail",
    // The system's own records: the package database, and the logs its audits rely on.
    "/var/lib/dpkg", "/var/log"};

// Where everything else lives: these alone are no place for one application's data.
constexpr std::string_view kShared[] = {"/home", "/media", "/mnt", "/opt",
                                        "/srv",  "/tmp",   "/var", "/var/lib"};

bool HasDotDot(std::string_view p) {
  for (std::string_view part : strings::Split(p, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// The path with the symbolic links of its longest existing prefix followed; empty when even
// "/" cannot be resolved.
std::string Resolved(const std::string& p) {
  std::string existing = p;
  std::string rest;
  for (;;) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(existing.c_str(), nullptr), ::free);
    if (real) return path::Join(real.get(), rest);
    if (existing == "/" || existing.empty()) return "";
    std::string::size_type slash = existing.rfind('/');
    rest = path::Join(existing.substr(slash + 1), rest);
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

}  // namespace

bool Under(std::string_view p, std::string_view root) {
  if (root == "/") return true;
  return p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/');
}

bool IsSystemPath(std::string_view clean) {
  if (clean == "/") return true;
  for (std::string_view sys : kSystemDirs) {
    if (Under(clean, sys) || Under(sys, clean)) return true;
  }
  for (std::string_view shared : kShared) {
    if (clean == shared) return true;
  }
  return false;
}

std::string MountRefusal(std::string_view clean) {
  if (IsSystemPath(clean)) return "a system path";
  auto parts = strings::Split(clean.substr(1), "/");
  if (parts.size() == 2 && parts[0] == "home") {
    return "a home directory (it holds its user's .ssh and shell start-up files)";
  }
  for (std::string_view part : parts) {
    if (part.starts_with('.')) return fmt::format("in the hidden directory {}", part);
  }
  return "";
}

Status CheckHostDir(std::string_view p, const std::string& seen_from) {
  std::string_view raw = strings::Trim(p);
  if (!path::IsAbs(raw)) return Failf("{} is not an absolute path", strings::Quoted(raw));
  if (HasDotDot(raw)) return Failf("{} contains \"..\"", strings::Quoted(raw));
  const std::string clean = path::Clean(raw);
  if (IsSystemPath(clean)) return Failf("{} is a system path", strings::Quoted(clean));
  std::string root(strings::Trim(seen_from));
  while (root.ends_with('/')) root.pop_back();
  const std::string local = root + clean;
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Failf("{} is not a directory", strings::Quoted(clean));
  }
  std::string resolved = Resolved(local);
  if (!root.empty() && Under(resolved, root))
    resolved = path::Clean("/" + resolved.substr(root.size()));
  if (resolved.empty() || IsSystemPath(resolved)) {
    return Failf("{} leads to the system path {}", strings::Quoted(clean),
                 strings::Quoted(resolved));
  }
  return Ok();
}

Status CheckRestoreTarget(const std::string& project_dir,
                          const std::vector<std::string>& compose_files,
                          const std::vector<BackupPath>& paths, const std::string& seen_from) {
  if (auto st = CheckHostDir(project_dir, seen_from); !st) {
    return Failf("the project directory {}", st.error().Message());
  }
  const std::string dir = path::Clean(strings::Trim(project_dir));
  for (std::string_view part : strings::Split(dir, "/")) {
    if (part.starts_with('.')) {
      return Failf("the project directory {} lies in a hidden directory", strings::Quoted(dir));
    }
  }
  auto inside = [&](std::string_view p, std::string_view what) -> Status {
    std::string_view raw = strings::Trim(p);
    if (!path::IsAbs(raw) || HasDotDot(raw) || !Under(path::Clean(raw), dir)) {
      return Failf("{} {} is outside the project directory {}", what, strings::Quoted(raw),
                   strings::Quoted(dir));
    }
    return Ok();
  };
  for (const std::string& f : compose_files) {
    if (auto st = inside(f, "the compose file"); !st) return st;
  }
  for (const BackupPath& p : paths) {
    if (p.kind == "volume") continue;
    if (auto st = inside(p.source, "the data location"); !st) return st;
  }
  return Ok();
}

std::vector<std::string> RestoreDestinationProblems(const std::string& project_dir,
                                                    const std::vector<std::string>& compose_files,
                                                    const std::vector<BackupPath>& paths,
                                                    const std::string& seen_from) {
  std::vector<std::string> problems;
  std::string root(strings::Trim(seen_from));
  while (root.ends_with('/')) root.pop_back();
  // A restore writes as root beside the Docker socket: only into a new directory of the
  // application's own, whatever it was handed.
  if (auto st = CheckRestoreTarget(project_dir, compose_files, paths, root); !st) {
    problems.push_back("refusing to restore: " + st.error().Message());
  } else if (struct stat st{}; ::lstat((root + path::Clean(project_dir)).c_str(), &st) == 0) {
    problems.push_back(
        fmt::format("{} already exists on this node; a restore makes the application's "
                    "directory anew",
                    path::Clean(project_dir)));
  }
  for (const BackupPath& p : paths) {
    if (p.kind == "volume") continue;
    if (auto st = CheckWipable(p.source); !st) {
      problems.push_back(st.error().Message());
    } else if (!EmptyOrMissing(root + p.source)) {
      problems.push_back(p.source + " already holds data on this node");
    }
  }
  for (const std::string& f : compose_files) {
    if (!path::IsAbs(f)) problems.push_back("compose file path " + f + " is not absolute");
  }
  return problems;
}

}  // namespace keldra::appbackup
