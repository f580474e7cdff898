#pragma once

#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sys/hwmon.h"

namespace keldra::sys {

// The kernel's thermal zones under <sys>/class/thermal (thermal_zone0, ...), in zone order. The
// key is the zone's type ("x86_pkg_temp", "cpu-thermal"), or the zone's directory name when the
// type is unreadable; `high` is the zone's "hot" trip point and `critical` its "critical" one.
// A zone whose temperature cannot be read (a disabled zone answers an error) is left out; fails
// only when the class directory cannot be listed.
Result<std::vector<TempSensor>> ReadThermalZones(std::string_view sys_root);

}  // namespace keldra::sys
