/*
 * Turns the text of /proc/meminfo into byte counts, and those into the memory and swap figures.
 * ParseMemInfo picks the wanted lines and converts them through Bytes; ToVirtualMemory and
 * ToSwapMemory then work on the resulting MemInfo alone and read no text. The values are unsigned,
 * so differences are clamped at 0 instead of wrapping to huge numbers.
 */
#include "lib/sys/meminfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

// "16318412 kB" in bytes; none for counts without the unit (HugePages_Total) or on overflow.
std::optional<std::uint64_t> Bytes(std::string_view rest) {
  std::array<std::string_view, 2> f;
  if (SplitFields(rest, f) != 2 || f[1] != "kB") return std::nullopt;
  std::uint64_t kb = 0;
  auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), kb);
  // from_chars stops quietly at the first character that is not a digit; the end check is what
  // refuses "12x".
  if (ec != std::errc() || end != f[0].data() + f[0].size()) return std::nullopt;
  // Tested before multiplying, as the product would wrap: the largest count that passes is 2^54 -
  // 1.
  if (kb > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kb * 1024;
}

std::uint64_t Minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Result<MemInfo> ParseMemInfo(std::string_view text) {
  MemInfo m;
  bool have_total = false;
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Only the few lines wanted are converted: meminfo has fifty-odd.
    std::uint64_t* slot = nullptr;
    // MemAvailable needs a pointer of its own type, because "absent" must stay distinct from 0.
    // Past the key tests exactly one of the two pointers is set.
    std::optional<std::uint64_t>* optional_slot = nullptr;
    if (key == "MemTotal") {
      slot = &m.mem_total;
    } else if (key == "MemFree") {
      slot = &m.mem_free;
    } else if (key == "MemAvailable") {
      optional_slot = &m.mem_available;
    } else if (key == "Buffers") {
      slot = &m.buffers;
    } else if (key == "Cached") {
      slot = &m.cached;
    } else if (key == "SReclaimable") {
      slot = &m.s_reclaimable;
    } else if (key == "Shmem") {
      slot = &m.shmem;
    } else if (key == "Active") {
      slot = &m.active;
    } else if (key == "Inactive") {
      slot = &m.inactive;
    } else if (key == "SwapTotal") {
      slot = &m.swap_total;
    } else if (key == "SwapFree") {
      slot = &m.swap_free;
    } else {
      continue;
    }
    auto value = Bytes(line.substr(colon + 1));
    if (!value) continue;
    if (slot != nullptr) {
      *slot = *value;
    } else {
      *optional_slot = *value;
    }
    // Reached only after a successful conversion, so a MemTotal line with a bad value fails the
    // parse just as a missing one does.
    if (slot == &m.mem_total) have_total = true;
  }
  if (!have_total) return Failf("/proc/meminfo: no MemTotal line");
  return m;
}

VirtualMemory ToVirtualMemory(const MemInfo& m) {
  VirtualMemory v;
  v.total = m.mem_total;
  std::uint64_t available =
      m.mem_available ? *m.mem_available
                      : Minus(m.mem_free + m.buffers + m.cached + m.s_reclaimable, m.shmem);
  // The cap keeps the subtraction below from wrapping: 5000 available of 1000 total becomes 1000
  // available and 0 used.
  v.available = std::min(available, v.total);
  v.used = v.total - v.available;
  v.used_percent =
      v.total == 0 ? 0 : 100.0 * static_cast<double>(v.used) / static_cast<double>(v.total);
  v.free = m.mem_free;
  v.active = m.active;
  v.inactive = m.inactive;
  v.buffers = m.buffers;
  v.cached = m.cached + m.s_reclaimable;
  v.shared = m.shmem;
  return v;
}

SwapMemory ToSwapMemory(const MemInfo& m) {
  return SwapMemory{.total = m.swap_total,
                    .used = Minus(m.swap_total, m.swap_free),
                    .free = std::min(m.swap_free, m.swap_total)};
}

}  // namespace keldra::sys
