#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::sys {

// The lines of /proc/meminfo that the memory figures are made of, in bytes.
struct MemInfo {
  std::uint64_t mem_total = 0;
  std::uint64_t mem_free = 0;
  // Absent on kernels before 3.14.
  std::optional<std::uint64_t> mem_available;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t s_reclaimable = 0;
  std::uint64_t shmem = 0;
  std::uint64_t active = 0;
  std::uint64_t inactive = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;

  friend bool operator==(const MemInfo&, const MemInfo&) = default;
};

// Parses /proc/meminfo text ("MemTotal:  16318412 kB"). Unknown keys, counts without the kB
// unit and values that are not numbers are skipped. Fails without a MemTotal line.
Result<MemInfo> ParseMemInfo(std::string_view text);

// Physical memory as the dashboard shows it, in bytes.
struct VirtualMemory {
  std::uint64_t total = 0;
  // What new work can get without swapping: the kernel's MemAvailable, or where the kernel has
  // none, free + buffers + page cache + reclaimable slab - shared memory (which sits in the page
  // cache but cannot be dropped). At most total.
  std::uint64_t available = 0;
  // total - available: page cache the kernel can reclaim is not "used".
  std::uint64_t used = 0;
  double used_percent = 0;  // used / total * 100; 0 when total is 0
  std::uint64_t free = 0;
  std::uint64_t active = 0;
  std::uint64_t inactive = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;  // page cache plus reclaimable slab, as free(1) counts it
  std::uint64_t shared = 0;  // Shmem

  friend bool operator==(const VirtualMemory&, const VirtualMemory&) = default;
};

struct SwapMemory {
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // total - free, never negative
  std::uint64_t free = 0;

  friend bool operator==(const SwapMemory&, const SwapMemory&) = default;
};

VirtualMemory ToVirtualMemory(const MemInfo& m);
SwapMemory ToSwapMemory(const MemInfo& m);

}  // namespace keldra::sys
