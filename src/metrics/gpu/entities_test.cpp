/*
 * Pins the exact JSON text of GPU samples and devices, including member order, because clients and
 * the stored device lists depend on these keys.
 */
#include "metrics/gpu/entities.h"

#include <gtest/gtest.h>

namespace keldra::metrics::gpu {
namespace {

TEST(GPUWireFormTest, UsageAlwaysWrittenZeroFiguresLeftOut) {
  // Usage appears twice as null, for the sample and for its device, while the zero memory,
  // temperature and power, the false shared flag and the empty source are missing.
  GPUMetric m{.GPUs = {{.Name = "Intel GPU 8086:4680", .Vendor = "intel", .Kind = "integrated"}}};
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"usage_percent":null,"gpus":[{"name":"Intel GPU 8086:4680","vendor":"intel",)"
            R"("kind":"integrated","usage_percent":null}]})");
  EXPECT_EQ(nlohmann::ordered_json(GPUMetric{}).dump(), R"({"usage_percent":null,"gpus":[]})");

  GPUDevice full{.Name = "AMD GPU 1002:73bf",
                 .Vendor = "amd",
                 .Kind = "discrete",
                 .UsagePercent = 37,
                 .MemoryUsed = 2,
                 .MemoryTotal = 16,
                 .MemoryShared = true,
                 .TemperatureC = 52,
                 .PowerW = 85.5,
                 .Source = "drm"};
  // Every member is set, so none is omitted and the round trip below covers them all.
  nlohmann::ordered_json j = full;
  EXPECT_EQ(j.dump(),
            R"({"name":"AMD GPU 1002:73bf","vendor":"amd","kind":"discrete","usage_percent":37.0,)"
            R"("memory_used":2,"memory_total":16,"memory_shared":true,"temperature_c":52.0,)"
            R"("power_w":85.5,"source":"drm"})");
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<GPUDevice>(), full);
}

}  // namespace
}  // namespace keldra::metrics::gpu
