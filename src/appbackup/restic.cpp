#include "appbackup/restic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>

#include "appbackup/install.h"
#include "appbackup/jobfiles.h"
#include "appbackup/settings.h"
#include "lib/base/atomic_file.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"
#include "lib/env/search_path.h"

#ifndef KELDRA_RESTIC_VERSION
#define KELDRA_RESTIC_VERSION "0.19.1"
#endif
#ifndef KELDRA_RESTIC_SHA256
#define KELDRA_RESTIC_SHA256 ""
#endif

namespace keldra::appbackup {

namespace {

constexpr auto kVersionProbeLimit = std::chrono::seconds(10);
constexpr auto kKeyScanLimit = std::chrono::seconds(30);
// What restic 0.17 and later exit with when the repository does not exist; earlier releases
// exit 1 and say so in this line.
constexpr int kExitNoRepository = 10;
constexpr std::string_view kNoRepositoryLine = "Is there a repository at the following location?";

// Releases before 0.17 print kNoRepositoryLine after any failure to open the config file, a
// server that does not answer included: only a config file that is plainly absent means that
// there is no repository to open (and one may be created).
bool ReportsNoRepository(std::string_view output) {
  if (output.find(kNoRepositoryLine) == std::string_view::npos) return false;
  for (std::string_view absent :
       {"no such file or directory", "file does not exist", "The specified key does not exist",
        "The specified bucket does not exist"}) {
    if (output.find(absent) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// A file in the temporary directory, owner-only, holding one secret for one command; removed
// with the object.
class SecretFile {
 public:
  static Result<SecretFile> Write(std::string_view pattern, std::string_view content) {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    std::string tmpl = dir + "/" + std::string(pattern);
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Failf("create secret file: {}", std::strerror(errno));
    SecretFile file(tmpl);
    if (::fchmod(fd, 0600) != 0) {
      ::close(fd);
      return Failf("chmod {}: {}", tmpl, std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Failf("write {}: {}", tmpl, std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Failf("write {}: {}", tmpl, std::strerror(errno));
    return file;
  }
  SecretFile(SecretFile&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  SecretFile& operator=(SecretFile&&) = delete;
  ~SecretFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  explicit SecretFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

namespace {

std::optional<std::string> DecodeTagJSON(std::string_view rest, bool allow_plain) {
  if (auto raw = crypto::Base64URLDecode(rest)) return *raw;
  if (allow_plain) return std::string(rest);
  return std::nullopt;
}

template <typename T>
bool ParseInto(std::string_view text, T& out) {
  try {
    auto j = nlohmann::json::parse(text);
    if constexpr (record::HasFields<T>) {
      if (!j.is_object()) return false;
      record::FromJson(j, out);
    } else {
      j.get_to(out);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string TagJSON(const record::OrderedJson& j) {
  return crypto::Base64URLEncode(
      j.dump(-1, ' ', false, record::OrderedJson::error_handler_t::strict));
}

Result<std::vector<Snapshot>> ParseSnapshots(const std::string& output) {
  std::vector<Snapshot> out;
  try {
    auto list = nlohmann::json::parse(output);
    if (list.is_null()) return out;
    for (const auto& e : list) {
      Snapshot s;
      s.id = e.value("id", "");
      s.short_id = e.value("short_id", "");
      if (auto t = e.find("time"); t != e.end() && t->is_string()) {
        if (auto parsed = ParseRFC3339(t->get<std::string>())) s.time = *parsed;
      }
      s.hostname = e.value("hostname", "");
      if (auto p = e.find("paths"); p != e.end() && p->is_array()) p->get_to(s.paths);
      if (auto t = e.find("tags"); t != e.end() && t->is_array()) t->get_to(s.tags);
      if (auto sum = e.find("summary"); sum != e.end() && sum->is_object()) {
        s.size = sum->value("total_bytes_processed", std::int64_t{0});
        s.size_added = sum->value("data_added", std::int64_t{0});
      }
      s.project = TagValue(s.tags, "project");
      s.kind = TagValue(s.tags, "kind");
      s.site = TagValue(s.tags, "site");
      s.images = DecodeImagesTag(s.tags);
      s.moves = DecodeMovesTag(s.tags);
      s.manifest = DecodeManifestTag(s.tags);
      out.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    return Failf("parse snapshots: {} (output: {})", e.what(), FirstLines(output, 2));
  }
  return out;
}

}  // namespace

namespace {

// Where the versions that executables answered are kept, by path, in the data directory.
constexpr const char* kKnownVersionsFile = "restic-versions.json";
// More paths than any one installation runs: a longer list starts afresh.
constexpr std::size_t kMostKnownVersions = 16;
// A file whose time stamps are this recent may still be changing within their granularity (a
// few milliseconds), under the same identity: its answer is asked again next time.
constexpr auto kSettledAfter = std::chrono::seconds(1);

// What tells one file from another at a path: any write, rename or replacement changes it.
struct FileIdentity {
  std::string text;
  bool settled = false;  // its time stamps are older than kSettledAfter
};

std::optional<FileIdentity> IdentityOf(const std::string& executable) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto at = [](const timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  const auto newest = std::max(at(st.st_mtim), at(st.st_ctim));
  return FileIdentity{.text = fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", st.st_dev, st.st_ino,
                                          st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                          st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
                      .settled = newest < std::chrono::system_clock::now() - kSettledAfter};
}

// InstalledVersion, asked once per file: the answer is kept in the data directory with the
// file's identity (device, inode, size and both change times), and while the file at the path
// is that same file its answer cannot differ. Each question starts a process of its own, which
// costs a fifth of a second, as much as the rest of a small backup adds to restic's own time.
std::string KnownVersion(const std::string& data_dir, const std::string& executable) {
  auto before = IdentityOf(executable);
  if (!before || data_dir.empty()) return InstalledVersion(executable);
  const std::string file = path::Join(data_dir, kKnownVersionsFile);
  nlohmann::json known = nlohmann::json::object();
  try {
    if (auto text = ReadRegularFile(file, 64 * 1024)) {
      auto parsed = nlohmann::json::parse(*text);
      if (parsed.is_object()) known = std::move(parsed);
    }
    if (auto it = known.find(executable);
        it != known.end() && it->is_object() && it->value("file", "") == before->text) {
      if (std::string version = it->value("version", ""); !version.empty()) return version;
    }
  } catch (const std::exception&) {
    known = nlohmann::json::object();  // unreadable: asked again and written afresh
  }
  std::string version = InstalledVersion(executable);
  auto after = IdentityOf(executable);
  if (version.empty() || !after || after->text != before->text || !after->settled) return version;
  try {
    if (known.size() >= kMostKnownVersions && !known.contains(executable)) {
      known = nlohmann::json::object();
    }
    known[executable] = {{"file", after->text}, {"version", version}};
    // Kept for next time only: a file that cannot be written costs the next job a probe.
    (void)keldra::WriteFileAtomic(file, known.dump(2), 0644);
  } catch (const std::exception&) {
  }
  return version;
}

// The executable when it is the pinned file: a regular file with the pinned digest that
// reports the pinned version.
Result<std::string> CheckPinned(const std::string& data_dir, const std::string& exe,
                                const ResticPin& pin) {
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0) return Failf("no restic at {}", exe);
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", exe);
  auto bytes = ReadFileIfExists(exe);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return Failf("no restic at {}", exe);
  std::string digest = crypto::Sha256Hex(**bytes);
  if (digest != pin.sha256) {
    return Failf("checksum mismatch for {}: got {}, want {}", exe, digest, pin.sha256);
  }
  std::string version = KnownVersion(data_dir, exe);
  if (version != pin.version) {
    return Failf("installed restic reports version {}, expected {}", strings::Quoted(version),
                 pin.version);
  }
  return exe;
}

// "bin/restic" when it is the pinned release: it answers with the pinned version and, when the
// build compiles in a digest, has that digest.
Result<ResticInUse> AcceptInstalled(const std::string& data_dir, const ResticPin& pin) {
  const std::string exe = InstalledPath(data_dir);
  if (!pin.sha256.empty()) {
    auto checked = CheckPinned(data_dir, exe, pin);
    if (!checked) return Fail(checked.error());
    return ResticInUse{exe, pin.version, "pinned",
                       fmt::format("restic {} installed under the data directory, with the "
                                   "digest this build pins",
                                   pin.version)};
  }
  std::string version = KnownVersion(data_dir, exe);
  if (version.empty()) return Failf("no restic at {}", exe);
  if (version != pin.version) {
    return Failf("installed restic reports version {}, expected {}", strings::Quoted(version),
                 pin.version);
  }
  return ResticInUse{
      exe, version, "pinned",
      fmt::format("restic {} installed under the data directory from its release", version)};
}

// The last installation that failed, kept in the data directory: the status says why the
// pinned release does not run, and a release location that could not be reached is not asked
// again on every use (each attempt can take as long as the network lets a connection hang).
constexpr const char* kInstallAttemptFile = "restic-install.json";
constexpr auto kRetryUnreachableAfter = std::chrono::minutes(10);

struct InstallAttempt {
  std::string release_url;
  bool unreachable = false;
  std::string error;
  std::chrono::system_clock::time_point at{};
};

// The last failed installation from this release location; none when it was another one.
std::optional<InstallAttempt> LastAttempt(const std::string& data_dir, const std::string& url) {
  auto text = ReadRegularFile(path::Join(data_dir, kInstallAttemptFile), 64 * 1024);
  if (!text) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*text);
    InstallAttempt a{.release_url = j.value("release_url", ""),
                     .unreachable = j.value("unreachable", false),
                     .error = j.value("error", "")};
    auto at = ParseRFC3339(j.value("at", ""));
    if (!at || a.release_url != url || a.error.empty()) return std::nullopt;
    a.at = *at;
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void RecordAttempt(const std::string& data_dir, const InstallAttempt& a) {
  nlohmann::json j{{"release_url", a.release_url},
                   {"unreachable", a.unreachable},
                   {"error", a.error},
                   {"at", FormatRFC3339(a.at)}};
  // Kept for the status and the next attempt only: a file that cannot be written costs the next
  // use another attempt.
  (void)keldra::WriteFileAtomic(path::Join(data_dir, kInstallAttemptFile), j.dump(2), 0600);
}

void ForgetAttempt(const std::string& data_dir) {
  ::unlink(path::Join(data_dir, kInstallAttemptFile).c_str());
}

std::string UnreachableWhy(const ResticPin& pin, const InstallAttempt& a) {
  return fmt::format("restic {} could not be fetched: {}", pin.version, a.error);
}

// The restic on PATH, once it is recent enough; `why` says why the pinned one does not run.
Result<ResticInUse> PathRestic(const std::string& data_dir, const ResticChoice& choice,
                               const std::string& why) {
  const std::string advice =
      fmt::format("install restic {} or later (Debian: apt install restic) or name one with {}",
                  kMinimumResticVersion, kResticVariable);
  if (choice.on_path.empty()) return Failf("no restic found ({}): {}", why, advice);
  std::string version = KnownVersion(data_dir, choice.on_path);
  if (version.empty()) {
    return Failf("{} does not answer as restic ({}): {}", choice.on_path, why, advice);
  }
  if (!RecentEnough(version)) {
    return Failf("{} is restic {}, older than {}: {}", choice.on_path, version,
                 kMinimumResticVersion, advice);
  }
  return ResticInUse{choice.on_path, version, "path",
                     fmt::format("{}; the restic on PATH runs instead", why)};
}

// Fetches and installs the pinned release, then asks it for its version.
Status InstallPinned(const Context& ctx, const std::string& data_dir, const ResticChoice& choice) {
  const std::string exe = InstalledPath(data_dir);
  auto st = InstallRestic(ctx, {choice.release_url, choice.pin.version, choice.pin.sha256}, exe);
  if (!st) return st;
  if (std::string version = InstalledVersion(exe); version != choice.pin.version) {
    return Failf("installed restic reports version {}, expected {}", strings::Quoted(version),
                 choice.pin.version);
  }
  return Ok();
}

}  // namespace

ResticPin CompiledPin() { return {KELDRA_RESTIC_VERSION, KELDRA_RESTIC_SHA256}; }

ResticChoice ChooseRestic(const std::string& named, const std::string& release_url) {
  ResticChoice choice{named, CompiledPin(), release_url, env::FindExecutable("restic")};
  if (choice.release_url.empty()) {
    choice.release_url =
        "https://github.com/restic/restic/releases/download/v" + choice.pin.version;
  }
  return choice;
}

std::string InstalledPath(const std::string& data_dir) {
  return path::Join(path::Join(data_dir, "bin"), "restic");
}

std::string InstalledVersion(const std::string& executable) {
  if (executable.empty() || !path::Exists(executable)) return "";
  SystemCommandRunner runner;
  Command cmd{executable, {"version"}, {}, "", kVersionProbeLimit};
  CommandOutput r = runner.Run(Context::Background(), cmd);
  if (!r.err) return "";
  auto words = strings::SplitList(r.output, " ");
  if (words.size() < 2 || words[0] != "restic") return "";
  std::string_view version = words[1];
  return std::string(strings::Trim(version.substr(0, version.find('\n'))));
}

bool VersionAtLeast(std::string_view version, std::string_view minimum) {
  // Numeric parts in order; a suffix ("0.16.4-dev") counts as its numbers. A part too large
  // for a number counts as the largest one.
  auto parts = [](std::string_view v) {
    constexpr long kLargest = std::numeric_limits<long>::max();
    std::vector<long> out;
    for (std::string_view p :
         strings::Split(v.substr(0, v.find_first_not_of("0123456789.")), ".")) {
      long n = 0;
      for (char c : p) n = n > (kLargest - 9) / 10 ? kLargest : n * 10 + (c - '0');
      out.push_back(n);
    }
    return out;
  };
  if (version.empty() || version[0] < '0' || version[0] > '9') return false;
  return parts(version) >= parts(minimum);
}

bool RecentEnough(std::string_view version) {
  return VersionAtLeast(version, kMinimumResticVersion);
}

Result<ResticInUse> FindRestic(const std::string& data_dir, const ResticChoice& choice) {
  if (!choice.named.empty()) {
    std::string version = KnownVersion(data_dir, choice.named);
    if (version.empty()) {
      return Failf("restic {} is missing or does not answer as restic", choice.named);
    }
    return ResticInUse{choice.named, version, "named", fmt::format("named by {}", kResticVariable)};
  }
  auto pinned = AcceptInstalled(data_dir, choice.pin);
  if (pinned) return pinned;
  if (choice.release_url.empty()) {
    return PathRestic(data_dir, choice,
                      pinned.error().Message() + ", and no restic release location is set");
  }
  if (auto last = LastAttempt(data_dir, choice.release_url)) {
    if (!last->unreachable) {
      return Failf("restic {} could not be installed: {}", choice.pin.version, last->error);
    }
    return PathRestic(data_dir, choice, UnreachableWhy(choice.pin, *last));
  }
  auto fallback = PathRestic(
      data_dir, choice,
      fmt::format("restic {} is not installed yet; it is fetched when the repository is saved or "
                  "used",
                  choice.pin.version));
  if (fallback) return fallback;
  return Fail(WrapAs(kErrResticNotInstalled, fallback.error().Message(), fallback.error()));
}

Result<ResticInUse> EnsureRestic(const Context& ctx, const std::string& data_dir,
                                 const ResticChoice& choice) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  if (!choice.named.empty() || choice.release_url.empty()) return FindRestic(data_dir, choice);
  if (auto pinned = AcceptInstalled(data_dir, choice.pin)) return pinned;
  // One installation at a time, also with a job's helper that shares the data directory: the
  // second finds the first one's file in place.
  const std::string bin = path::Join(data_dir, "bin");
  std::error_code ec;
  std::filesystem::create_directories(bin, ec);
  if (ec) return Failf("create {}: {}", bin, ec.message());
  auto lock = FileLock::Take(path::Join(bin, "restic-install"));
  if (!lock) return Fail(lock.error());
  if (auto pinned = AcceptInstalled(data_dir, choice.pin)) return pinned;

  const auto now = std::chrono::system_clock::now();
  if (auto last = LastAttempt(data_dir, choice.release_url);
      last && last->unreachable && last->at <= now && now - last->at < kRetryUnreachableAfter) {
    if (auto fallback = PathRestic(data_dir, choice, UnreachableWhy(choice.pin, *last))) {
      return fallback;
    }
  }
  Status installed = InstallPinned(ctx, data_dir, choice);
  if (installed) {
    ForgetAttempt(data_dir);
    return AcceptInstalled(data_dir, choice.pin);
  }
  if (ctx.Done()) return Fail(installed.error());
  InstallAttempt attempt{.release_url = choice.release_url,
                         .unreachable = installed.error().Is(kErrReleaseUnreachable),
                         .error = installed.error().Message(),
                         .at = now};
  RecordAttempt(data_dir, attempt);
  // A release that arrived and was refused is never stepped around; only one that could not be
  // fetched leaves the machine's own restic to run, so that a machine offline keeps backing up.
  if (!attempt.unreachable) return Fail(installed.error());
  auto fallback = PathRestic(data_dir, choice, UnreachableWhy(choice.pin, attempt));
  if (fallback) return fallback;
  return Fail(WrapAs(kErrReleaseUnreachable, fallback.error().Message(), installed.error()));
}

Result<std::string> EnsureBinary(const Context& ctx, const std::string& data_dir,
                                 const ResticChoice& choice) {
  auto restic = EnsureRestic(ctx, data_dir, choice);
  if (!restic) return Fail(restic.error());
  return restic->path;
}

std::string RepoURL(const RepoConfig& c) {
  if (c.backend == "local") return c.path;
  if (c.backend == "sftp") {
    return fmt::format("sftp:{}{}:{}", c.user.empty() ? "" : c.user + "@", c.host, c.remote_path);
  }
  if (c.backend == "s3") {
    std::string_view endpoint = c.endpoint;
    if (endpoint.starts_with("https://")) endpoint.remove_prefix(8);
    if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    std::string_view prefix = c.prefix;
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    return fmt::format("s3:{}/{}{}", endpoint, c.bucket,
                       prefix.empty() ? std::string() : "/" + std::string(prefix));
  }
  return "";
}

Status CheckSSHHost(std::string_view host) {
  static const std::regex kHost(
      R"(^([A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?|\[[0-9A-Fa-f:.]{2,45}\])$)");
  // The pattern's matcher recurses once per character: what cannot match is not handed to it.
  if (host.size() > 253 || !std::regex_match(host.begin(), host.end(), kHost)) {
    return Failf("invalid SSH host {}", strings::Quoted(host));
  }
  return Ok();
}

Status CheckSSHUser(std::string_view user) {
  static const std::regex kUser(R"(^[A-Za-z_][A-Za-z0-9_.-]{0,31}$)");
  if (user.size() > 32 || !std::regex_match(user.begin(), user.end(), kUser)) {
    return Failf("invalid SSH user {}", strings::Quoted(user));
  }
  return Ok();
}

Result<ResolvedRepo> Resolve(const std::string& password, const std::string& s3_secret_key,
                             const std::string& ssh_private_key, const RepoConfig& config) {
  if (config.backend == "sftp") {
    if (auto st = CheckSSHHost(config.host); !st) return Fail(st.error());
    if (!config.user.empty()) {
      if (auto st = CheckSSHUser(config.user); !st) return Fail(st.error());
    }
  }
  ResolvedRepo repo;
  repo.url = RepoURL(config);
  if (!config.no_password) repo.env["RESTIC_PASSWORD"] = password;
  if (config.backend == "s3") {
    repo.env["AWS_ACCESS_KEY_ID"] = config.access_key_id;
    repo.env["AWS_SECRET_ACCESS_KEY"] = s3_secret_key;
    if (!config.region.empty()) repo.env["AWS_DEFAULT_REGION"] = config.region;
  }
  repo.ssh_private_key = ssh_private_key;
  repo.no_password = config.no_password;
  if (config.backend == "sftp") {
    repo.ssh_port = config.port;
    repo.ssh_known_hosts = config.ssh_known_hosts;
  }
  return repo;
}

Status CheckSnapshotID(std::string_view id) {
  static const std::regex kID("^[0-9a-f]{8,64}$");
  if (id.size() > 64 || !std::regex_match(id.begin(), id.end(), kID)) {
    return Failf("invalid snapshot id {}", strings::Quoted(id));
  }
  return Ok();
}

Result<std::string> ScanHostKeys(const Context& ctx, const std::string& host, int port) {
  if (auto st = CheckSSHHost(host); !st) return Fail(st.error());
  std::string bare = host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  std::vector<std::string> args{"-T", "10"};
  if (port != 0) args.insert(args.end(), {"-p", std::to_string(port)});
  args.insert(args.end(), {"--", bare});
  SystemCommandRunner runner;
  Command cmd{"ssh-keyscan", args, {}, "", kKeyScanLimit};
  CommandOutput r = runner.Run(ctx, cmd);
  std::vector<std::string> keys;
  for (std::string_view line : strings::Split(r.output, "\n")) {
    line = strings::Trim(line);
    // Comments and progress go to standard error, which is mixed in: only key lines count.
    if (line.empty() || line.starts_with('#') || strings::SplitList(line, " ").size() != 3) {
      continue;
    }
    keys.emplace_back(line);
  }
  if (keys.empty()) {
    // ssh-keyscan says nothing when nothing answers; a scanner that did not start says why.
    std::string why = FirstLines(r.output, 2);
    if (why.empty() && r.err) {
      why = "the server offered none";
    } else if (why.empty() && r.exit_code > 0) {
      why = "no SSH server answered";
    } else if (why.empty()) {
      why = r.err.error().Message();
    }
    return Failf("no SSH host key from {} port {}: {}", host, port == 0 ? 22 : port, why);
  }
  return strings::Join(keys, "\n") + "\n";
}

// The ssh command restic starts for an SFTP repository. It accepts only the host keys pinned
// when the repository was set up (never one it has not seen), and the user and host come after
// "--", checked to be plain names. restic splits the command at blanks, so no word may hold
// one; the key and host-key files live for this command only.
Result<std::string> Runner::SFTPCommand(std::optional<SecretFile>& key_file,
                                        std::optional<SecretFile>& hosts_file) const {
  std::string_view target = std::string_view(repo_.url).substr(5);
  target = target.substr(0, target.find(':'));
  std::string_view host = target;
  if (auto at = target.rfind('@'); at != std::string_view::npos) {
    if (auto st = CheckSSHUser(target.substr(0, at)); !st) return Fail(st.error());
    host = target.substr(at + 1);
  }
  if (auto st = CheckSSHHost(host); !st) return Fail(st.error());
  if (strings::Trim(repo_.ssh_known_hosts).empty()) {
    return Failf(
        "the SSH host key of {} is not pinned: test and save the repository again to take it",
        host);
  }
  auto hosts = SecretFile::Write("kd-restic-hosts-XXXXXX", repo_.ssh_known_hosts);
  if (!hosts) return Fail(hosts.error());
  std::vector<std::string> ssh{"ssh",
                               "-o",
                               "BatchMode=yes",
                               "-o",
                               "StrictHostKeyChecking=yes",
                               "-o",
                               "UserKnownHostsFile=" + hosts->Path(),
                               "-o",
                               "GlobalKnownHostsFile=/dev/null"};
  hosts_file.emplace(std::move(*hosts));
  int port = ssh_port_ != 0 ? ssh_port_ : repo_.ssh_port;
  if (port != 0 && port != 22) ssh.insert(ssh.end(), {"-p", std::to_string(port)});
  if (!strings::Trim(repo_.ssh_private_key).empty()) {
    auto f = SecretFile::Write("kd-restic-key-XXXXXX",
                               std::string(strings::Trim(repo_.ssh_private_key)) + "\n");
    if (!f) return Fail(f.error());
    ssh.insert(ssh.end(), {"-o", "IdentitiesOnly=yes", "-i", f->Path()});
    key_file.emplace(std::move(*f));
  }
  ssh.insert(ssh.end(), {"-s", "--", std::string(target), "sftp"});
  for (const auto& word : ssh) {
    if (word.find_first_of(" \t\n\"'\\") != std::string::npos) {
      return Failf("cannot hand {} to ssh through restic", strings::Quoted(word));
    }
  }
  return strings::Join(ssh, " ");
}

CommandOutput Runner::Run(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"-r", repo_.url};
  std::optional<SecretFile> key_file;
  std::optional<SecretFile> hosts_file;
  std::optional<SecretFile> password_file;
  auto failed = [](Error err) {
    CommandOutput r;
    r.err = Fail(std::move(err));
    return r;
  };
  if (repo_.url.starts_with("sftp:")) {
    auto command = SFTPCommand(key_file, hosts_file);
    if (!command) return failed(command.error());
    argv.push_back("-o");
    argv.push_back("sftp.command=" + *command);
  }
  if (repo_.no_password) argv.push_back("--insecure-no-password");
  argv.insert(argv.end(), args.begin(), args.end());

  // The password goes to restic through a file of this command only, never through the
  // environment, which other processes of the same user can read.
  std::vector<std::string> overrides{"RESTIC_PROGRESS_FPS=0"};
  for (const auto& [name, value] : repo_.env) {
    if (name == "RESTIC_PASSWORD") {
      auto f = SecretFile::Write("kd-restic-pw-XXXXXX", value);
      if (!f) return failed(f.error());
      overrides.push_back("RESTIC_PASSWORD_FILE=" + f->Path());
      password_file.emplace(std::move(*f));
    } else {
      overrides.push_back(name + "=" + value);
    }
  }
  std::vector<std::string> removed{"RESTIC_PASSWORD", "RESTIC_PASSWORD_FILE",
                                   "RESTIC_PASSWORD_COMMAND", "RESTIC_REPOSITORY",
                                   "RESTIC_REPOSITORY_FILE"};
  SystemCommandRunner runner;
  CommandOutput r =
      runner.Run(ctx, Command{executable_, argv, MergedEnv(overrides, removed), "", {}});
  // A release that does not know the flag stops at it (0.14 reads the command's first word as
  // an unknown command): say what is wrong instead of echoing that.
  if (!r.err && repo_.no_password &&
      (r.output.find("unknown flag: --insecure-no-password") != std::string::npos ||
       r.output.starts_with("unknown command"))) {
    std::string version = InstalledVersion(executable_);
    if (!version.empty() && !VersionAtLeast(version, kNoPasswordResticVersion)) {
      r.output = NoPasswordRefusal(executable_, version);
    }
  }
  return r;
}

Status Runner::EnsureRepo(const Context& ctx) const {
  CommandOutput probe = Run(ctx, {"cat", "config"});
  if (probe.err) return Ok();
  bool missing = probe.exit_code == kExitNoRepository ||
                 (probe.exit_code == 1 && ReportsNoRepository(probe.output));
  if (!missing) return Fail(OutputError("restic cat config", probe, 3));
  std::vector<std::string> init{"init"};
  if (repo_.no_password) init.push_back("--insecure-no-password");
  CommandOutput r = Run(ctx, init);
  if (!r.err && r.output.find("already initialized") == std::string::npos) {
    return Fail(OutputError("restic init", r, 3));
  }
  // Read back what init wrote: a store that accepts the files but cannot hand them back (or
  // hands back something else) is refused now, not by the first job.
  CommandOutput back = Run(ctx, {"cat", "config"});
  if (!back.err) {
    return Fail(
        OutputError("the repository was initialised, but restic cannot read its config back: "
                    "restic cat config",
                    back, 3));
  }
  return Ok();
}

Result<std::vector<Snapshot>> Runner::Snapshots(const Context& ctx,
                                                const std::vector<std::string>& tags) const {
  std::vector<std::string> args{"snapshots", "--json", "--no-lock"};
  for (const auto& t : tags) {
    args.push_back("--tag");
    args.push_back(t);
  }
  CommandOutput r = Run(ctx, args);
  if (!r.err) return Fail(OutputError("restic snapshots", r, 3));
  return ParseSnapshots(r.output);
}

Result<Snapshot> Runner::FindSnapshot(const Context& ctx, const std::string& id) const {
  if (auto st = CheckSnapshotID(id); !st) return Fail(st.error());
  CommandOutput r = Run(ctx, {"snapshots", "--json", "--no-lock", "--", id});
  if (!r.err) return Fail(OutputError("restic snapshots", r, 3));
  auto list = ParseSnapshots(r.output);
  if (!list) return Fail(list.error());
  for (Snapshot& s : *list) {
    if (s.id.starts_with(id)) return std::move(s);
  }
  return Failf("snapshot {} not found", id);
}

Result<RepoStats> Runner::Stats(const Context& ctx) const {
  CommandOutput r = Run(ctx, {"stats", "--json", "--mode", "raw-data", "--no-lock"});
  if (!r.err) return Fail(OutputError("restic stats", r, 3));
  try {
    auto j = nlohmann::json::parse(r.output);
    RepoStats s;
    s.total_size = j.value("total_size", std::int64_t{0});
    s.uncompressed_size = j.value("total_uncompressed_size", std::int64_t{0});
    s.compression_ratio = j.value("compression_ratio", 0.0);
    s.snapshot_count = j.value("snapshots_count", 0);
    return s;
  } catch (const std::exception& e) {
    return Failf("parse stats: {} (output: {})", e.what(), FirstLines(r.output, 2));
  }
}

Status Runner::Forget(const Context& ctx, const std::string& id) const {
  if (auto st = CheckSnapshotID(id); !st) return st;
  CommandOutput r = Run(ctx, {"forget", "--prune", "--retry-lock", "30s", "--", id});
  // Releases before 0.16 cannot wait for a lock: they forget at once or report it held.
  if (!r.err && r.output.find("unknown flag: --retry-lock") != std::string::npos) {
    r = Run(ctx, {"forget", "--prune", "--", id});
  }
  if (!r.err) return Fail(OutputError(fmt::format("restic forget {}", id), r, 3));
  return Ok();
}

std::vector<std::string> BuildTags(const std::string& project, const std::string& kind,
                                   const std::string& host, const StringMap& images,
                                   const std::vector<SnapshotMove>& moves) {
  std::vector<std::string> tags{"project=" + project, "kind=" + kind};
  if (!host.empty()) tags.push_back("host=" + host);
  try {
    if (!images.empty()) tags.push_back("images=" + TagJSON(record::OrderedJson(images)));
  } catch (const std::exception&) {
  }
  try {
    if (!moves.empty()) {
      tags.push_back("moves=" + TagJSON(record::Codec<std::vector<SnapshotMove>>::Json(moves)));
    }
  } catch (const std::exception&) {
  }
  return tags;
}

std::string ManifestTag(const Manifest& manifest) {
  try {
    return "manifest=" + TagJSON(record::ToJson(manifest));
  } catch (const std::exception&) {
    return "";
  }
}

std::string TagValue(const std::vector<std::string>& tags, std::string_view key) {
  std::string prefix = std::string(key) + "=";
  for (const auto& t : tags) {
    if (t.starts_with(prefix)) return t.substr(prefix.size());
  }
  return "";
}

StringMap DecodeImagesTag(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (!t.starts_with("images=")) continue;
    std::string_view rest = std::string_view(t).substr(7);
    StringMap images;
    if (auto raw = DecodeTagJSON(rest, false); raw && ParseInto(*raw, images)) return images;
    if (ParseInto(rest, images)) return images;
  }
  return {};
}

std::vector<SnapshotMove> DecodeMovesTag(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (!t.starts_with("moves=")) continue;
    auto raw = DecodeTagJSON(std::string_view(t).substr(6), false);
    if (!raw) continue;
    try {
      auto j = nlohmann::json::parse(*raw);
      if (!j.is_array()) continue;
      std::vector<SnapshotMove> moves;
      record::Codec<std::vector<SnapshotMove>>::Get(j, moves, "moves");
      return moves;
    } catch (const std::exception&) {
    }
  }
  return {};
}

std::optional<Manifest> DecodeManifestTag(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (!t.starts_with("manifest=")) continue;
    auto raw = DecodeTagJSON(std::string_view(t).substr(9), false);
    Manifest m;
    if (raw && ParseInto(*raw, m) && !m.project.empty()) return m;
  }
  return std::nullopt;
}

std::string NoPasswordRefusal(const std::string& executable, const std::string& version) {
  return fmt::format(
      "a repository without password needs restic {} or later, and the restic in use ({}) is {}: "
      "give the repository a password, or name a newer restic with {}",
      kNoPasswordResticVersion.substr(0, kNoPasswordResticVersion.rfind('.')), executable, version,
      kResticVariable);
}

std::string FirstLines(std::string_view text, std::size_t n) {
  text = strings::Trim(text);
  if (text.empty()) return "";
  std::vector<std::string> lines;
  for (std::string_view line : strings::Split(text, "\n")) {
    if (lines.size() == n) break;
    lines.emplace_back(line);
  }
  return strings::Join(lines, "; ");
}

}  // namespace keldra::appbackup

namespace keldra::appbackup {

Error OutputError(std::string_view what, const CommandOutput& r, std::size_t n) {
  return Wrap(fmt::format("{}: {}", what, FirstLines(r.output, n)), r.err.error());
}

}  // namespace keldra::appbackup
