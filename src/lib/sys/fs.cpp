/*
 * Reads whole files and directory listings through POSIX calls, turning failures into errors that
 * name the operation and the path. ReadFile collects chunks until end of file under a size cap,
 * and ReadTrimmed strips its result. ListDir works separately, on a directory stream.
 */
#include "lib/sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lib/base/strings.h"

namespace keldra::sys {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::generic_category().message(err));
}

// Closes the descriptor on every return path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));

  constexpr std::size_t kChunk = 16 * 1024;
  std::string out;
  std::size_t used = 0;
  for (;;) {
    // One byte beyond the cap tells a file of exactly max_bytes from a longer one.
    std::size_t want = std::min(kChunk, max_bytes + 1 - used);
    // At this point used is at most max_bytes, so want is at least 1 and a read of 0 bytes can
    // only mean end of file. With a cap of 4096, the first request is 4097 bytes.
    if (out.size() < used + want) out.resize(used + want);
    ssize_t n = ::read(fd.get(), out.data() + used, want);
    if (n < 0) {
      // A signal interrupted the call before it moved data; used is unchanged, so the same read is
      // repeated.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) {
      return Fail(
          Wrap(fmt::format("read {} (limit {} bytes)", path, max_bytes), Error(kErrFileTooLarge)));
    }
  }
  // The buffer was grown ahead of each read; this drops the unfilled tail.
  out.resize(used);
  return out;
}

Result<std::string> ReadTrimmed(const std::string& path, std::size_t max_bytes) {
  auto content = ReadFile(path, max_bytes);
  if (!content) return Fail(content.error());
  return std::string(strings::Trim(*content));
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open directory", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("read directory", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace keldra::sys
