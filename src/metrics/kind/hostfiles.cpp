#include "metrics/kind/hostfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lib/sys/fs.h"

namespace keldra::metrics::kind {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::generic_category().message(err));
}

// Half of the smallest page the kernel's record files fill per read.
constexpr std::size_t kWholeBelow = 2048;

}  // namespace

KeptFile::KeptFile(std::string path, std::size_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status KeptFile::ReadInto(std::string& out) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Fail(ErrnoError("open", path_, errno));
  }
  auto fail = [&](Error err) {
    ::close(fd_);
    fd_ = -1;
    return Fail(std::move(err));
  };
  // One large first read: the kernel builds most /proc files whole for each read call, so
  // fewer calls cost less and see one consistent picture. Sized from the file's last length, not
  // from the buffer: the read that finds the end grows the buffer by one chunk, so a chunk taken
  // from the capacity doubled it on every call, up to the cap.
  const std::size_t chunk = std::max<std::size_t>(16 * 1024, last_size_ + last_size_ / 4);
  std::size_t used = 0;
  for (;;) {
    // One byte beyond the cap tells a file of exactly max_bytes from a longer one.
    std::size_t want = std::min(chunk, max_bytes_ + 1 - used);
    ssize_t n = 0;
    int err = 0;
    // The read goes straight into the string's own storage: the bytes past what was read are
    // never written, so a cycle does not clear the whole chunk first.
    out.resize_and_overwrite(used + want, [&](char* p, std::size_t) {
      n = ::pread(fd_, p + used, want, static_cast<off_t>(used));
      err = errno;
      return used + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0) {
      if (err == EINTR) continue;
      out.resize(used);
      return fail(ErrnoError("read", path_, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes_) {
      out.clear();
      return fail(Wrap(fmt::format("read {} (limit {} bytes)", path_, max_bytes_),
                       Error(sys::kErrFileTooLarge)));
    }
    // A short read of a small file is its end, which saves the second call that would only find
    // it: a regular file reads short only at its end, and the kernel's record files (diskstats,
    // net/dev) stop short of what was asked only when their next record would overflow a buffer
    // of at least a page, and no line of theirs is half a page long.
    if (static_cast<std::size_t>(n) < want && used < kWholeBelow) break;
  }
  out.resize(used);
  last_size_ = used;
  return Ok();
}

}  // namespace keldra::metrics::kind
