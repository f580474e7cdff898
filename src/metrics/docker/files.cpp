/*
 * Reads bounded files and lists directories with plain return values for failure: an empty
 * optional or an unset readable flag.
 */
#include "metrics/docker/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace keldra::metrics::docker {

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes,
                                           bool no_follow) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once; the fstat below then
  // refuses it. Measuring the open descriptor rather than the path ties the type and size checks
  // to the very file that is read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= max_bytes) {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    bool ok = true;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // The file grew after it was measured.
      if (text.size() > max_bytes) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

DirFiles ListDirFiles(const std::string& dir) {
  DirFiles out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  out.readable = true;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    // is_directory follows links, so a link to a directory is left out, while an entry whose type
    // cannot be read is kept.
    if (it->is_directory(dir_ec)) continue;
    out.names.push_back(it->path().filename().string());
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace keldra::metrics::docker
