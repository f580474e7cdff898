/*
 * Downloads a release, verifies it and puts its executable in place of the installed one.
 * selfReplace drives the path: fetchVerified gets the checksum list, the signature and the
 * archive, verifyRelease checks them and unpacks the binary, and replaceExecutable swaps the
 * files. The trust runs in a chain: the signing key vouches for the checksum list, the list for
 * the archive, and the archive supplies the binary. The installed file is not touched until that
 * chain has held. Restarting is a separate step, scheduleSelfRestart, which the caller has to ask
 * for.
 */
#include "platform/update/native.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/base/fields.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/sha256.h"
#include "lib/libarchive/reader.h"
#include "platform/update/settings.h"

namespace keldra::platform::update {

namespace fs = std::filesystem;

namespace {

// Created in the directory of the executable, so that the final rename stays within one file
// system.
constexpr const char* kNewExecutable = ".keldra.new";
constexpr int kAsideCopies = 20;
constexpr int kAttempts = 3;

// A path ending in a slash gives an empty name, so an archive entry "keldra/" does not match
// "keldra".
std::string_view LastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True for absolute paths and for those with a ".." element: "a/../b" climbs, "a..b" does not.
bool Climbs(std::string_view path) {
  if (path.starts_with('/')) return true;
  for (std::string_view part : strings::Split(path, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// Writes the whole content and returns success only after the file has been flushed, closed and
// checked. On failure a partial file may remain, which the caller removes.
Status WriteComplete(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail when a symbolic link sits at this path, instead of writing
  // through it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Failf("{}", std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A signal interrupted the call before anything was written; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Failf("{}", std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given at creation is masked by the umask, and a truncated old file keeps its own.
  const bool ok = ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  // The descriptor is closed in either case. When the mode or the flush failed, the errno saved
  // before close is the one to report.
  if (::close(fd) != 0 || !ok) return Failf("{}", std::strerror(ok ? errno : err));
  struct stat st {};
  // Checks the result by path, as a later start will see it. The execute test also fails on a file
  // system mounted with noexec.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != content.size() ||
      ::access(path.c_str(), X_OK) != 0) {
    return Failf("the new file is incomplete or not executable");
  }
  return Ok();
}

// Release assets are often served from a storage host that the forge redirects to.
constexpr int kMaxRedirects = 5;
// A value of its own so that download can recognise this refusal and stop retrying.
const Sentinel kErrUntrustedRedirect{"redirect refused"};

// One GET, following redirects to https (or loopback) addresses; the mirror's token goes only to
// the mirror's own host, whichever hop that is.
Result<httpclient::Response> GetFollowing(const Context& ctx, std::string url,
                                          const releaseSource& source,
                                          const NativeSettings& settings) {
  // Hop 0 is the original address. Five redirects are followed, so there are at most six requests;
  // a redirect in answer to the sixth is refused.
  for (int hop = 0;; ++hop) {
    // Built anew for each hop, so credentials set by authorize for one host are not carried to the
    // next. The timeout likewise applies to each hop, not to the whole chain.
    httpclient::Request req{
        .url = url,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.download_timeout),
        .max_body = kMaxDownloadBytes};
    req.aborted = [ctx] { return ctx.Done(); };
    source.authorize(req);
    auto answer = httpclient::Do(req);
    if (!answer) return answer;
    const bool redirect = answer->status == 301 || answer->status == 302 || answer->status == 303 ||
                          answer->status == 307 || answer->status == 308;
    if (!redirect) return answer;
    std::string next(strings::Trim(answer->Header("Location")));
    // A path alone is completed with the current scheme, host and port. A Location starting with
    // "//" names another host, so it is not treated as a path.
    if (next.starts_with('/') && !next.starts_with("//")) {
      auto here = httpclient::ParseURL(url);
      if (here) next = here->scheme + "://" + here->HostPort() + next;
    }
    if (hop >= kMaxRedirects || !TrustedTransport(next)) {
      return Fail(WrapAs(kErrUntrustedRedirect,
                         fmt::format("GET {}: redirected to an address not served over https", url),
                         Error("redirect refused")));
    }
    url = std::move(next);
  }
}

}  // namespace

std::string BuiltInSigningKey() { return KELDRA_RELEASE_SIGNING_KEY; }

std::string_view ReleaseOS() { return "linux"; }

std::string_view ReleaseArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  // No error here: the value becomes part of the asset name, and the update then fails if the
  // release has no such asset.
  return "unsupported";
#endif
}

std::string ArchiveAssetName(std::string_view tag) {
  // For tag "v1.4.0" on x86-64 this gives "keldra_v1.4.0_linux_amd64.tar.gz". The name must match
  // both the release's asset and its line in the checksum list.
  return fmt::format("keldra_{}_{}_{}.tar.gz", tag, ReleaseOS(), ReleaseArch());
}

// Expects lines of a sum and a file name; a directory before the name is ignored, so "<sum>
// dist/x.tar.gz" matches "x.tar.gz". The first match wins, and an empty result means that there is
// none.
std::string lookupSum(std::string_view sums, std::string_view asset) {
  for (std::string_view line : strings::Split(sums, "\n")) {
    auto fields = strings::Fields(line);
    if (fields.size() == 2 && LastElement(fields[1]) == asset) return std::string(fields[0]);
  }
  return "";
}

// Walks the gzipped tar in memory and returns the content of the first entry whose last path
// element is name. The entry may lie in a subdirectory, so "keldra_v1/keldra" is found, while
// "../keldra" is passed over.
Result<std::string> extractBinary(const std::string& packed, std::string_view name) {
  auto reader =
      libarchive::Reader::Open(packed, {libarchive::Filter::kGzip}, libarchive::Format::kTar);
  if (!reader) return Fail(reader.error());
  for (;;) {
    auto entry = reader->Next();
    if (!entry) return Fail(entry.error());
    if (!*entry) break;
    const std::string_view path = (*entry)->path;
    if (LastElement(path) != name || Climbs(path)) continue;
    // A link or directory of that name ends the search with an error; later entries are not tried.
    if (!(*entry)->regular) return Failf("{} in the archive is not a regular file", name);
    auto out = reader->Read(kMaxDownloadBytes);
    if (!out) return Fail(out.error());
    if (out->size() > kMaxDownloadBytes) return Failf("{} in the archive is too large", name);
    // A damaged stream can end early without an error: only the whole file will do.
    if (static_cast<std::int64_t>(out->size()) != (*entry)->size) {
      return Failf("{} in the archive is incomplete", name);
    }
    return std::move(*out);
  }
  return Failf("{} not found in archive", name);
}

// More than a lookup: it first deletes the copies left by earlier updates, then returns a free
// name for the file about to be moved.
Result<std::string> asideName(const std::string& exe) {
  const std::string base = exe + ".old";
  const fs::path dir =
      fs::path(exe).parent_path().empty() ? fs::path(".") : fs::path(exe).parent_path();
  const std::string prefix = fs::path(base).filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      // Failure is ignored: a copy that cannot be deleted just counts as taken below.
      fs::remove(it->path(), ignored);
    }
  }
  auto taken = [](const std::string& p) {
    std::error_code e;
    // The status of the link itself, so a dangling symbolic link still counts as taken.
    const bool there = fs::exists(fs::symlink_status(p, e));
    // When the path cannot be examined, for example for lack of permission, it is treated as taken
    // rather than risk overwriting something.
    return there || (e && e != std::errc::no_such_file_or_directory);
  };
  if (!taken(base)) return base;
  // With the plain name that makes 21 candidates: ".old", then ".old.1" to ".old.20".
  for (int i = 1; i <= kAsideCopies; ++i) {
    std::string name = base + "." + std::to_string(i);
    if (!taken(name)) return name;
  }
  return Failf("move current exe aside: {} and {} numbered copies are all in use — restart keldra",
               base, kAsideCopies);
}

