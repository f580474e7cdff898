/*
 * Turns CPU samples, history rows and the processor identity into their stored and JSON forms. The
 * conversions pass through the record helpers, which work from the Fields lists in the header, so
 * a key is added or renamed there.
 */
#include "metrics/cpu/entities.h"

#include <fmt/format.h>

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::cpu {

db::Table Table() {
  return metrics::kind::SampleTable<HistoricalCPUMetric>(kTableName, "idx_cpu_host_ts");
}

nlohmann::ordered_json ToJson(const CPUMetric& m) { return record::ToJson(m); }

nlohmann::ordered_json ToJson(const HistoricalCPUMetric& row) { return record::ToJson(row); }

void AppendJson(std::string& out, const HistoricalCPUMetric& row) { record::AppendJson(out, row); }

// Flags are not carried over, so ApplyTo leaves the sample's own untouched.
CPUIdentity CPUIdentity::From(const CPUMetric& m) {
  return CPUIdentity{.Cores = m.Cores,
                     .VendorID = m.VendorID,
                     .Family = m.Family,
                     .Model = m.Model,
                     .ModelName = m.ModelName,
                     .Mhz = m.Mhz,
                     .CacheSize = m.CacheSize,
                     .Microcode = m.Microcode};
}

void CPUIdentity::ApplyTo(CPUMetric& m) const {
  m.Cores = Cores;
  m.VendorID = VendorID;
  m.Family = Family;
  m.Model = Model;
  m.ModelName = ModelName;
  m.Mhz = Mhz;
  m.CacheSize = CacheSize;
  m.Microcode = Microcode;
}

std::string CPUIdentity::Fingerprint() const {
  // The separators keep neighbouring values apart: without them, 1 and "2x" would read the same as
  // 12 and "x".
  return fmt::format("{}|{}|{}|{}|{}", Cores, VendorID, ModelName, Microcode, CacheSize);
}

void to_json(nlohmann::ordered_json& j, const CPUIdentity& id) { j = record::ToJson(id); }

void from_json(const nlohmann::json& j, CPUIdentity& id) {
  // Filled separately, so id keeps its old value if reading throws.
  CPUIdentity out;
  record::FromJson(j, out);
  id = std::move(out);
}

}  // namespace keldra::metrics::cpu
