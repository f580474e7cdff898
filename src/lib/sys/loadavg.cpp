/*
 * Parses the three load averages that open the first line of /proc/loadavg; further fields are
 * ignored.
 */
#include "lib/sys/loadavg.h"

#include <array>
#include <charconv>
#include <cmath>

#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

bool ParseLoad(std::string_view field, double& out) {
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  // from_chars also accepts "inf" and "nan", hence the finite check; trailing characters and
  // negative loads are refused too.
  return ec == std::errc() && end == field.data() + field.size() && std::isfinite(out) && out >= 0;
}

}  // namespace

Result<LoadAvg> ParseLoadAvg(std::string_view text) {
  std::array<std::string_view, 3> f;
  LineReader lines(text);
  std::string_view line;
  // SplitFields counts past what it fills, so longer lines pass.
  if (!lines.Next(line) || SplitFields(line, f) < f.size()) {
    return Failf("/proc/loadavg: want three load averages");
  }
  LoadAvg avg;
  if (!ParseLoad(f[0], avg.load1) || !ParseLoad(f[1], avg.load5) || !ParseLoad(f[2], avg.load15)) {
    return Failf("/proc/loadavg: a load average is not a number");
  }
  return avg;
}

}  // namespace keldra::sys
