/*
 * Picks the directory for the consensus files at start-up. ChooseRaftDataDir takes the stored path
 * or the default, then lets IntoDataDir redirect it into the current data directory.
 * RaftDataDirSetting works the other way: the empty string it returns for a default path is what
 * ChooseRaftDataDir later reads as "use the default".
 */
#include "cluster/raft/data_dir.h"

#include <filesystem>
#include <system_error>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "platform/envvars/names.h"

namespace keldra::cluster::raft {

std::string DefaultRaftDataDir(std::string_view data_dir, const std::string& root) {
  const std::string dir(strings::Trim(data_dir));
  if (!dir.empty()) return path::Join(dir, "raft");
  if (path::Exists(path::Join(root, ".dockerenv"))) return "/app/data/raft";
  return "./data/raft";
}

std::string RaftDataDirSetting(const std::string& dir, std::string_view data_dir) {
  const std::string trimmed(strings::Trim(data_dir));
  if (trimmed.empty()) return dir;
  const std::filesystem::path default_dir = std::filesystem::path(trimmed) / "raft";
  return std::filesystem::path(dir).lexically_normal() == default_dir.lexically_normal()
             ? std::string()
             : dir;
}

std::optional<std::string> IntoDataDir(const std::string& path, const std::string& data_dir) {
  namespace fs = std::filesystem;
  fs::path stored = fs::path(path).lexically_normal();
  if (data_dir.empty() || !stored.is_absolute()) return std::nullopt;
  // A trailing slash survives normalisation and leaves no filename: "/old/raft/" becomes
  // "/old/raft" here, so that its last part is "raft".
  if (!stored.has_filename()) stored = stored.parent_path();
  const fs::path name = stored.filename();
  if (name.empty()) return std::nullopt;
  const fs::path here = fs::path(data_dir) / name;
  std::error_code ec;
  // The text comparison settles the plain case and equivalent() catches links to the same place. A
  // stored path that no longer exists makes equivalent() return false through `ec` instead of
  // throwing, so the directory check still decides.
  if (stored == here.lexically_normal() || fs::equivalent(stored, here, ec) ||
      !fs::is_directory(here, ec)) {
    return std::nullopt;
  }
  return here.string();
}

RaftDataDirChoice ChooseRaftDataDir(const std::string& stored, std::string_view data_dir,
                                    const std::string& root) {
  RaftDataDirChoice choice{.dir = stored.empty() ? DefaultRaftDataDir(data_dir, root) : stored};
  if (auto here = IntoDataDir(choice.dir, std::string(strings::Trim(data_dir)))) {
    choice.moved =
        Relocated{.Variable = platform::envvars::kRaftDataDir, .Stored = choice.dir, .Used = *here};
    choice.dir = *here;
  }
  return choice;
}

}  // namespace keldra::cluster::raft
