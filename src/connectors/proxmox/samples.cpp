/*
 * Writes one machine's samples to the metric tables and turns samples into JSON. Save and
 * SamplesJson share the member names and the conversion, but Save returns only what was stored,
 * while SamplesJson returns whatever is present and does not touch the database.
 */
#include "connectors/proxmox/samples.h"

#include "lib/record/json.h"
#include "metrics/cpu/repository.h"
#include "metrics/disk/repository.h"
#include "metrics/memory/repository.h"
#include "metrics/network/repository.h"

namespace keldra::connectors::proxmox {

namespace {

class RepositoryStore final : public SampleStore {
 public:
  explicit RepositoryStore(db::Database& db) : cpu_(db), memory_(db), disk_(db), network_(db) {}

  // Each kind is stored on its own, and a failed write only leaves out its member: with cpu and
  // disk given and the disk write failing, the result holds "cpu" alone. An empty object means
  // that nothing was stored.
  nlohmann::ordered_json Save(const Context& ctx, std::uint64_t host_id, db::TimePoint at,
                              const Samples& s) override {
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    if (s.cpu && cpu_.SaveCurrentMetricAt(ctx, *s.cpu, host_id, at)) {
      stored["cpu"] = record::ToJson(*s.cpu);
    }
    if (s.memory && memory_.SaveCurrentMetricAt(ctx, *s.memory, host_id, at)) {
      stored["memory"] = record::ToJson(*s.memory);
    }
    if (s.disk && disk_.SaveCurrentMetricAt(ctx, *s.disk, host_id, at)) {
      stored["disk"] = record::ToJson(*s.disk);
    }
    // A present but empty list still goes to the repository. The JSON comes from SamplesJson, so
    // both outputs wrap the interfaces alike.
    if (s.network) {
      metrics::network::NetworkMetric m{.Interfaces = *s.network};
      if (network_.SaveCurrentMetricAt(ctx, m, host_id, at)) {
        stored["network"] = SamplesJson(Samples{.network = s.network})["network"];
      }
    }
    return stored;
  }

 private:
  metrics::cpu::CPURepository cpu_;
  metrics::memory::MemoryRepository memory_;
  metrics::disk::DiskRepository disk_;
  metrics::network::NetworkRepository network_;
};

}  // namespace

std::unique_ptr<SampleStore> NewSampleStore(db::Database& db) {
  return std::make_unique<RepositoryStore>(db);
}

nlohmann::ordered_json SamplesJson(const Samples& s) {
  // Starting from an object makes empty samples come out as {} and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (s.cpu) j["cpu"] = record::ToJson(*s.cpu);
  if (s.memory) j["memory"] = record::ToJson(*s.memory);
  if (s.disk) j["disk"] = record::ToJson(*s.disk);
  if (s.network) j["network"] = record::ToJson(metrics::network::NetworkMetric{*s.network});
  return j;
}

}  // namespace keldra::connectors::proxmox
