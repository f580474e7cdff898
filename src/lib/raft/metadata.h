#pragma once

#include <string>

#include "lib/base/result.h"

namespace keldra::raft {

// libraft keeps the current term and vote in two small files of the engine's directory,
// "metadata1" and "metadata2", written in turn (each write goes to the other file, one version
// higher); it reads the valid one with the higher version, and drops one that a failed write left
// empty or short. A file that does not exist yet is created by the write that needs it, and on a
// full disk that creation fails, leaving it empty and the engine stopped. Once one file holds a
// term, CompleteMetadata writes the other from it, one version ahead and otherwise the same, so
// every later write overwrites a file in place, which needs no new room. A torn (empty or short)
// file is replaced the same way. Nothing is written while neither file is valid (a new directory)
// or both are. False when nothing was written.
Result<bool> CompleteMetadata(const std::string& dir);

}  // namespace keldra::raft
