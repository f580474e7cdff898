/*
 * Detects a container from files under a given root and derives the default data directory from
 * the result.
 */
#include "platform/dockerenv/dockerenv.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::platform::dockerenv {

bool Running(const std::string& root) {
  if (path::Exists(path::Join(root, ".dockerenv"))) return true;
  std::ifstream in(path::Join(root, "proc/self/cgroup"));
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only a read error counts here: an empty file sets the fail bit on buf, not on the input, and
  // simply contains no "docker".
  if (in.bad()) return false;
  return strings::Contains(buf.str(), "docker");
}

std::string DataDir(const std::string& configured, const std::string& root) {
  if (!configured.empty()) return configured;
  if (Running(root)) return "/app/data";
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return "data";
  return (cwd / "data").string();
}

}  // namespace keldra::platform::dockerenv
