#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldra::testing {

// One entry as the consensus engine stored it on disk.
struct RaftLogEntry {
  std::uint64_t term = 0;
  int type = 0;  // the engine's entry type: command, barrier or configuration change
  std::string data;

  bool operator==(const RaftLogEntry&) const = default;
};

// The entries in an engine directory's segments (closed ones, then open ones), in log order,
// for tests that compare the logs of several nodes. Reads only what the engine wrote whole.
std::vector<RaftLogEntry> ReadRaftLog(const std::string& engine_dir);

}  // namespace keldra::testing
