#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::sys {

// Traffic counters of one network interface since it came up.
struct NetIOCounters {
  std::string name;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_recv = 0;
  std::uint64_t errin = 0;
  std::uint64_t errout = 0;
  std::uint64_t dropin = 0;
  std::uint64_t dropout = 0;

  friend bool operator==(const NetIOCounters&, const NetIOCounters&) = default;
};

// Parses /proc/net/dev text. The two header lines are skipped; every other line is
// "name: sixteen counters". Lines without a ":", with an empty name or with fewer than sixteen
// counters are skipped; a counter that is not a decimal number of 64 bits counts as 0. Records
// come in file order.
std::vector<NetIOCounters> ParseNetDev(std::string_view text);

// The same into `out` (emptied first, its room kept), and only the lines of the interfaces
// whose name `keep` accepts are split into counters: a reader that reports a few of many
// interfaces spends nothing on the others but their names. `keep` sees every name in file
// order.
void ParseNetDevInto(std::string_view text, std::vector<NetIOCounters>& out,
                     const std::function<bool(std::string_view name)>& keep);

}  // namespace keldra::sys
