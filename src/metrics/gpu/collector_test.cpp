/*
 * Tests the path from DRM card to GPU sample at each stage: vendor lookup, card conversion, the
 * reader's cached card list, the summary and the collector. The pure functions get literal values,
 * the collector gets a fake reader, and DrmReader reads either a fixture tree or a temporary
 * directory. A fake clock drives the renewal of the card list, so its one-minute limit is tested
 * without waiting.
 */
#include "metrics/gpu/collector.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::gpu {
namespace {

using namespace std::chrono_literals;

// Vendor, memory and source stay at their defaults, since summarize looks at nothing but name,
// kind and usage.
GPUDevice Device(std::string name, std::string kind, std::optional<double> usage) {
  return GPUDevice{.Name = std::move(name), .Kind = std::move(kind), .UsagePercent = usage};
}

std::vector<std::string> Names(const GPUMetric& m) {
  std::vector<std::string> out;
  for (const auto& d : m.GPUs) out.push_back(d.Name);
  return out;
}

// Returns a copy of the same list on every read, so the order a test sees comes from summarize.
class FakeReader : public Reader {
 public:
  explicit FakeReader(std::vector<GPUDevice> devices) : devices_(std::move(devices)) {}
  std::vector<GPUDevice> read(const Context&) override { return devices_; }

