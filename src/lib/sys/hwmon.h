#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace keldra::sys {

// One temperature sensor in degrees Celsius; 0 for a threshold the driver does not give.
struct TempSensor {
  std::string key;
  double temperature = 0;
  double high = 0;
  double critical = 0;

  friend bool operator==(const TempSensor&, const TempSensor&) = default;
};

// Bounds on what one reading walks, so that a strange /sys (or a hostile bind mount) cannot
// make a collection read without end.
inline constexpr std::size_t kMaxSensorChips = 64;
inline constexpr std::size_t kMaxSensorsPerChip = 64;

// The key of an hwmon temperature: the chip's name and the sensor's label, or its input name
// when it has no label, lower-cased with blanks turned into "_": "coretemp_package_id_0",
// "k10temp_tctl", "nvme_composite", "acpitz_temp1".
std::string HwmonSensorKey(std::string_view chip, std::string_view label, std::string_view input);

// A /sys value in thousandths ("45000") as a number (45.0); nothing when it is not a number.
std::optional<double> ParseMilli(std::string_view text);

// The temperatures of every hwmon chip under <sys>/class/hwmon, chips in name order and sensors
// by number. Chips whose attributes live in a device/ subdirectory (older drivers) are read
// there. A sensor whose input cannot be read is left out; fails only when the class directory
// cannot be listed.
Result<std::vector<TempSensor>> ReadHwmonTemperatures(std::string_view sys_root);

}  // namespace keldra::sys
