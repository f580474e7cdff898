#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/sys/statvfs.h"

namespace keldra::metrics::disk {

// A usage request gave up on a mount that did not answer in time, or one whose earlier request
// is still hanging.
inline const Sentinel kErrMountTimeout{"mount point timeout"};

// Asks a file system for its usage.
using UsageFunc = std::function<Result<sys::FsUsage>(const std::string& path)>;

// Measures mounts without letting a hanging one (a dead NFS server, a stuck FUSE daemon) hold
// the caller. Requests run on a worker thread and the caller waits at most the budget for each
// path. A request that outlasts it marks its path stuck and abandons its worker, which stays
// blocked in the kernel until the file system answers; until then every request for that path
// fails at once, so one hanging mount costs one wait and never piles up more than one blocked
// thread. Workers that answered in time are kept for the next request, and a batch of paths is
// handed over in one go, so a steady collection starts no thread and pays for one hand-over
// rather than one per mount.
//
// The server shares one guard (ProcessMountGuard) so that every collector knows the stuck
// mounts; tests build their own around a fake usage function.
class MountGuard {
 public:
  static constexpr std::chrono::milliseconds kDefaultBudget{5000};

  explicit MountGuard(UsageFunc usage);
  // Idle workers end; a worker still blocked in a request ends when that request returns.
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

  // The usage of each path, in order, measured one after the other: kErrMountTimeout for a path
  // that did not answer within the budget or whose earlier request is still hanging.
  std::vector<Result<sys::FsUsage>> UsageOf(const std::vector<std::string>& paths,
                                            std::chrono::milliseconds budget = kDefaultBudget);
  Result<sys::FsUsage> Usage(const std::string& path,
                             std::chrono::milliseconds budget = kDefaultBudget);

  // Whether a request for the path is hanging now.
  bool Stuck(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's guard, measuring with statfs(2).
MountGuard& ProcessMountGuard();

}  // namespace keldra::metrics::disk
