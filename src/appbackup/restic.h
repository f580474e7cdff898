#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appbackup/process.h"
#include "appbackup/records.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// Every call of restic goes through here: which executable may run, the repository string and
// environment of a stored repository, the fixed global options, the JSON answers, and the tags
// through which each snapshot carries its application's identity and a manifest for restoring
// it on a node that has never seen the application.
namespace keldra::appbackup {

// One image change recorded by an update snapshot.
struct SnapshotMove {
  std::string service;
  std::string from;
  std::string to;
};

constexpr auto Fields(record::Of<SnapshotMove>) {
  return std::tuple{record::F("service", &SnapshotMove::service),
                    record::F("from", &SnapshotMove::from), record::F("to", &SnapshotMove::to)};
}

// What a snapshot needs to be restored on a node that has never seen the application.
struct Manifest {
  int v = 1;
  std::string project;
  std::string site;
  std::string host;
  std::string project_dir;
  std::vector<std::string> compose_files;
  std::vector<BackupPath> paths;  // sizes cleared
  StringMap images;
};

constexpr auto Fields(record::Of<Manifest>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("v", &Manifest::v),
      F("project", &Manifest::project),
      F("site", &Manifest::site, kOmitEmpty),
      F("host", &Manifest::host, kOmitEmpty),
      F("project_dir", &Manifest::project_dir),
      F<NullableList<record::Codec<std::string>>>("compose_files", &Manifest::compose_files),
      F<NullableList<record::Codec<BackupPath>>>("paths", &Manifest::paths),
      F("images", &Manifest::images, kOmitEmpty)};
}

// One restic snapshot as the system shows it.
struct Snapshot {
  std::string id;
  std::string short_id;
  TimePoint time{};
  std::string hostname;
  std::string project;
  std::string kind;
  std::vector<std::string> paths;
  std::vector<std::string> tags;
  StringMap images;
  std::vector<SnapshotMove> moves;
  std::string site;
  std::optional<Manifest> manifest;
  std::int64_t size = 0;
  std::int64_t size_added = 0;
};

constexpr auto Fields(record::Of<Snapshot>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("id", &Snapshot::id),
                    F("short_id", &Snapshot::short_id),
                    F("time", &Snapshot::time),
                    F("hostname", &Snapshot::hostname),
                    F("project", &Snapshot::project),
                    F("kind", &Snapshot::kind),
                    F<NullableList<record::Codec<std::string>>>("paths", &Snapshot::paths),
                    F<NullableList<record::Codec<std::string>>>("tags", &Snapshot::tags),
                    F("images", &Snapshot::images, kOmitEmpty),
                    F("moves", &Snapshot::moves, kOmitEmpty),
                    F("site", &Snapshot::site, kOmitEmpty),
                    F("manifest", &Snapshot::manifest, kOmitEmpty),
                    F("size", &Snapshot::size, kOmitEmpty),
                    F("size_added", &Snapshot::size_added, kOmitEmpty)};
}

struct RepoStats {
  std::int64_t total_size = 0;
  std::int64_t uncompressed_size = 0;
  double compression_ratio = 0;
  int snapshot_count = 0;
};

constexpr auto Fields(record::Of<RepoStats>) {
  using record::F;
  return std::tuple{F("total_size", &RepoStats::total_size),
                    F("uncompressed_size", &RepoStats::uncompressed_size),
                    F("compression_ratio", &RepoStats::compression_ratio),
                    F("snapshot_count", &RepoStats::snapshot_count)};
}

// The restic release this build runs: its version word and, when the build compiles one in, the
// SHA-256 of its executable. The release's own SHA256SUMS is what a download is accepted by; a
// compiled digest is checked besides, and then an installed file must have it too.
struct ResticPin {
  std::string version;
  std::string sha256;  // 64 lowercase hexadecimal digits; empty: none compiled in
};
ResticPin CompiledPin();

// The oldest restic whose commands and answers this system reads (Debian 12 ships 0.14.0).
inline constexpr std::string_view kMinimumResticVersion = "0.14.0";
// The oldest restic that creates and opens a repository without password.
inline constexpr std::string_view kNoPasswordResticVersion = "0.17.0";

// Which restic to run: one the administrator names (used as it is, once it answers as restic),
// else "bin/restic" under the data directory once it answers as the pinned release (installed
// from the release location when it does not), else, while the release location cannot be
// reached, the restic the machine has on its PATH, once it reports kMinimumResticVersion or
// later.
struct ResticChoice {
  std::string named;
  ResticPin pin;
  // Where the pinned release is fetched from; empty: nothing is fetched, and the restic on PATH
  // runs.
  std::string release_url;
  // The restic found on PATH; empty when there is none.
  std::string on_path;
};

// The choice the settings make: the named restic, else the compiled pin fetched from
// `release_url` (the restic project's own downloads when empty), else the restic on PATH.
ResticChoice ChooseRestic(const std::string& named, const std::string& release_url);

