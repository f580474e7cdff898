/*
 * Hands a downloaded release from one process to another through a staging directory, and installs
 * it from there. stageRelease writes the archive, checksums, signature and, last, the tag; the
 * tag's presence is what says that a release is staged. installStaged reads them back, has them
 * verified again, replaces the executable and clears the files. The mark functions are a separate
 * exchange: one writes an invocation id into the data directory, the other tells whether it
 * belongs to the current start. Files are opened relative to a directory descriptor, so they stay
 * in the directory that was opened.
 */
#include "platform/update/staged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "platform/update/versions.h"

namespace keldra::platform::update {

namespace {

// 1 MiB for the checksum list and likewise for the signature.
constexpr std::size_t kMaxListBytes = 1u << 20;
// Limits the tag file, the tag itself and the mark file.
constexpr std::size_t kMaxTagBytes = 128;

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same descriptor number twice, and by then the number could belong to
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take only part of the data. If 60 of 100 bytes are taken, the next round starts at
// byte 60; an interrupted call is repeated from the same place.
Status WriteAll(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("{}", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Creates `name` in the directory as a new file (never opening one that is there, nor a link),
// writes it whole and renames it over `name`.
Status WriteFresh(int dir, const std::string& name, std::string_view content, mode_t mode,
                  const struct stat* owner) {
  // For name "x" and process 42 this is ".x.42.new". It lies in the same directory, as the rename
  // must stay within one file system to replace the old file in one step.
  const std::string fresh = fmt::format(".{}.{}.new", name, ::getpid());
  (void)::unlinkat(dir, fresh.c_str(), 0);
  // O_EXCL fails if the name exists, which is why a leftover of the same name is removed just
  // before.
  Fd fd(::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return Failf("write {}: {}", name, std::strerror(errno));
  Status st = WriteAll(fd.fd, content);
  // Ownership is changed on the open descriptor, before the file gets its final name. Only root
  // may give files away, so for other users the step is skipped, not failed.
  if (st && owner != nullptr && ::geteuid() == 0 &&
      ::fchown(fd.fd, owner->st_uid, owner->st_gid) != 0) {
    st = Failf("{}", std::strerror(errno));
  }
  // The content is flushed before the rename, so the final name should not come to stand for data
  // that was never written out.
  if (st && ::fsync(fd.fd) != 0) st = Failf("{}", std::strerror(errno));
  if (st && ::renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
    st = Failf("{}", std::strerror(errno));
  }
  // Each step above runs only while the status is good, so one cleanup serves them all. The file
  // under the final name has not been replaced at this point.
  if (!st) {
    (void)::unlinkat(dir, fresh.c_str(), 0);
    return Fail(Wrap(fmt::format("write {}", name), st.error()));
  }
  return Ok();
}

// Returns a bare descriptor that the caller must close; the callers here put it into an Fd at
// once. A link in the last path component is refused.
Result<int> OpenDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failf("{}: {}", dir, std::strerror(errno));
  return fd;
}

// A staged file: a regular file of at most `limit` bytes, opened without following a link (and
// without waiting on a pipe put there in its place). Absent: nothing.
Result<std::optional<std::string>> ReadStaged(int dir, const char* name, std::size_t limit) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    // Absence is a result of its own, distinct from an error: the caller decides whether a missing
    // file matters.
    if (errno == ENOENT) return std::optional<std::string>();
    return Failf("staged {}: {}", name, std::strerror(errno));
  }
  struct stat st {};
  // Asks about the open descriptor, not the name, so the answer is about the very file that is
  // read below.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failf("staged {} is not a regular file", name);
  }
  if (static_cast<std::size_t>(st.st_size) > limit) return Failf("staged {} is too large", name);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // Reads no more than the size found above, even if the file grows. If it shrinks, read returns 0
  // and the text is cut to what arrived.
  while (done < out.size()) {
    const ssize_t n = ::read(fd.fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("staged {}: {}", name, std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return std::optional<std::string>(std::move(out));
}

// A tag fit to be part of a file name: letters, digits, '.', '+', '-' and '_'.
bool PlainTag(std::string_view tag) {
  // Refusing a leading dot rules out ".", ".." and hidden names; '/' is not among the allowed
  // characters, so a tag cannot name a path.
  if (tag.empty() || tag.size() > kMaxTagBytes || tag.starts_with('.')) return false;
  for (char c : tag) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '+' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What installStaged removes afterwards, with the tag first: if the removal is cut short, the rest
// no longer counts as staged.
constexpr const char* kStagedFiles[] = {kStagedTag, kChecksumAsset, kSignatureAsset,
                                        kStagedArchive};

// Runs from the cheapest check to the one irreversible step. Nothing on disk changes until
// replaceExecutable, so each earlier failure leaves the installed program as it was.
Result<std::string> InstallFrom(int dir, const std::string& tag, const NativeSettings& settings,
                                std::string_view installed_version) {
  if (!PlainTag(tag)) return Failf("the staged tag \"{}\" is not a release tag", tag);
  auto sums = ReadStaged(dir, kChecksumAsset, kMaxListBytes);
  auto signature = ReadStaged(dir, kSignatureAsset, kMaxListBytes);
  auto archive = ReadStaged(dir, kStagedArchive, kMaxDownloadBytes);
  // The first test catches a read error, the second a file that is absent.
  for (const auto* got : {&sums, &signature, &archive}) {
    if (!*got) return Fail(got->error());
    if (!**got) return Failf("the staged release {} is incomplete", tag);
  }
  // Verification works on the bytes already in memory, and the binary installed below comes from
  // its result. A change to the staged files after they were read has no effect.
  auto verified =
      verifyRelease(tag, std::move(**sums), std::move(**signature), std::move(**archive), settings);
  if (!verified) return Fail(verified.error());
  // The tag must be strictly newer, so staging the installed version again, or an older one, ends
  // here even if its signature is good.
  if (!newerAvailable(installed_version, tag)) {
    return Failf("the staged release {} is not newer than the installed {}; it is not installed",
                 tag, installed_version);
  }
  auto exe = installedExecutable(settings);
  if (!exe) return Fail(exe.error());
  if (auto st = replaceExecutable(*exe, verified->binary); !st) return Fail(st.error());
  return fmt::format("installed {} over {} at {}", tag, installed_version, *exe);
}

}  // namespace

Status stageRelease(const std::string& data_dir, const VerifiedRelease& release) {
  const std::string dir_path = path::Join(data_dir, kStagingDir);
  // An existing entry is fine at this point; OpenDirectory then fails if it is not a real
  // directory.
  if (::mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("cannot make {}: {}", dir_path, std::strerror(errno));
  }
  auto dir = OpenDirectory(dir_path);
  if (!dir) return Fail(dir.error());
  Fd guard(*dir);
  // An earlier stage's tag goes first: until the new one is whole, nothing is staged.
  (void)::unlinkat(guard.fd, kStagedTag, 0);
  // The tag must stay last. If an earlier write fails, the function returns without a tag in
  // place, and installStaged reports that no release is staged.
  const std::pair<const char*, const std::string*> files[] = {{kStagedArchive, &release.archive},
                                                              {kChecksumAsset, &release.sums},
                                                              {kSignatureAsset, &release.signature},
                                                              {kStagedTag, &release.tag}};
  for (const auto& [name, content] : files) {
    if (auto st = WriteFresh(guard.fd, name, *content, 0600, nullptr); !st) return st;
  }
  return Ok();
}

// True only when the mark file holds the id of the current invocation, so a mark left by an
// earlier start does not count. Any error while reading is treated as no mark.
bool stagedInstallStep(const std::string& data_dir, const NativeSettings& settings) {
  const std::string_view invocation = strings::Trim(settings.invocation_id);
  // Without this test an empty mark file would equal an empty invocation id.
  if (invocation.empty() || data_dir.empty()) return false;
  auto dir = OpenDirectory(data_dir);
  if (!dir) return false;
  Fd guard(*dir);
  auto mark = ReadStaged(guard.fd, kStagedInstallMark, kMaxTagBytes);
  return mark && *mark && strings::Trim(**mark) == invocation;
}

// Writes the id that stagedInstallStep compares; the newline added here is trimmed there. When run
// as root, the file is given to the owner of the data directory.
Status markStagedInstallStep(const std::string& data_dir, std::string_view invocation_id) {
  auto dir = OpenDirectory(data_dir);
  if (!dir) return Fail(dir.error());
  Fd guard(*dir);
  struct stat owner {};
  if (::fstat(guard.fd, &owner) != 0) return Failf("{}: {}", data_dir, std::strerror(errno));
  return WriteFresh(guard.fd, kStagedInstallMark, std::string(invocation_id) + "\n", 0644, &owner);
}

// Having nothing to install is a success with a text that says so. Once a tag is found or cannot
// be read, the stage is used up whatever the outcome.
Result<std::string> installStaged(const std::string& data_dir, const NativeSettings& settings,
                                  std::string_view installed_version) {
  const std::string dir_path = path::Join(data_dir, kStagingDir);
  // Opened here and not through OpenDirectory, because errno must tell a missing directory, which
  // is normal, from other failures.
  Fd guard(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (guard.fd < 0) {
    if (errno == ENOENT) return std::string("no release is staged");
    return Failf("{}: {}", dir_path, std::strerror(errno));
  }
  auto tag = ReadStaged(guard.fd, kStagedTag, kMaxTagBytes);
  if (tag && !*tag) return std::string("no release is staged");
  Result<std::string> done =
      tag ? InstallFrom(guard.fd, std::string(strings::Trim(**tag)), settings, installed_version)
          : Result<std::string>(Fail(tag.error()));
  // Also done after a failure, so a release that cannot be installed is not tried again at the
  // next start; it has to be staged anew.
  for (const char* name : kStagedFiles) (void)::unlinkat(guard.fd, name, 0);
  return done;
}

}  // namespace keldra::platform::update
