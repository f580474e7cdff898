/*
 * Reads temperature sensors from the hwmon class directory of a given /sys root.
 * ReadHwmonTemperatures lists and orders the chips, then hands each directory to ReadChip, which
 * finds the numbered inputs and appends one entry per readable sensor to a shared vector. Only a
 * failure to list the class directory is reported; a broken chip or sensor is skipped, so it
 * cannot hide the others.
 */
#include "lib/sys/hwmon.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fs.h"

namespace keldra::sys {
namespace {

// "temp12_input" -> 12; nothing for any other name.
std::optional<int> TempInputNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "temp", kSuffix = "_input";
  // The length check demands at least one character between prefix and suffix, so "temp_input" is
  // refused and the subtraction below cannot wrap.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

double MilliOrZero(const std::string& path) {
  auto text = ReadTrimmed(path);
  if (!text) return 0;
  return ParseMilli(*text).value_or(0);
}

// Appends the temperatures of one chip directory; a directory without a name is no chip.
void ReadChip(const std::string& dir, std::vector<TempSensor>& out) {
  std::string attrs = dir;
  auto name = ReadTrimmed(path::Join(dir, "name"));
  if (!name) {
    // From here on attrs, not dir, is where the inputs, labels and limits are looked up, so they
    // come from the same place as the name.
    attrs = path::Join(dir, "device");
    name = ReadTrimmed(path::Join(attrs, "name"));
    if (!name) return;
  }
  auto entries = ListDir(attrs);
  if (!entries) return;
  std::vector<std::pair<int, std::string>> inputs;
  for (const std::string& e : *entries) {
    if (auto n = TempInputNumber(e)) inputs.emplace_back(*n, e);
  }
  // Sorting by number puts temp10 after temp9, and doing it before the cut means that the lowest
  // numbers are kept.
  std::sort(inputs.begin(), inputs.end());
  if (inputs.size() > kMaxSensorsPerChip) inputs.resize(kMaxSensorsPerChip);
  for (const auto& [n, input] : inputs) {
    auto raw = ReadTrimmed(path::Join(attrs, input));
    if (!raw) continue;
    auto value = ParseMilli(*raw);
    if (!value) continue;
    std::string base = "temp" + std::to_string(n);
    auto label = ReadTrimmed(path::Join(attrs, base + "_label"));
    // Added only once the value has parsed, so a skipped sensor leaves no half-filled entry
    // behind.
    TempSensor& s = out.emplace_back();
    s.key = HwmonSensorKey(*name, label ? std::string_view(*label) : std::string_view(), base);
    s.temperature = *value;
    s.high = MilliOrZero(path::Join(attrs, base + "_max"));
    s.critical = MilliOrZero(path::Join(attrs, base + "_crit"));
  }
}

}  // namespace

std::string HwmonSensorKey(std::string_view chip, std::string_view label, std::string_view input) {
  std::string key(strings::Trim(chip));
  key.push_back('_');
  std::string_view rest = strings::Trim(label);
  // A label of blanks only is trimmed to nothing and gives way to the input name.
  key.append(rest.empty() ? input : rest);
  for (char& c : key) {
    if (strings::IsSpace(c)) c = '_';
  }
  return strings::ToLower(key);
}

std::optional<double> ParseMilli(std::string_view text) {
  text = strings::Trim(text);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "4.5" is refused instead of being read as 4.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(v) / 1000.0;
}

Result<std::vector<TempSensor>> ReadHwmonTemperatures(std::string_view sys_root) {
  std::string class_dir = path::Join(sys_root, "class/hwmon");
  auto chips = ListDir(class_dir);
  if (!chips) return Fail(chips.error());
  // hwmon10 after hwmon9.
  std::stable_sort(chips->begin(), chips->end(), [](const std::string& a, const std::string& b) {
    // A shorter name sorts first: "hwmon2" has six characters and "hwmon10" seven, while plain
    // text order would reverse them.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  if (chips->size() > kMaxSensorChips) chips->resize(kMaxSensorChips);
  std::vector<TempSensor> out;
  for (const std::string& chip : *chips) ReadChip(path::Join(class_dir, chip), out);
  return out;
}

}  // namespace keldra::sys
