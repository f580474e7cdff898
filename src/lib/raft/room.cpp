/*
 * Tests a directory by reserving, syncing and removing a small file in it, and turns the errno of
 * a failed step into a kErrNoRoom error.
 */
#include "lib/raft/room.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace keldra::raft {

namespace {

constexpr std::string_view kProbeFile = ".write-probe";

Error CannotWrite(const std::string& dir, int err) {
  return WrapAs(kErrNoRoom, fmt::format("cannot write {}: {}", dir, std::strerror(err)),
                Error(kErrNoRoom));
}

}  // namespace

Status ProbeWritable(const std::string& dir, std::size_t bytes) {
  const std::string path = (std::filesystem::path(dir) / kProbeFile).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(CannotWrite(dir, errno));
  // posix_fallocate returns its error number instead of setting errno, so the result is used
  // directly.
  int err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (err == EOPNOTSUPP || err == EINVAL) {
    // A file system without reservations: a small write tells as much as one can.
    err = ::pwrite(fd, "probe", 5, 0) == 5 ? 0 : errno;
  }
  // Runs only after a successful reservation or write, and saves errno before close and unlink can
  // overwrite it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  ::unlink(path.c_str());
  if (err != 0) return Fail(CannotWrite(dir, err));
  return Ok();
}

}  // namespace keldra::raft