 private:
  std::vector<GPUDevice> devices_;
};

// The input mixes the kinds and has names out of order within each. Both discrete adapters come
// first although "A iGPU" sorts before them by name, and 90 wins over 20 and the unknown usage.
TEST(SummarizeTest, DiscreteFirstThenByNameAndTheBusiestUsage) {
  GPUMetric m =
      summarize({Device("B iGPU", "integrated", 90), Device("Z dGPU", "discrete", 20),
                 Device("A iGPU", "integrated", std::nullopt), Device("M dGPU", "discrete", 90)});
  EXPECT_EQ(Names(m), (std::vector<std::string>{"M dGPU", "Z dGPU", "A iGPU", "B iGPU"}));
  EXPECT_EQ(m.UsagePercent, 90);

  // With no usage to compare, the overall figure stays unknown instead of becoming 0.
  EXPECT_EQ(summarize({Device("x", "discrete", std::nullopt)}).UsagePercent, std::nullopt);
  GPUMetric none = summarize({});
  EXPECT_TRUE(none.GPUs.empty());
  EXPECT_EQ(none.UsagePercent, std::nullopt);
}

// The integrated adapter is the busier one here, so the order (a, b) and the overall usage (5,
// from b) come from different devices.
TEST(CollectorTest, NeverFailsAndSummarises) {
  Collector c(log::Logger(log::Options{.to_stderr = false}),
              std::make_unique<FakeReader>(std::vector<GPUDevice>{Device("b", "integrated", 5),
                                                                  Device("a", "discrete", 3)}));
  auto m = c.Collect(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(Names(*m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->UsagePercent, 5);
}

// Devices are compared whole, so a field not named in the expected value must still have its
// default.
TEST(DeviceFromDrmCardTest, KindMemoryAndVendorRules) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::string what;
    sys::DrmCard card;
    std::optional<GPUDevice> want;
  };
  // The second case has 512 MiB of its own memory, half the limit, so its own figures (100 used)
  // give way to the mapped ones (7 of 8 GiB), and its busy percent of 120 is cut to 100. The third
  // shows that a reading of 0 is a known usage and enough to list the card.
  std::vector<Case> cases = {
      {"exactly 1 GiB of its own memory is discrete",
       {.vendor = 0x1002,
        .device = 0x73bf,
        .busy_percent = 37,
        .vram_used = 5,
        .vram_total = kGiB,
        .temperature_c = 52,
        .power_w = 85},
       GPUDevice{.Name = "AMD GPU 1002:73bf",
                 .Vendor = "amd",
                 .Kind = "discrete",
                 .UsagePercent = 37,
                 .MemoryUsed = 5,
                 .MemoryTotal = kGiB,
                 .TemperatureC = 52,
                 .PowerW = 85,
                 .Source = "drm"}},
      {"a carve-out below 1 GiB is integrated, with mapped system memory as shared",
       {.vendor = 0x1002,
        .device = 0x1638,
        .busy_percent = 120,
        .vram_used = 100,
        .vram_total = 512u << 20,
        .gtt_used = 7,
        .gtt_total = 8 * kGiB},
       GPUDevice{.Name = "AMD GPU 1002:1638",
                 .Vendor = "amd",
                 .Kind = "integrated",
                 .UsagePercent = 100,
                 .MemoryUsed = 7,
                 .MemoryTotal = 8 * kGiB,
                 .MemoryShared = true,
                 .Source = "drm"}},
      {"an unknown vendor with only a busy percent",
       {.vendor = 0x1af4, .device = 0x1050, .busy_percent = 0},
       GPUDevice{.Name = "Unknown GPU 1af4:1050",
                 .Vendor = "other",
                 .Kind = "integrated",
                 .UsagePercent = 0,
                 .Source = "drm"}},
      {"a driver that tells nothing", {.vendor = 0x8086, .device = 0x4680}, std::nullopt},
      {"Microsoft's adapters", {.vendor = 0x1414, .busy_percent = 3}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceFromDrmCard(c.card), c.want) << c.what;
}

// 0x1022 is the second id that maps to "amd"; 0x5143 stands for any id without a case of its own.
TEST(VendorOfTest, KnownIds) {
  EXPECT_EQ(vendorOf(0x1022), "amd");
  EXPECT_EQ(vendorOf(0x106B), "apple");
  EXPECT_EQ(vendorOf(0x10DE), "nvidia");
  EXPECT_EQ(vendorOf(0x13B5), "arm");
  EXPECT_EQ(vendorOf(0x8086), "intel");
  EXPECT_EQ(vendorOf(0x5143), "other");
  EXPECT_EQ(vendorOf(0x1414), std::nullopt);
}

TEST(DrmReaderTest, ReadsTheFixtureMachine) {
  keldra::testing::FakeClock clock;
  DrmReader reader(std::string(KELDRA_HOSTTREE_DIR) + "/drm-gpu/sys", clock);
  auto devices = reader.read(Context::Background());
  ASSERT_EQ(devices.size(), 1u) << "the Intel card tells nothing; card2 is a framebuffer";
  EXPECT_EQ(devices[0].Name, "AMD GPU 1002:73bf");
  EXPECT_EQ(devices[0].Kind, "discrete");
  EXPECT_EQ(devices[0].UsagePercent, 37);
}

// The first reading finds no class directory and caches an empty list, which hides the card
// written afterwards until the list is 60 seconds old.
TEST(DrmReaderTest, TheCardListIsRenewedOncePerMinute) {
  keldra::testing::FakeClock clock;
  keldra::testing::TempDir sys;
  DrmReader reader(sys.Path(), clock);
  EXPECT_TRUE(reader.read(Context::Background()).empty()) << "no DRM class: no GPU";

  sys.WriteFile("class/drm/card0/device/vendor", "0x10de\n");
  sys.WriteFile("class/drm/card0/device/device", "0x2684\n");
  sys.WriteFile("class/drm/card0/device/gpu_busy_percent", "12\n");
  // At an age of 59 seconds the empty list is still used.
  clock.Advance(59s);
  EXPECT_TRUE(reader.read(Context::Background()).empty());
  // The limit is inclusive: at exactly 60 seconds the directory is listed again. The card has no
  // memory files, so its busy percent alone gets it reported.
  clock.Advance(1s);
  auto devices = reader.read(Context::Background());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Vendor, "nvidia");

  // Figures are read on every reading.
  sys.WriteFile("class/drm/card0/device/gpu_busy_percent", "64\n");
  // The clock has not moved since the last reading, so the card list is the cached one while the
  // new figure still comes through.
  EXPECT_EQ(reader.read(Context::Background())[0].UsagePercent, 64);
}

}  // namespace
}  // namespace keldra::metrics::gpu
