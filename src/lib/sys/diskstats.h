#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::sys {

// IO counters of one block device, cumulative since boot as the kernel keeps them. Times are in
// milliseconds; bytes are the kernel's 512-byte sectors converted.
struct DiskIOStats {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string name;
  std::uint64_t read_count = 0;
  std::uint64_t merged_read_count = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t read_time = 0;
  std::uint64_t write_count = 0;
  std::uint64_t merged_write_count = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t write_time = 0;
  std::uint64_t iops_in_progress = 0;
  std::uint64_t io_time = 0;
  std::uint64_t weighted_io = 0;

  friend bool operator==(const DiskIOStats&, const DiskIOStats&) = default;
};

// Parses /proc/diskstats text: "major minor name" and at least eleven counters (newer kernels
// append discard and flush counters, which are ignored). Lines with fewer fields or a major or
// minor number that is not a number are skipped; a counter that does not parse counts as 0.
// Devices come in file order.
std::vector<DiskIOStats> ParseDiskStats(std::string_view text);

}  // namespace keldra::sys
