/*
 * Feeds the parser one x86-style and one ARM-style text and compares the records. Between them
 * they cover units, unreadable numbers, how blocks end, and the keys that stand in for others on
 * ARM.
 */
#include "lib/sys/cpuinfo.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

// The first block has every key that is stored, so the whole record can be compared; its flags
// hold a double blank that must not produce an empty flag. The final blank line closes the second
// block and must not add a third.
TEST(ParseCPUInfoTest, ReadsEachProcessorBlock) {
  auto infos = ParseCPUInfo(
      "processor\t: 0\n"
      "vendor_id\t: AuthenticAMD\n"
      "cpu family\t: 25\n"
      "model\t\t: 33\n"
      "model name\t: AMD Ryzen 7 5800X 8-Core Processor\n"
      "stepping\t: 0\n"
      "microcode\t: 0xa201016\n"
      "cpu MHz\t\t: 3800.000\n"
      "cache size\t: 512 KB\n"
      "physical id\t: 0\n"
      "core id\t\t: 0\n"
      "cpu cores\t: 8\n"
      "flags\t\t: fpu vme  de pse\n"
      "\n"
      "processor\t: 1\n"
      "model name\t: second\n"
      "cache size\t: 2 MB\n"
      "cpu MHz\t\t: fast\n"
      "\n");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], (CPUInfo{.processor = 0,
                               .vendor_id = "AuthenticAMD",
                               .family = "25",
                               .model = "33",
                               .stepping = "0",
                               .physical_id = "0",
                               .core_id = "0",
                               .cores = 8,
                               .model_name = "AMD Ryzen 7 5800X 8-Core Processor",
                               .mhz = 3800,
                               .cache_size = 512,
                               .flags = {"fpu", "vme", "de", "pse"},
                               .microcode = "0xa201016"}));
  EXPECT_EQ(infos[1].processor, 1);
  // 2 MB is 2 * 1024 KB.
  EXPECT_EQ(infos[1].cache_size, 2048);
  EXPECT_EQ(infos[1].mhz, 0) << "a value that is no number reads as 0";
}

// The blank line closes the only processor block, so the "Hardware" and "Model" lines after it
// find no open record and add none. "BogoMIPS" is a key the parser does not store.
TEST(ParseCPUInfoTest, ArmBlocksAndTrailingSummary) {
  auto infos = ParseCPUInfo(
      "processor\t: 0\n"
      "BogoMIPS\t: 108.00\n"
      "Features\t: fp asimd evtstrm crc32\n"
      "CPU implementer\t: 0x41\n"
      "\n"
      "Hardware\t: BCM2835\n"
      "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].vendor_id, "0x41");
  EXPECT_EQ(infos[0].flags, (std::vector<std::string>{"fp", "asimd", "evtstrm", "crc32"}));
  // Neither the block nor the summary may supply a model name here.
  EXPECT_TRUE(infos[0].model_name.empty());
  EXPECT_TRUE(ParseCPUInfo("").empty());
}

}  // namespace
}  // namespace keldra::sys
