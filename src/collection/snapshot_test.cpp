/*
 * Builds snapshots from fixed samples and checks the JSON object that Payload makes of them. One
 * helper fills a snapshot with a sample of each kind and another reduces a payload to its sorted
 * member names. The test first compares those names for snapshots holding more or less, then takes
 * the full one and checks member order and single values.
 */
#include "collection/snapshot.h"

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "metrics/cpu/kind.h"
#include "metrics/disk/kind.h"
#include "metrics/docker/kind.h"
#include "metrics/gpu/kind.h"
#include "metrics/memory/kind.h"
#include "metrics/network/kind.h"
#include "metrics/sensors/kind.h"

namespace keldra::collection {
namespace {

// Used twice, as the docker sample's input and as the expected "docker" member, so both sides stay
// in step.
const metrics::docker::DockerMetric kInventory{
    .TotalContainers = 2, .RunningContainers = 2, .DockerAvailable = true};

// The samples in the order of the registry's parts.
Snapshot Full(metrics::gpu::GPUMetric gpu = {.UsagePercent = 3,
                                             .GPUs = {{.Name = "Radeon", .Vendor = "amd"}}},
              nlohmann::ordered_json applications = nlohmann::ordered_json::array({"web"})) {
  Snapshot s;
  // The half second shows that the fraction survives parsing and formatting, since the same text
  // is expected back.
  s.Timestamp = *ParseRFC3339("2026-12-14T13:45:31.5Z");
  // A sensors sample goes in although no expected list names it, so the exact key comparison also
  // proves that it stays out of the payload.
  s.Samples = {
      metrics::cpu::SnapshotSample({.UsagePercent = 12.5, .Cores = 4}),
      metrics::memory::SnapshotSample({.Total = 1000, .Used = 400, .UsagePercent = 40}),
      metrics::disk::SnapshotSample({.Total = 10, .Used = 5, .Free = 5, .UsagePercent = 50}),
      metrics::network::SnapshotSample({}),
      metrics::gpu::SnapshotSample(std::move(gpu)),
      metrics::docker::SnapshotSample(
          {.Inventory = kInventory, .Applications = std::move(applications)}),
      metrics::sensors::SnapshotSample({.Sensors = {{"coretemp_package_id_0", 48, 80, 100}}}),
  };
  return s;
}

// An ordered_json yields its members in insertion order; sorting lets the cases list their keys
// alphabetically.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(SnapshotPayload, MembersFollowWhatTheSnapshotHolds) {
  auto no_gpu_devices = Full(metrics::gpu::GPUMetric{});
  // The null stands for applications that are absent: the key must remain, with an empty array as
  // its value.
  auto no_apps = Full({.UsagePercent = 3, .GPUs = {{.Name = "Radeon", .Vendor = "amd"}}}, nullptr);
  Snapshot only_time;
  only_time.Timestamp = Full().Timestamp;

  struct Case {
    const char* name;
    Snapshot snapshot;
    // 0 leaves "collecting_host_id" out of the payload.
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
    // Compared before the subscript below, because operator[] on a non-const JSON object would add
    // a missing member.
    EXPECT_EQ(Keys(p), c.keys) << c.name;
    EXPECT_EQ(p["timestamp"], "2026-12-14T13:45:31.5Z") << c.name;
  }

  // The sorted comparison above can't see order, so the members are read here as they were
  // inserted.
  auto p = Full().Payload(1);
  std::vector<std::string> in_order;
  for (const auto& [k, v] : p.items()) in_order.push_back(k);
  EXPECT_EQ(in_order,
            (std::vector<std::string>{"timestamp", "cpu", "memory", "disk", "network", "gpu",
                                      "docker", "applications", "collecting_host_id"}))
      << "the samples' order, then the collecting host";
  EXPECT_EQ(p["collecting_host_id"], 1);
  EXPECT_EQ(p["cpu"], metrics::cpu::ToJson(*Full().Get<metrics::cpu::CPUMetric>()));
  EXPECT_EQ(p["memory"], metrics::memory::ToJson(*Full().Get<metrics::memory::MemoryMetric>()));
  EXPECT_EQ(p["docker"], nlohmann::ordered_json(kInventory));
  EXPECT_EQ(p["applications"], nlohmann::ordered_json::array({"web"}));
  EXPECT_EQ(p["gpu"]["gpus"][0]["name"], "Radeon");
  EXPECT_EQ(no_apps.Payload(0)["applications"], nlohmann::ordered_json::array()) << "never null";
}

}  // namespace
}  // namespace keldra::collection
