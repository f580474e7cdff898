#pragma once

#include <signal.h>
#include <sys/resource.h>

// While one lives, no file of this process can grow: every write past the first byte of a file
// fails as a full disk would fail it (SQLite then reports an I/O error). It stands in for a
// tmpfs that has run full, without mounting one. Each test runs in a process of its own, so the
// limit reaches no other test.
namespace keldra::testing {

class FailingDiskWrites {
 public:
  FailingDiskWrites() {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the kernel would kill us for the write
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FailingDiskWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FailingDiskWrites(const FailingDiskWrites&) = delete;
  FailingDiskWrites& operator=(const FailingDiskWrites&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace keldra::testing
