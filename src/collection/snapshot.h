#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metrics/cpu/entities.h"
#include "metrics/disk/entities.h"
#include "metrics/gpu/entities.h"
#include "metrics/memory/entities.h"
#include "metrics/network/entities.h"
#include "metrics/sensors/entities.h"

namespace keldra::collection {

// One collection of this machine's containers, as the snapshot carries it. The container
// service implements it around its own records; the snapshot only encodes it, counts its
// running containers for the collection log line and hands it back for storage.
class ContainerInventory {
 public:
  virtual ~ContainerInventory() = default;
  // The inventory's wire form: the "docker" member of the payload and of metric batches.
  virtual nlohmann::ordered_json ToJson() const = 0;
  virtual int RunningContainers() const = 0;
};

// What a container collection hands the snapshot: the inventory and the applications derived
// from it, already in their wire form (a JSON array).
struct Containers {
  std::shared_ptr<const ContainerInventory> Inventory;
  nlohmann::ordered_json Applications = nlohmann::ordered_json::array();
};

// What the snapshot needs of the container service.
class ContainerService {
 public:
  virtual ~ContainerService() = default;
  // This machine's containers now.
  virtual Result<Containers> Collect(const Context& ctx) = 0;
  // Stores an inventory as the given host's newest.
  virtual Status Save(const Context& ctx, const ContainerInventory& inventory,
                      std::uint64_t host_id) = 0;
};

// One collection of this machine. An absent sample means its part failed. Samples are never
// modified once a collection has built them, so copies of a snapshot share them and readers on
// other threads need no lock.
struct Snapshot {
  // Start of the collection, taken once every part has been started; the snapshot's age counts
  // from here.
  Clock::TimePoint Timestamp{};
  std::shared_ptr<const metrics::cpu::CPUMetric> CPU;
  std::shared_ptr<const metrics::memory::MemoryMetric> Memory;
  std::shared_ptr<const metrics::disk::DiskMetric> Disk;
  std::shared_ptr<const metrics::network::NetworkMetric> Network;
  std::shared_ptr<const ContainerInventory> Docker;
  std::shared_ptr<const metrics::gpu::GPUMetric> GPU;
  std::shared_ptr<const metrics::sensors::TemperatureMetric> Sensors;
  // The applications derived from Docker, a JSON array; null while Docker is absent.
  std::shared_ptr<const nlohmann::ordered_json> Applications;

  // Whether the GPU sample lists at least one device: only then is it published or stored.
  bool HasGPUDevices() const { return GPU && !GPU->GPUs.empty(); }

  // The JSON object of the current-metrics endpoint and the live stream: "timestamp" always;
  // "cpu", "memory", "disk" and "network" when present; "gpu" when it lists a device; "docker"
  // and "applications" (never null) when the inventory is present; "collecting_host_id" when
  // the id is not 0. Temperatures are never part of it.
  nlohmann::ordered_json Payload(std::uint64_t collecting_host_id) const;
};

}  // namespace keldra::collection
