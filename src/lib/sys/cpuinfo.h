#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::sys {

// One logical processor as /proc/cpuinfo describes it. Texts are kept as written ("6" for the
// family); what a platform does not report stays empty or 0.
struct CPUInfo {
  int processor = 0;
  std::string vendor_id;
  std::string family;
  std::string model;
  std::string stepping;
  std::string physical_id;
  std::string core_id;
  int cores = 0;  // "cpu cores": cores of this processor's package
  std::string model_name;
  double mhz = 0;
  std::int32_t cache_size = 0;  // KB
  std::vector<std::string> flags;
  std::string microcode;

  friend bool operator==(const CPUInfo&, const CPUInfo&) = default;
};

// Parses /proc/cpuinfo text: one record per block of "key : value" lines, blocks separated by
// blank lines; blocks without a "processor" line (the trailing summary some ARM kernels write)
// are not processors. ARM's "Features" stand for flags and its "CPU implementer" for the vendor.
// Values that do not parse as numbers read as 0.
std::vector<CPUInfo> ParseCPUInfo(std::string_view text);

}  // namespace keldra::sys
