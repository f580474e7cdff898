#pragma once

#include <chrono>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"

// Fetching the pinned restic release: the ".bz2" asset is accepted only when its SHA-256 is the
// one the release's own SHA256SUMS gives for it and, when this build compiles in the digest of
// the executable, once unpacked, when it has that digest too; then it is placed under bin/.
namespace keldra::appbackup {

struct ResticRelease {
  std::string base_url;  // where SHA256SUMS and the assets of the release lie
  std::string version;
  std::string sha256;  // of the unpacked executable; empty: SHA256SUMS alone decides
};

// Wrapped by the error of an installation that could not fetch the release (no answer, or an
// answer other than 200), as opposed to one that fetched something and refused it.
inline const Sentinel kErrReleaseUnreachable{"the restic release cannot be fetched"};

// Each file of the release (SHA256SUMS, then the asset) is fetched within this; an installation
// takes no longer than the two.
inline constexpr std::chrono::seconds kReleaseDownloadLimit{300};
inline constexpr std::chrono::seconds kResticInstallLimit = 2 * kReleaseDownloadLimit;

// "restic_<version>_<os>_<arch>.bz2" for the platform this program is built for.
std::string ResticAssetName(const std::string& version);
// Downloads, checks and installs the release as `executable` (mode 0755, through a ".tmp"
// sibling); an earlier executable stays in place on any failure. The release location must be
// https (plain http only to a loopback address written as such), and so must every address it
// redirects to: the checksums come from the same place as the asset, so only the transport
// vouches for them. No address of the link-local range or a metadata service is dialled.
Status InstallRestic(const Context& ctx, const ResticRelease& release,
                     const std::string& executable);

}  // namespace keldra::appbackup
