#pragma once

// Stamped by the build (see gen_build_info.cmake).
namespace keldra::version::build_info {
// "@(#)keldra " followed by the version.
extern const char* const kVersionStamp;
extern const char* const kCommit;
extern const char* const kBuildTime;
}  // namespace keldra::version::build_info
