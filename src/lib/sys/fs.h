#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace keldra::sys {

inline const Sentinel kErrFileTooLarge{"file too large"};

// Enough for every /proc and /sys file this package reads on an ordinary host; a routing table
// bigger than this belongs to a router, whose tables we would rather not hold in memory.
inline constexpr std::size_t kDefaultMaxFileSize = 8u << 20;
// /sys attributes are a value and a line break.
inline constexpr std::size_t kAttrMaxFileSize = 4096;

// The whole content of a file. /proc files report a size of zero, so the file is read until its
// end rather than by its size. A file longer than max_bytes fails with kErrFileTooLarge instead
// of being cut short: half a routing table would give confidently wrong answers.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kDefaultMaxFileSize);

// A one-value file (a /sys attribute, a hostname file) with surrounding white space removed.
Result<std::string> ReadTrimmed(const std::string& path, std::size_t max_bytes = kAttrMaxFileSize);

// The names in a directory, sorted, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& path);

}  // namespace keldra::sys