// Writes the new file completely before the old one moves, so a full disk or a failed write leaves
// the installation as it was. Expects a resolved path, as installedExecutable returns it.
Status replaceExecutable(const std::string& exe, std::string_view content) {
  const fs::path dir = fs::path(exe).parent_path();
  const std::string fresh = (dir / kNewExecutable).string();
  if (auto st = WriteComplete(fresh, content); !st) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return Fail(Wrap("write new binary", st.error()));
  }
  auto aside = asideName(exe);
  if (!aside) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return Fail(aside.error());
  }
  // Renaming keeps the file itself, so a process running from it carries on under the new name.
  if (::rename(exe.c_str(), aside->c_str()) != 0) {
    const int err = errno;
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return Failf("move current exe aside: {}", std::strerror(err));
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    // errno is taken before the old executable is renamed back, since that call may change it.
    const int err = errno;
    (void)::rename(aside->c_str(), exe.c_str());
    return Failf("install new exe: {}", std::strerror(err));
  }
  return Ok();
}

// Checks the signature over the exact bytes of the checksum list, so sums must be passed as
// downloaded, without trimming or changed line ends. A missing key is an error, not a reason to
// skip the check.
Status verifySignature(std::string_view sums, std::string_view signature_text,
                       const NativeSettings& settings) {
  const std::string_view key_text = strings::Trim(settings.signing_key);
  if (key_text.empty()) {
    return Failf(
        "no release signing key is configured ({}): a downloaded release cannot be verified, so "
        "it is not installed",
        kSigningKeyVariable);
  }
  auto key = crypto::Base64Decode(key_text);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) {
    return Failf("the release signing key is not a base64 Ed25519 public key");
  }
  std::string signature(signature_text);
  // The signature may be 64 raw bytes or base64 text. Length tells them apart, since 64 bytes
  // encode to 88 characters with padding. Raw bytes are not trimmed, because a byte of the
  // signature may equal a space or a line break.
  if (signature.size() != crypto::kEd25519SignatureSize) {
    auto decoded = crypto::Base64Decode(strings::Trim(signature_text));
    signature = decoded ? *decoded : std::string();
  }
  if (!crypto::Ed25519Verify(*key, sums, signature)) {
    return Failf("{} is not signed by the release key; the release is not installed",
                 kChecksumAsset);
  }
  return Ok();
}

