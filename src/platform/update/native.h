#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "platform/update/sources.h"

// Installing a release over the running executable of a native (not containerised) Linux server.
// A release is trusted twice over: its archive must match the SHA-256 that the release's
// "SHA256SUMS" lists, and that list must carry a valid Ed25519 signature ("SHA256SUMS.sig") of
// the project's release key, which the server holds itself and never takes from the release
// source. Nothing of the installation is touched before both checks and the extraction passed.
namespace keldra::platform::update {

inline constexpr const char* kChecksumAsset = "SHA256SUMS";
inline constexpr const char* kSignatureAsset = "SHA256SUMS.sig";
inline constexpr const char* kExecutableName = "keldra";
// The most bytes taken of a download and of the extracted executable.
inline constexpr std::size_t kMaxDownloadBytes = 200u << 20;

// This build's platform, as release asset names spell it.
std::string_view ReleaseOS();
std::string_view ReleaseArch();
// "keldra_<tag>_linux_<arch>.tar.gz".
std::string ArchiveAssetName(std::string_view tag);

// The release key this build was made with (empty when none was given).
std::string BuiltInSigningKey();

struct NativeSettings {
  // The release key (base64 of the raw 32-byte Ed25519 public key). Without one no release is
  // installed natively.
  std::string signing_key;
  // The key the unit's pre-start step verifies a staged release with: it runs as root and never
  // reads the .env file (the service's user may write it), so it has only the unit's environment
  // and the build. A staged release signed for another key would be refused there.
  std::string install_step_key;
  // The unit systemd restarts after an update ("keldra" when blank).
  std::string systemd_unit = "keldra";
  // Set by systemd for the processes it starts.
  std::string invocation_id;
  // The file to replace; empty: the running executable.
  std::string executable;
  // Whether this process may write the directory; access(2) when null (a test that runs as root
  // gives its own).
  bool (*may_write)(const std::string& dir) = nullptr;
  // The whole of one download attempt.
  std::chrono::seconds download_timeout{600};
  // Waits between download attempts are this unit squared (1 s, then 4 s).
  std::chrono::milliseconds retry_unit{1000};
};

// The hexadecimal SHA-256 that a checksum file lists for the asset; empty when it lists none.
std::string lookupSum(std::string_view sums, std::string_view asset);

// The content of the first regular-file entry of a gzip-compressed tar stream whose last path
// element is `name`. Entries that climb out with ".." and links are never taken.
Result<std::string> extractBinary(const std::string& archive, std::string_view name);

// Where the running executable goes aside: "<exe>.old", else "<exe>.old.1" ... ".20".
Result<std::string> asideName(const std::string& exe);

// Swaps `exe` for the new content: written complete and executable beside it first, the old file
// renamed aside (kept for a rollback), the new one renamed into place.
Status replaceExecutable(const std::string& exe, std::string_view content);

// GET with up to three attempts; 4xx answers end it at once. Only https (or loopback http).
Result<std::string> download(const Context& ctx, const std::string& url,
                             const releaseSource& source, const NativeSettings& settings);

// Whether the checksum list carries the release key's signature (base64 or raw).
Status verifySignature(std::string_view sums, std::string_view signature,
                       const NativeSettings& settings);

// A release as downloaded and verified: the signed checksum list, the archive that matches it and
// the executable taken out of it.
struct VerifiedRelease {
  std::string tag;
  std::string sums;
  std::string signature;
  std::string archive;
  std::string binary;
};

// Checks the signature of the list, the archive's checksum in it and extracts the executable;
// `tag` names the archive ("keldra_<tag>_linux_<arch>.tar.gz") whose line of the list counts.
Result<VerifiedRelease> verifyRelease(std::string tag, std::string sums, std::string signature,
                                      std::string archive, const NativeSettings& settings);

// Downloads the release's checksum list, signature and archive, and verifies them.
Result<VerifiedRelease> fetchVerified(const Context& ctx, const ghRelease& release,
                                      const releaseSource& source, const NativeSettings& settings);

// The executable an update replaces (settings.executable, else the running one), links resolved.
Result<std::string> installedExecutable(const NativeSettings& settings);

// Whether this process may put a new file beside the executable and rename it into place.
bool executableWritable(const NativeSettings& settings);

// Downloads, verifies, extracts and installs the release over the running executable.
Status selfReplace(const Context& ctx, const ghRelease& release, const releaseSource& source,
                   const NativeSettings& settings);

// The unit this process runs as when systemd started it (KELDRA_SYSTEMD_UNIT, "keldra" when
// blank); empty otherwise.
std::string SystemdUnit(const NativeSettings& settings);

// Under systemd, a transient timer restarts the unit two seconds from now; true when it was
// arranged.
bool scheduleSelfRestart(const NativeSettings& settings);

}  // namespace keldra::platform::update
