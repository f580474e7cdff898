#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::sys {

// Space and inodes of the file system that holds a path.
struct FsUsage {
  std::string path;
  std::string fstype;  // from the file system's magic number; empty when not known
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // available to unprivileged users
  std::uint64_t used = 0;
  double used_percent = 0;
  std::uint64_t inodes_total = 0;
  std::uint64_t inodes_used = 0;
  std::uint64_t inodes_free = 0;
  double inodes_used_percent = 0;

  friend bool operator==(const FsUsage&, const FsUsage&) = default;
};

// The raw figures of statfs(2).
struct FsCounts {
  std::uint64_t blocks = 0;  // in fragment-size units
  std::uint64_t bfree = 0;   // free, root's reserve included
  std::uint64_t bavail = 0;  // free for unprivileged users
  std::uint64_t frsize = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  std::int64_t magic = 0;
};

// Turns statfs figures into usage. Used space excludes root's reserve on both sides, as df
// shows it: the percentage is used / (used + available), so a file system whose unprivileged
// space is exhausted reads 100 % although its reserve is still free.
FsUsage UsageFromCounts(std::string path, const FsCounts& c);

// The name of a file-system type by its statfs magic number ("ext4", "xfs", "tmpfs", ...), or
// empty for one this table does not know. ext2, ext3 and ext4 share one number and read "ext4".
std::string_view FsTypeName(std::int64_t magic);

// statfs(2) of a path. May block for as long as the file system does (a dead network mount):
// callers that must not hang run it under a watchdog.
Result<FsUsage> StatFs(const std::string& path);

}  // namespace keldra::sys
