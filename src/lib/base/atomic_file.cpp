/*
 * Replaces files whole by way of a synced temporary and a rename, and reads or compares regular
 * files through an open descriptor. Writers of every path share one mutex, since the temporary's
 * name comes from the path and two writers of one file would otherwise remove or rename each
 * other's work. Both readers start from OpenRegular, whose descriptor they must close on every way
 * out. Failures come back as text naming the path, except in RegularFileHolds, where they all
 * become false.
 */
#include "lib/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace keldra {

namespace {

std::mutex& WriteMutex() {
  static auto* mu = new std::mutex();  // kept to the end: writers may run during shutdown
  return *mu;
}

// Writes the pieces in order, a few hundred to a call (a small array: writers run on any
// thread's stack).
Status WriteAll(int fd, std::span<const std::string_view> pieces, const std::string& name) {
  std::array<iovec, std::min(IOV_MAX, 256)> iov;
  std::size_t next = 0;    // the first piece not yet handed to the kernel whole
  std::size_t offset = 0;  // how much of it went already
  while (next < pieces.size()) {
    std::size_t n = 0;
    for (std::size_t i = next; i < pieces.size() && n < iov.size(); ++i) {
      // Only the first piece of a batch can be partly written, so only it starts at offset.
      std::string_view p = pieces[i].substr(i == next ? offset : 0);
      if (p.empty()) continue;
      iov[n++] = {.iov_base = const_cast<char*>(p.data()), .iov_len = p.size()};
    }
    // Empty pieces take no slot, so none filled means that nothing but empty pieces is left.
    if (n == 0) break;
    ssize_t wrote = ::writev(fd, iov.data(), static_cast<int>(n));
    if (wrote < 0 && errno == EINTR) continue;
    // Bytes were asked for here, so a count of zero is reported as EIO; retrying it could loop for
    // ever.
    if (wrote <= 0) return Failf("write {}: {}", name, std::strerror(wrote < 0 ? errno : EIO));
    auto left = static_cast<std::size_t>(wrote);
    // Passes each piece written whole, empty ones too. With "abc", "", "de" and 4 bytes written,
    // left goes 4, 1, 1 and stops at "de" with offset 1, so the next call starts at "e".
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode) {
  return WriteFileAtomic(path, std::span<const std::string_view>(&text, 1), mode);
}

Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       unsigned mode) {
  const std::string tmp = path + ".tmp";
  std::lock_guard lock(WriteMutex());
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Failf("remove {}: {}", tmp, std::strerror(errno));
  }
  // O_EXCL makes this fail if the name has come back since the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return Failf("create {}: {}", tmp, std::strerror(errno));
  // The umask cuts the mode given to open: 0644 under 077 would come out as 0600.
  Status st = ::fchmod(fd, static_cast<mode_t>(mode)) == 0
                  ? Ok()
                  : Failf("chmod {}: {}", tmp, std::strerror(errno));
  if (st) st = WriteAll(fd, pieces, tmp);
  // Synced before the rename, or a crash could leave the new name on a file whose bytes never
  // reached the disk.
  if (st && ::fsync(fd) != 0) st = Failf("sync {}: {}", tmp, std::strerror(errno));
  // Closes after a failure too, but then keeps the first error.
  if (::close(fd) != 0 && st) st = Failf("close {}: {}", tmp, std::strerror(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Failf("rename {}: {}", tmp, std::strerror(errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // A bare "state.json" has an empty parent, hence ".". The new file is already in place, so a
  // failed directory sync is not reported.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

namespace {

// A regular file opened for reading, never through a link, and its size when it was opened.
struct OpenedRegular {
  int fd = -1;
  std::size_t size = 0;
};

Result<OpenedRegular> OpenRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a fifo without a writer; fstat then refuses it by
  // type.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  Status st_ok = ::fstat(fd, &st) == 0 ? Ok() : Failf("stat {}: {}", path, std::strerror(errno));
  if (st_ok && !S_ISREG(st.st_mode)) st_ok = Failf("{}: not a regular file", path);
  if (!st_ok) {
    ::close(fd);
    return Fail(st_ok.error());
  }
  return OpenedRegular{.fd = fd, .size = static_cast<std::size_t>(st.st_size)};
}

// Whether `chunk` is the next stretch of the pieces after the cursor (piece `at`, `offset` bytes
// into it), which it then passes.
bool NextBytesAre(std::span<const std::string_view> pieces, std::size_t& at, std::size_t& offset,
                  std::string_view chunk) {
  // With pieces "ab", "", "cd", the chunk "abc" passes two pieces and leaves at 2 and offset 1 for
  // the next call.
  while (!chunk.empty()) {
    if (at == pieces.size()) return false;
    std::string_view piece = pieces[at].substr(offset);
    const std::size_t n = std::min(piece.size(), chunk.size());
    if (std::memcmp(piece.data(), chunk.data(), n) != 0) return false;
    chunk.remove_prefix(n);
    offset += n;
    if (offset == pieces[at].size()) {
      ++at;
      offset = 0;
    }
  }
  return true;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  auto opened = OpenRegular(path);
  if (!opened) return Fail(opened.error());
  const int fd = opened->fd;
  auto done = [fd](Result<std::string> r) {
    ::close(fd);
    return r;
  };
  if (opened->size > limit) return done(Failf("{}: larger than {} bytes", path, limit));
  // Sized by what the file holds now; a file that grows meanwhile is read up to the limit.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(Failf("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    if (data.empty()) data.reserve(opened->size);
    data.append(buf, static_cast<std::size_t>(n));
    // The size check above saw only the size at opening; this one stops a file that has grown
    // since.
    if (data.size() > limit) return done(Failf("{}: larger than {} bytes", path, limit));
  }
  return done(std::move(data));
}

bool RegularFileHolds(const std::string& path, std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  auto opened = OpenRegular(path);
  if (!opened) return false;
  bool same = opened->size == size;
  std::array<char, 1 << 16> buf;
  std::size_t at = 0, offset = 0, read = 0;
  while (same) {
    const ssize_t n = ::read(opened->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end counts as a match only if every expected byte came, so a file cut short after
      // opening does not hold the pieces.
      same = n == 0 && read == size;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    read += got;
    same = read <= size && NextBytesAre(pieces, at, offset, {buf.data(), got});
  }
  ::close(opened->fd);
  return same;
}

}  // namespace keldra
