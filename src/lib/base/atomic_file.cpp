#include "lib/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace keldra {

namespace {

std::mutex& WriteMutex() {
  static auto* mu = new std::mutex();  // kept to the end: writers may run during shutdown
  return *mu;
}

Status WriteAll(int fd, std::string_view text, const std::string& name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("write {}: {}", name, std::strerror(n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode) {
  const std::string tmp = path + ".tmp";
  std::lock_guard lock(WriteMutex());
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Failf("remove {}: {}", tmp, std::strerror(errno));
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return Failf("create {}: {}", tmp, std::strerror(errno));
  Status st = ::fchmod(fd, static_cast<mode_t>(mode)) == 0
                  ? Ok()
                  : Failf("chmod {}: {}", tmp, std::strerror(errno));
  if (st) st = WriteAll(fd, text, tmp);
  if (st && ::fsync(fd) != 0) st = Failf("sync {}: {}", tmp, std::strerror(errno));
  if (::close(fd) != 0 && st) st = Failf("close {}: {}", tmp, std::strerror(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Failf("rename {}: {}", tmp, std::strerror(errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  auto done = [fd](Result<std::string> r) {
    ::close(fd);
    return r;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(Failf("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return done(Failf("{}: not a regular file", path));
  if (static_cast<std::size_t>(st.st_size) > limit) {
    return done(Failf("{}: larger than {} bytes", path, limit));
  }
  // Sized by what the file holds now; a file that grows meanwhile is read up to the limit.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(Failf("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    if (data.empty()) data.reserve(static_cast<std::size_t>(st.st_size));
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) return done(Failf("{}: larger than {} bytes", path, limit));
  }
  return done(std::move(data));
}

}  // namespace keldra
