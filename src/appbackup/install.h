#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"

// Fetching the pinned restic release: the ".bz2" asset checked against the release's
// SHA256SUMS and, once unpacked, against the digest compiled into this build (the list comes
// from the same place as the asset, so it alone proves nothing), then placed under bin/.
namespace keldra::appbackup {

struct ResticRelease {
  std::string base_url;  // where SHA256SUMS and the assets of the release lie
  std::string version;
  std::string sha256;  // of the unpacked executable
};

// "restic_<version>_<os>_<arch>.bz2" for the platform this program is built for.
std::string ResticAssetName(const std::string& version);
// Downloads, checks and installs the release as `executable` (mode 0755, through a ".tmp"
// sibling); an earlier executable stays in place on any failure.
Status InstallRestic(const Context& ctx, const ResticRelease& release,
                     const std::string& executable);

}  // namespace keldra::appbackup
