/*
 * Splits /proc/cpuinfo text into one record per processor. ParseCPUInfo is a small state machine
 * over lines: a "processor" line opens a record, the keys after it fill it, and a blank line, the
 * next "processor" line or the end of the text closes it. The helpers turn values into numbers, a
 * size in KB or a word list, giving 0 rather than an error for what they cannot read.
 */
#include "lib/sys/cpuinfo.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "lib/base/strings.h"
#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

// Only the start of the text has to be a number; what follows it is ignored. No leading number, or
// one out of range, gives 0. from_chars also accepts "inf" and "nan" for floating types, hence the
// finite check.
template <typename T>
T Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return T{};
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return T{};
  }
  return value;
}

// "512 KB" -> 512; other units are scaled to KB.
std::int32_t CacheKB(std::string_view text) {
  // "2 MB" splits into 2 and "mb" and gives 2048, while "512 B" divides down to 0. An unknown or
  // absent unit is taken as KB.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  long long value = Number<long long>(text.substr(0, digits));
  std::string unit = strings::ToLower(strings::Trim(text.substr(digits)));
  if (unit == "mb") value *= 1024;
  if (unit == "b") value /= 1024;
  // 2097152 MB scales to 2147483648, one above the int32 maximum, and so reads as 0 instead of
  // being cut by the cast.
  if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(value);
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& w : strings::SplitList(text, " ")) {
    std::string_view t = strings::Trim(w);
    // Keeps a run of blanks from yielding an empty word.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

std::vector<CPUInfo> ParseCPUInfo(std::string_view text) {
  std::vector<CPUInfo> out;
  std::optional<CPUInfo> cur;
  // Does nothing when no record is open, so repeated blank lines add no records. The reset is
  // needed because an optional still holds a value after being moved from.
  auto finish = [&] {
    if (cur) out.push_back(std::move(*cur));
    cur.reset();
  };
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    // Only the first colon separates, so a value may contain more of them.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (strings::Trim(line).empty()) finish();
      continue;
    }
    std::string_view key = strings::Trim(line.substr(0, colon));
    std::string_view value = strings::Trim(line.substr(colon + 1));
    if (key == "processor") {
      finish();
      cur.emplace();
      cur->processor = Number<int>(value);
      continue;
    }
    // Without an open record the line belongs to no processor, as in a trailing summary.
    if (!cur) continue;
    // vendor_id wins over "CPU implementer" whichever comes first.
    if (key == "vendor_id" || (key == "CPU implementer" && cur->vendor_id.empty())) {
      cur->vendor_id = value;
    } else if (key == "cpu family") {
      cur->family = value;
    } else if (key == "model") {
      cur->model = value;
    } else if (key == "stepping") {
      cur->stepping = value;
    } else if (key == "physical id") {
      cur->physical_id = value;
    } else if (key == "core id") {
      cur->core_id = value;
    } else if (key == "cpu cores") {
      cur->cores = Number<int>(value);
    } else if (key == "model name") {
      cur->model_name = value;
    } else if (key == "cpu MHz") {
      cur->mhz = Number<double>(value);
    } else if (key == "cache size") {
      cur->cache_size = CacheKB(value);
    } else if (key == "flags" || key == "Features") {
      cur->flags = Words(value);
    } else if (key == "microcode") {
      cur->microcode = value;
    }
  }
  // The last block may end without a blank line.
  finish();
  return out;
}

}  // namespace keldra::sys
