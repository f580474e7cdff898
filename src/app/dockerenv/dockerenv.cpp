/*
 * Looks for the marker file first and scans the cgroup text only when the marker is missing; a
 * cgroup file that cannot be read counts as no container.
 */
#include "app/dockerenv/dockerenv.h"

#include <fstream>
#include <sstream>

#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::app::dockerenv {

bool Running(const std::string& root) {
  if (path::Exists(path::Join(root, ".dockerenv"))) return true;
  std::ifstream in(path::Join(root, "proc/self/cgroup"));
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  return strings::Contains(buf.str(), "docker");
}

}  // namespace keldra::app::dockerenv