// The restic that runs, and why that one.
struct ResticInUse {
  std::string path;
  std::string version;
  std::string source;  // "named" (KELDRA_RESTIC_BINARY), "pinned" (bin/restic) or "path"
  std::string reason;  // why this one, in words
};

// What FindRestic fails with while the pinned release has not been installed (nor tried) and
// nothing else can run.
inline const Sentinel kErrResticNotInstalled{"restic is not installed yet"};

// What runs now, without installing or fetching anything; why none otherwise. It answers as
// EnsureRestic would, but for a release not fetched yet, which EnsureRestic tries first.
Result<ResticInUse> FindRestic(const std::string& data_dir, const ResticChoice& choice);
// Whether a version word is kMinimumResticVersion or later.
bool RecentEnough(std::string_view version);
// Whether a version word ("0.16.4", "0.17.0-dev") is `minimum` or later.
bool VersionAtLeast(std::string_view version, std::string_view minimum);

// The version word of a restic executable ("restic 0.14.0 ..." gives "0.14.0"); empty when the
// file is missing or does not answer as restic.
std::string InstalledVersion(const std::string& executable);
// The path of "bin/restic" under a data directory.
std::string InstalledPath(const std::string& data_dir);
// The restic to run, installing the pinned release first when it is not there; why none
// otherwise. A release location that cannot be reached leaves the restic on PATH to run (and
// is tried again a while later); a release that arrives and is refused is an error.
Result<ResticInUse> EnsureRestic(const Context& ctx, const std::string& data_dir,
                                 const ResticChoice& choice);
// The executable EnsureRestic gives.
Result<std::string> EnsureBinary(const Context& ctx, const std::string& data_dir,
                                 const ResticChoice& choice);

// The restic repository string of a configuration; empty for an unknown backend.
std::string RepoURL(const RepoConfig& config);
// Host names and users of SSH repositories go on ssh's command line: only plain names pass.
Status CheckSSHHost(std::string_view host);
Status CheckSSHUser(std::string_view user);
// The host keys an SSH server offers, as "known_hosts" lines (ssh-keyscan): taken once, when a
// repository is set up, and then the only keys its connections accept.
Result<std::string> ScanHostKeys(const Context& ctx, const std::string& host, int port);
// The repository a job uses, from the configuration and its secrets.
Result<ResolvedRepo> Resolve(const std::string& password, const std::string& s3_secret_key,
                             const std::string& ssh_private_key, const RepoConfig& config);

// Snapshot ids are what restic prints: 8 to 64 lowercase hexadecimal digits.
Status CheckSnapshotID(std::string_view id);

class SecretFile;

class Runner {
 public:
  Runner(std::string executable, const ResolvedRepo& repo, int ssh_port = 0)
      : executable_(std::move(executable)), repo_(repo), ssh_port_(ssh_port) {}

  // One restic command with the global options; the output is standard output and error
  // together, trimmed.
  CommandOutput Run(const Context& ctx, const std::vector<std::string>& args) const;
  // Creates the repository when restic reports that there is none; any other failure (a
  // wrong password above all) is an error, never a new repository.
  Status EnsureRepo(const Context& ctx) const;
  Result<std::vector<Snapshot>> Snapshots(const Context& ctx,
                                          const std::vector<std::string>& tags) const;
  // One snapshot by id.
  Result<Snapshot> FindSnapshot(const Context& ctx, const std::string& id) const;
  Result<RepoStats> Stats(const Context& ctx) const;
  Status Forget(const Context& ctx, const std::string& id) const;

 private:
  Result<std::string> SFTPCommand(std::optional<SecretFile>& key_file,
                                  std::optional<SecretFile>& hosts_file) const;

  std::string executable_;
  ResolvedRepo repo_;
  int ssh_port_ = 0;
};

// Snapshot tags: "project=", "kind=", then "host=", "images=" and "moves=" when known.
std::vector<std::string> BuildTags(const std::string& project, const std::string& kind,
                                   const std::string& host, const StringMap& images,
                                   const std::vector<SnapshotMove>& moves);
// The whole "manifest=" tag, or empty text when it cannot be encoded.
std::string ManifestTag(const Manifest& manifest);
std::string TagValue(const std::vector<std::string>& tags, std::string_view key);
StringMap DecodeImagesTag(const std::vector<std::string>& tags);
std::vector<SnapshotMove> DecodeMovesTag(const std::vector<std::string>& tags);
std::optional<Manifest> DecodeManifestTag(const std::vector<std::string>& tags);
// Why a repository without password cannot be used with this restic (older than
// kNoPasswordResticVersion), naming its version and what to do.
std::string NoPasswordRefusal(const std::string& executable, const std::string& version);
// The first n lines of the trimmed text, joined by "; ": how errors quote command output.
std::string FirstLines(std::string_view text, std::size_t n);
// "<what>: <first n lines of the output>: <the command's error>", the cause kept.
Error OutputError(std::string_view what, const CommandOutput& r, std::size_t n);

}  // namespace keldra::appbackup
