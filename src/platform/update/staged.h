#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "platform/update/native.h"

// Installing a release where the server may not write its own executable: the package's service
// runs the server as its own user, and /usr/bin is root's. The server hands the verified release
// to its data directory ("update/"), and the unit's pre-start step, run as root before the server
// starts, installs it: from the staged bytes, verified once more there (the service user could
// have changed them since), and only when it is newer than the executable installed.
namespace keldra::platform::update {

// The directory under the data directory where a release waits, and its files.
inline constexpr const char* kStagingDir = "update";
inline constexpr const char* kStagedTag = "tag";
inline constexpr const char* kStagedArchive = "release.tar.gz";
// Left in the data directory by the pre-start step: the systemd invocation it ran in, which the
// server it precedes shares.
inline constexpr const char* kStagedInstallMark = ".staged-install";

// Writes the release into <data dir>/update (made 0700), each file complete before it is named,
// the tag last.
Status stageRelease(const std::string& data_dir, const VerifiedRelease& release);

// Whether the pre-start step ran before this process, in the same systemd invocation.
bool stagedInstallStep(const std::string& data_dir, const NativeSettings& settings);

// Records that the step ran in `invocation_id`, in a file owned by the data directory's owner.
Status markStagedInstallStep(const std::string& data_dir, std::string_view invocation_id);

// The pre-start step's work: nothing without a staged release; otherwise the staged files are
// read (regular files only, never through a link), the signature, the checksum and the version
// checked against `installed_version`, and the executable replaced. The staged files are removed
// whatever the outcome, so that a refused release is not tried again. Returns what was done.
Result<std::string> installStaged(const std::string& data_dir, const NativeSettings& settings,
                                  std::string_view installed_version);

}  // namespace keldra::platform::update
