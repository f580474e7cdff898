/*
 * Checks the sensor key, the conversion from thousandths and the full directory walk, the last
 * against a prepared tree with broken, unlabelled and older-style sensors.
 */
#include "lib/sys/hwmon.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

const std::string kSys = std::string(KELDRA_HOSTTREE_DIR) + "/sensors-host/sys";

TEST(HwmonSensorKeyTest, JoinsChipAndLabelInLowerCase) {
  struct Case {
    std::string_view chip, label, input, want;
  };
  for (const Case& c :
       std::vector<Case>{{"coretemp", "Package id 0", "temp1", "coretemp_package_id_0"},
                         {"k10temp", "Tctl", "temp1", "k10temp_tctl"},
                         {"acpitz", "", "temp1", "acpitz_temp1"},
                         {"nvme", "  ", "temp2", "nvme_temp2"}}) {
    EXPECT_EQ(HwmonSensorKey(c.chip, c.label, c.input), c.want) << c.chip << "/" << c.label;
  }
}

TEST(ParseMilliTest, ReadsThousandths) {
  EXPECT_EQ(ParseMilli("45000\n"), 45.0);
  EXPECT_EQ(ParseMilli("-1500"), -1.5);
  EXPECT_EQ(ParseMilli("4.5"), std::nullopt);
  EXPECT_EQ(ParseMilli(""), std::nullopt);
}

TEST(ReadHwmonTemperaturesTest, ReadsEveryChipInNumberOrder) {
  auto sensors = ReadHwmonTemperatures(kSys);
  ASSERT_TRUE(sensors) << sensors.error().Message();
  std::vector<TempSensor> want = {
      {"acpitz_temp1", 27.8, 0, 105},
      {"coretemp_package_id_0", 45, 80, 100},
      {"coretemp_core_0", 43, 80, 100},
      // temp3 reads "garbage" and temp4 has a label but no input: both left out.
      {"coretemp_core_8", 44.5, 0, 0},
      // An older driver keeps its attributes under device/.
      {"nvme_composite", 38.85, 84.85, 84.85},
      // hwmon10 comes after hwmon2.
      {"amdgpu_edge", 51, 0, 0},
  };
  // Exact comparison of doubles works here because dividing whole thousandths by 1000 rounds to
  // the same double as the literal: 27800 gives 27.8.
  EXPECT_EQ(*sensors, want);
}

TEST(ReadHwmonTemperaturesTest, AMachineWithoutTheClassFails) {
  // An error is expected, not an empty list: a class directory that can be listed but has no chips
  // would succeed with no sensors.
  EXPECT_FALSE(ReadHwmonTemperatures(std::string(KELDRA_HOSTTREE_DIR) + "/disk-host/sys"));
}

}  // namespace
}  // namespace keldra::sys
