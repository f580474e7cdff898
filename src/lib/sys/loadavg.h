#pragma once

#include <string_view>

#include "lib/base/result.h"

namespace keldra::sys {

// The 1-, 5- and 15-minute load averages.
struct LoadAvg {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;

  friend bool operator==(const LoadAvg&, const LoadAvg&) = default;
};

// Parses /proc/loadavg text ("0.52 0.58 0.59 1/123 4567"): the first three fields. Fails when
// they are missing or not non-negative numbers.
Result<LoadAvg> ParseLoadAvg(std::string_view text);

}  // namespace keldra::sys
