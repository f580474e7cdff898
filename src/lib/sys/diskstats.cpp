/*
 * Turns /proc/diskstats text into one record per device line, taking the fields by position. Lines
 * that are short or have no readable device number are skipped, so the parse as a whole cannot
 * fail.
 */
#include "lib/sys/diskstats.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

template <typename T>
bool ParseNumber(std::string_view field, T& out) {
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

// Returns 0, not v, on failure: for "12x" from_chars has already stored 12.
std::uint64_t Counter(std::string_view field) {
  std::uint64_t v = 0;
  return ParseNumber(field, v) ? v : 0;
}

// The kernel counts these sectors in units of 512 bytes whatever the device's own block size, so 8
// sectors are 4096 bytes.
constexpr std::uint64_t kSectorBytes = 512;

}  // namespace

std::vector<DiskIOStats> ParseDiskStats(std::string_view text) {
  // major minor name, then: reads merged sectors ms, writes merged sectors ms, in-flight,
  // io ms, weighted io ms.
  std::vector<DiskIOStats> out;
  // One more than the newlines, for a last line that lacks one; skipped lines only make this too
  // large.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  LineReader lines(text);
  std::string_view line;
  std::array<std::string_view, 14> f;
  while (lines.Next(line)) {
    if (SplitFields(line, f) < f.size()) continue;
    DiskIOStats d;
    // A bad device number drops the line, while a bad counter below only reads as 0.
    if (!ParseNumber(f[0], d.major) || !ParseNumber(f[1], d.minor)) continue;
    d.name = std::string(f[2]);
    d.read_count = Counter(f[3]);
    d.merged_read_count = Counter(f[4]);
    d.read_bytes = Counter(f[5]) * kSectorBytes;
    d.read_time = Counter(f[6]);
    d.write_count = Counter(f[7]);
    d.merged_write_count = Counter(f[8]);
    d.write_bytes = Counter(f[9]) * kSectorBytes;
    d.write_time = Counter(f[10]);
    d.iops_in_progress = Counter(f[11]);
    d.io_time = Counter(f[12]);
    d.weighted_io = Counter(f[13]);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace keldra::sys
