/*
 * Turns the numbered zone directories of a sysfs tree into temperature sensors. ReadThermalZones
 * lists the class directory, lets ZoneNumber pick and number the zones, reads each temperature and
 * then has ReadTrips fill the limits into the same sensor. A failed listing ends the call, while a
 * failed read inside a zone costs just that zone, its type or one trip point.
 */
#include "lib/sys/thermal.h"

#include <algorithm>
#include <charconv>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fs.h"

namespace keldra::sys {
namespace {

// "thermal_zone3" -> 3; nothing for any other name (cooling devices share the directory).
std::optional<int> ZoneNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "thermal_zone";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so "thermal_zone3x" is caught by the
  // end check; it also accepts a minus sign, hence the test for n < 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

// The zone's trip points are numbered from 0 without gaps.
void ReadTrips(const std::string& zone, TempSensor& s) {
  for (std::size_t i = 0; i < kMaxSensorsPerChip; ++i) {
    std::string base = path::Join(zone, "trip_point_" + std::to_string(i));
    auto type = ReadTrimmed(base + "_type");
    // A missing type file marks the end of the numbering, whereas an unreadable temperature below
    // skips one trip point.
    if (!type) return;
    auto temp = ReadTrimmed(base + "_temp");
    if (!temp) continue;
    auto value = ParseMilli(*temp);
    if (!value) continue;
    // Zero means not set yet, so the first non-zero trip point of a kind wins.
    if (*type == "critical" && s.critical == 0) s.critical = *value;
    if (*type == "hot" && s.high == 0) s.high = *value;
  }
}

}  // namespace

Result<std::vector<TempSensor>> ReadThermalZones(std::string_view sys_root) {
  std::string class_dir = path::Join(sys_root, "class/thermal");
  auto entries = ListDir(class_dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::pair<int, std::string>> zones;
  for (const std::string& e : *entries) {
    if (auto n = ZoneNumber(e)) zones.emplace_back(*n, e);
  }
  // Sorting by number puts zone 2 before zone 10, and doing it before the cut keeps the
  // lowest-numbered zones.
  std::sort(zones.begin(), zones.end());
  if (zones.size() > kMaxSensorChips) zones.resize(kMaxSensorChips);
  std::vector<TempSensor> out;
  for (const auto& [n, name] : zones) {
    std::string dir = path::Join(class_dir, name);
    auto raw = ReadTrimmed(path::Join(dir, "temp"));
    if (!raw) continue;
    auto value = ParseMilli(*raw);
    if (!value) continue;
    TempSensor s;
    auto type = ReadTrimmed(path::Join(dir, "type"));
    s.key = type && !type->empty() ? *type : name;
    s.temperature = *value;
    ReadTrips(dir, s);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace keldra::sys
