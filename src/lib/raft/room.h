#pragma once

#include <cstddef>
#include <string>

#include "lib/base/result.h"

namespace keldra::raft {

// The room each log segment takes: the engine reserves a whole segment before it writes to it.
inline constexpr std::size_t kSegmentSize = 8u << 20;

// The engine's directory takes no writes: it has no room for a log segment, is read-only, or
// fails its writes.
inline const Sentinel kErrNoRoom{"raft: the engine's directory takes no writes"};

// Whether `dir` takes writes now: room for `bytes` is reserved in a small file there, synced and
// given back. The failure (kErrNoRoom) reads "cannot write <dir>: <why>" ("No space left on
// device", "Read-only file system", "Input/output error").
Status ProbeWritable(const std::string& dir, std::size_t bytes);

}  // namespace keldra::raft
