#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::sys {

// Cumulative time of all processors together since boot, per state, in clock ticks (USER_HZ),
// from the aggregate "cpu" line of /proc/stat. The kernel counts guest time inside user and
// guest_nice inside nice.
struct CPUTicks {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t guest = 0;
  std::uint64_t guest_nice = 0;

  friend bool operator==(const CPUTicks&, const CPUTicks&) = default;
};

// Parses the aggregate "cpu" line of /proc/stat text. Older kernels write fewer columns (four
// at least); the missing ones are 0. Fails when there is no such line or a column is not a
// number.
Result<CPUTicks> ParseCPUStat(std::string_view text);

// The busy share, 0 to 100, of the processor time that passed between two readings. Idle and
// I/O wait count as not busy; guest time is already part of user and nice, so it is not added
// twice. Counters that went backwards (I/O wait does, and a processor that went offline takes
// its counts with it) count as no time, and no time at all gives 0.
double BusyPercent(const CPUTicks& before, const CPUTicks& after);

}  // namespace keldra::sys
