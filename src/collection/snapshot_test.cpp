#include "collection/snapshot.h"

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"

namespace keldra::collection {
namespace {

class TwoContainers final : public ContainerInventory {
 public:
  nlohmann::ordered_json ToJson() const override { return {{"containers", 2}}; }
  int RunningContainers() const override { return 2; }
};

Snapshot Full() {
  Snapshot s;
  s.Timestamp = *ParseRFC3339("2026-12-14T13:45:31.5Z");
  s.CPU = std::make_shared<const metrics::cpu::CPUMetric>(
      metrics::cpu::CPUMetric{.UsagePercent = 12.5, .Cores = 4});
  s.Memory = std::make_shared<const metrics::memory::MemoryMetric>(
      metrics::memory::MemoryMetric{.Total = 1000, .Used = 400, .UsagePercent = 40});
  s.Disk = std::make_shared<const metrics::disk::DiskMetric>(
      metrics::disk::DiskMetric{.Total = 10, .Used = 5, .Free = 5, .UsagePercent = 50});
  s.Network = std::make_shared<const metrics::network::NetworkMetric>();
  s.GPU = std::make_shared<const metrics::gpu::GPUMetric>(
      metrics::gpu::GPUMetric{.UsagePercent = 3, .GPUs = {{.Name = "Radeon", .Vendor = "amd"}}});
  s.Sensors = std::make_shared<const metrics::sensors::TemperatureMetric>(
      metrics::sensors::TemperatureMetric{.Sensors = {{"coretemp_package_id_0", 48, 80, 100}}});
  s.Docker = std::make_shared<TwoContainers>();
  s.Applications =
      std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::array({"web"}));
  return s;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(SnapshotPayload, MembersFollowWhatTheSnapshotHolds) {
  auto no_gpu_devices = Full();
  no_gpu_devices.GPU = std::make_shared<const metrics::gpu::GPUMetric>();
  auto no_apps = Full();
  no_apps.Applications = nullptr;
  Snapshot only_time;
  only_time.Timestamp = Full().Timestamp;

  struct Case {
    const char* name;
    Snapshot snapshot;
    std::uint64_t host_id;
    std::vector<std::string> keys;
  } cases[] = {
      {"full, host 1",
       Full(),
       1,
       {"applications", "collecting_host_id", "cpu", "disk", "docker", "gpu", "memory", "network",
        "timestamp"}},
      {"full, host 0",
       Full(),
       0,
       {"applications", "cpu", "disk", "docker", "gpu", "memory", "network", "timestamp"}},
      {"GPU without devices",
       no_gpu_devices,
       0,
       {"applications", "cpu", "disk", "docker", "memory", "network", "timestamp"}},
      {"inventory without applications",
       no_apps,
       0,
       {"applications", "cpu", "disk", "docker", "gpu", "memory", "network", "timestamp"}},
      {"only the time", only_time, 0, {"timestamp"}},
  };
  for (const Case& c : cases) {
    auto p = c.snapshot.Payload(c.host_id);
    EXPECT_EQ(Keys(p), c.keys) << c.name;
    EXPECT_EQ(p["timestamp"], "2026-12-14T13:45:31.5Z") << c.name;
  }

  auto p = Full().Payload(1);
  EXPECT_EQ(p["collecting_host_id"], 1);
  EXPECT_EQ(p["cpu"], metrics::cpu::ToJson(*Full().CPU));
  EXPECT_EQ(p["memory"], metrics::memory::ToJson(*Full().Memory));
  EXPECT_EQ(p["docker"], nlohmann::ordered_json({{"containers", 2}}));
  EXPECT_EQ(p["applications"], nlohmann::ordered_json::array({"web"}));
  EXPECT_EQ(p["gpu"]["gpus"][0]["name"], "Radeon");
  EXPECT_EQ(no_apps.Payload(0)["applications"], nlohmann::ordered_json::array()) << "never null";
}

}  // namespace
}  // namespace keldra::collection
