/*
 * Runs ReadThermalZones over recorded sysfs trees, one with zones and one without the thermal
 * class.
 */
#include "lib/sys/thermal.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

const std::string kSys = std::string(KELDRA_HOSTTREE_DIR) + "/sensors-host/sys";

TEST(ReadThermalZonesTest, ReadsZonesWithTheirTripPoints) {
  auto zones = ReadThermalZones(kSys);
  ASSERT_TRUE(zones) << zones.error().Message();
  std::vector<TempSensor> want = {
      {"x86_pkg_temp", 46, 98, 105},
      // thermal_zone1 has no temperature (a disabled zone); thermal_zone2 no type.
      {"thermal_zone2", 30.5, 0, 0},
  };
  // Comparing the whole vector also checks the order, the skipped zone and the scaling from
  // thousandths of a degree.
  EXPECT_EQ(*zones, want);
}

TEST(ReadThermalZonesTest, AMachineWithoutTheClassFails) {
  EXPECT_FALSE(ReadThermalZones(std::string(KELDRA_HOSTTREE_DIR) + "/disk-host/sys"));
}

}  // namespace
}  // namespace keldra::sys