Result<std::string> download(const Context& ctx, const std::string& url,
                             const releaseSource& source, const NativeSettings& settings) {
  if (!TrustedTransport(url)) {
    return Failf("refusing to download {}: not served over https", url);
  }
  // Holds the latest failure, which is what the caller sees when the attempts run out.
  Error last("no attempt");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The wait grows with the square of the attempts made: none before the first, 1 retry_unit
    // before the second, 4 before the third. It ends early when the context is done.
    if (attempt > 1 && ctx.WaitFor((attempt - 1) * (attempt - 1) * settings.retry_unit)) {
      return Fail(ctx.Err().error());
    }
    auto answer = GetFollowing(ctx, url, source, settings);
    if (!answer) {
      last = answer.error();
      // Neither a cancelled context nor a refused redirect gets better by trying again.
      if (ctx.Done() || answer.error().Is(kErrUntrustedRedirect)) break;
      continue;
    }
    if (answer->status == 200) return std::move(answer->body);
    last = Error(fmt::format("GET {}: {}", url, answer->status_text));
    // A 4xx answer is final. Other statuses, such as 503, are retried while attempts remain.
    if (answer->status >= 400 && answer->status <= 499) break;
  }
  return Fail(last);
}

// Does the full check by itself, signature included, so it does not depend on what the caller
// checked before. The archive is unpacked only after its checksum matched.
Result<VerifiedRelease> verifyRelease(std::string tag, std::string sums, std::string signature,
                                      std::string archive, const NativeSettings& settings) {
  if (auto st = verifySignature(sums, signature, settings); !st) return Fail(st.error());
  // The tag is part of the name looked up, so a signed list from another release, which names its
  // own tag, has no matching line.
  const std::string asset = ArchiveAssetName(tag);
  const std::string want = lookupSum(sums, asset);
  if (want.empty()) {
    return Failf("the release publishes no checksum for {}; it is not installed", asset);
  }
  const std::string got = crypto::Sha256Hex(archive);
  // The published sum may use capital hex digits, so it is lowercased before the comparison.
  if (strings::ToLower(want) != got) {
    return Failf("checksum mismatch for {} (want {}, got {})", asset, want, got);
  }
  auto binary = extractBinary(archive, kExecutableName);
  if (!binary) return Fail(binary.error());
  return VerifiedRelease{.tag = std::move(tag),
                         .sums = std::move(sums),
                         .signature = std::move(signature),
                         .archive = std::move(archive),
                         .binary = std::move(*binary)};
}

