#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "lib/base/result.h"

namespace keldra::metrics::kind {

// Where this machine's /proc and /sys are. Inside a container that watches its host they are the
// host's bind mounts (HOST_PROC, HOST_SYS, filled in by the configuration loader); collectors
// take a Roots, so tests point them at fixture trees.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
};

// A /proc or /sys file that is read again and again. The descriptor stays open and every read
// starts at offset 0 (pread), which the kernel answers with fresh content, so a collection
// cycle costs no open/close. A failed read closes the descriptor; the next read opens it again.
// Safe for concurrent use.
class KeptFile {
 public:
  explicit KeptFile(std::string path, std::size_t max_bytes = 1u << 20);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  const std::string& Path() const { return path_; }

  // The whole content into `out` (its capacity is reused). Content longer than max_bytes fails
  // with sys::kErrFileTooLarge rather than being cut. A read that comes back short under 2 KiB
  // is taken as the end, which holds for regular files and for the kernel's files whose records
  // (lines) are shorter than that, as those of /proc/stat, meminfo, diskstats and net/dev are.
  Status ReadInto(std::string& out);

 private:
  std::string path_;
  std::size_t max_bytes_;
  std::mutex mu_;
  int fd_ = -1;                // guarded by mu_
  std::size_t last_size_ = 0;  // guarded by mu_; the content's length at the last read
};

}  // namespace keldra::metrics::kind
