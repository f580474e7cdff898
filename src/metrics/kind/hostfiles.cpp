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
    if (out.size() < used + want) out.resize(used + want);
    ssize_t n = ::pread(fd_, out.data() + used, want, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("read", path_, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes_) {
      out.clear();
      return fail(Wrap(fmt::format("read {} (limit {} bytes)", path_, max_bytes_),
                       Error(sys::kErrFileTooLarge)));
    }
  }
  out.resize(used);
  last_size_ = used;
  return Ok();
}

}  // namespace keldra::metrics::kind
