/*
 * Turns /proc/stat text into a CPUTicks, and two such readings into a busy percentage.
 * ParseCPUStat stops at the first aggregate line, while BusyPercent works on the differences of
 * summed counters, oldest reading first.
 */
#include "lib/sys/cpu_stat.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

// The whole field must be a number: "3x" stops early, "-3" has no unsigned form and an overflowing
// value sets ec, so each is refused.
bool ParseCount(std::string_view field, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

std::uint64_t Total(const CPUTicks& t) {
  return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

std::uint64_t Idle(const CPUTicks& t) { return t.idle + t.iowait; }

// Unsigned subtraction would wrap to a huge number if a counter fell, so a fall counts as 0.
std::uint64_t Since(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

}  // namespace

Result<CPUTicks> ParseCPUStat(std::string_view text) {
  LineReader lines(text);
  std::string_view line;
  std::array<std::string_view, 11> f;
  while (lines.Next(line)) {
    std::size_t n = SplitFields(line, f);
    // The exact match passes over the per-processor lines such as "cpu0".
    if (n == 0 || f[0] != "cpu") continue;
    if (n < 5) return Failf("/proc/stat: cpu line has {} columns, want at least 4", n - 1);
    CPUTicks t;
    // The order must be that of the columns in /proc/stat, as values are assigned by position.
    std::uint64_t* columns[] = {&t.user, &t.nice,    &t.system, &t.idle,  &t.iowait,
                                &t.irq,  &t.softirq, &t.steal,  &t.guest, &t.guest_nice};
    // "cpu 1 2 3 4" splits into 5 fields, so have is 4 and the columns from iowait on keep their
    // 0.
    std::size_t have = std::min<std::size_t>(n, f.size()) - 1;
    for (std::size_t i = 0; i < have; ++i) {
      if (!ParseCount(f[i + 1], *columns[i])) {
        return Failf("/proc/stat: cpu column {} is not a count", i + 1);
      }
    }
    return t;
  }
  return Failf("/proc/stat: no cpu line");
}

double BusyPercent(const CPUTicks& before, const CPUTicks& after) {
  const std::uint64_t total = Since(Total(before), Total(after));
  if (total == 0) return 0;
  const std::uint64_t idle = Since(Idle(before), Idle(after));
  // Idle time can outgrow the total when another counter falls: user down 10 and idle up 30 give
  // total 20 and idle 30, hence busy 0.
  const std::uint64_t busy = total > idle ? total - idle : 0;
  return std::clamp(100.0 * static_cast<double>(busy) / static_cast<double>(total), 0.0, 100.0);
}

}  // namespace keldra::sys
