#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/metricstream/batch.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "metrics/cpu/entities.h"
#include "metrics/disk/entities.h"
#include "metrics/memory/entities.h"
#include "metrics/network/entities.h"

namespace keldra::connectors::proxmox {

// What a hypervisor tells of one machine in one cycle; absent samples are not stored.
struct Samples {
  std::optional<metrics::cpu::CPUMetric> cpu;
  std::optional<metrics::memory::MemoryMetric> memory;
  std::optional<metrics::disk::DiskMetric> disk;
  std::optional<std::vector<metrics::network::NetworkInterface>> network;
};

// Where samples of machines without an agent are kept: the same tables as an agent's samples.
class SampleStore {
 public:
  virtual ~SampleStore() = default;
  // Stores what is present for the host at `at`; the JSON object holds the members whose store
  // succeeded ("cpu", "memory", "disk", "network") for the live message.
  virtual nlohmann::ordered_json Save(const Context& ctx, std::uint64_t host_id, db::TimePoint at,
                                      const Samples& samples) = 0;
};

// The store over the metric tables of the database.
std::unique_ptr<SampleStore> NewSampleStore(db::Database& db);

// Where a machine's samples go to reach the other nodes: the cluster's metric stream.
using BatchSink =
    std::function<void(const Context&, cluster::metricstream::MetricBatchPayload batch)>;

// Each present sample's JSON, under its member name.
nlohmann::ordered_json SamplesJson(const Samples& samples);

}  // namespace keldra::connectors::proxmox