// Finds the three assets by name and refuses the release before any download if one is missing. If
// a name occurs twice, the last one counts.
Result<VerifiedRelease> fetchVerified(const Context& ctx, const ghRelease& release,
                                      const releaseSource& source, const NativeSettings& settings) {
  const std::string asset = ArchiveAssetName(release.tag_name);
  std::string archive_url, sums_url, signature_url;
  for (const ghAsset& a : release.assets) {
    if (a.name == asset) archive_url = a.browser_download_url;
    if (a.name == kChecksumAsset) sums_url = a.browser_download_url;
    if (a.name == kSignatureAsset) signature_url = a.browser_download_url;
  }
  for (const auto& [url, name] : {std::pair{archive_url, asset},
                                  {sums_url, kChecksumAsset},
                                  {signature_url, kSignatureAsset}}) {
    if (url.empty()) {
      return Failf("no release asset \"{}\" for {}/{}", name, ReleaseOS(), ReleaseArch());
    }
  }
  // The small files first: a release that cannot be verified is not worth its archive.
  auto sums = download(ctx, sums_url, source, settings);
  if (!sums) return Fail(Wrap(fmt::format("download {}", kChecksumAsset), sums.error()));
  auto signature = download(ctx, signature_url, source, settings);
  if (!signature) return Fail(Wrap(fmt::format("download {}", kSignatureAsset), signature.error()));
  // verifyRelease repeats this check and the next; here they spare the archive download when the
  // list is unsigned or lacks this asset.
  if (auto st = verifySignature(*sums, *signature, settings); !st) return Fail(st.error());
  if (lookupSum(*sums, asset).empty()) {
    return Failf("the release publishes no checksum for {}; it is not installed", asset);
  }
  auto packed = download(ctx, archive_url, source, settings);
  if (!packed) return Fail(Wrap(fmt::format("download {}", asset), packed.error()));
  return verifyRelease(release.tag_name, std::move(*sums), std::move(*signature),
                       std::move(*packed), settings);
}

Result<std::string> installedExecutable(const NativeSettings& settings) {
  std::string exe = settings.executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return Failf("cannot find the running executable: {}", ec.message());
  }
  // The file that is replaced is the real one, never a link in front of it; one that cannot be
  // resolved is left alone.
  std::error_code ec;
  const fs::path real = fs::canonical(exe, ec);
  if (ec) return Failf("cannot resolve the executable {}: {}", exe, ec.message());
  return real.string();
}

// The directory is what matters: replacing the executable creates and renames entries in it and
// does not write to the old file. A may_write function in the settings decides instead of the
// system call.
bool executableWritable(const NativeSettings& settings) {
  auto exe = installedExecutable(settings);
  if (!exe) return false;
  const std::string dir = fs::path(*exe).parent_path().string();
  if (settings.may_write != nullptr) return settings.may_write(dir);
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

Status selfReplace(const Context& ctx, const ghRelease& release, const releaseSource& source,
                   const NativeSettings& settings) {
  auto verified = fetchVerified(ctx, release, source, settings);
  if (!verified) return Fail(verified.error());
  // Resolved after the release has been verified, so a path error shows up only once the download
  // is done.
  auto exe = installedExecutable(settings);
  if (!exe) return Fail(exe.error());
  return replaceExecutable(*exe, verified->binary);
}

// An empty result means that the process was not started by systemd, judged by the missing
// invocation id. With an id but no unit name, "keldra" is assumed.
std::string SystemdUnit(const NativeSettings& settings) {
  if (strings::Trim(settings.invocation_id).empty()) return "";
  std::string unit(strings::Trim(settings.systemd_unit));
  return unit.empty() ? "keldra" : unit;
}

// Hands the restart to systemd, because a child of this service would be stopped along with it.
// True means that systemd-run was started, not that the restart has succeeded; false means no unit
// or a failed start.
bool scheduleSelfRestart(const NativeSettings& settings) {
  const std::string unit = SystemdUnit(settings);
  if (unit.empty()) return false;
  // The timer fires about two seconds later, leaving this process time to finish its answer. With
  // --collect the transient unit is unloaded even if it failed.
  std::vector<std::string> args = {"systemd-run", "--on-active=2", "--collect",
                                   "systemctl",   "restart",       unit};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The transient unit needs nothing of this process's environment (secrets live there).
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path.data(), nullptr};
  // A session of its own: a signal to this process's group (a terminal closing, the caller
  // cleaning up after the update command) must not take the restart with it.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "systemd-run", nullptr, &attr, argv.data(), envp);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return false;
  // Released, not awaited: a thread of its own reaps it whenever it ends.
  std::thread([pid] {
    // Without this wait the ended child would stay a zombie for as long as this process runs. The
    // pid is captured by value, since the function returns before the thread ends.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace keldra::platform::update
