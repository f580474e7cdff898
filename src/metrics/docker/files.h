#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Reading configuration that other programs own: bounded, and never blocking on a special file.
namespace keldra::metrics::docker {

// The content of a regular file of at most max_bytes; none for anything else. no_follow refuses a
// symbolic link as the last element.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes,
                                           bool no_follow = false);

// One directory's entries that are not directories, by name; readable false when it cannot be
// listed.
struct DirFiles {
  bool readable = false;
  std::vector<std::string> names;
};
DirFiles ListDirFiles(const std::string& dir);

}  // namespace keldra::metrics::docker
