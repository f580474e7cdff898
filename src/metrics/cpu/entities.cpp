#include "metrics/cpu/entities.h"

#include <fmt/format.h>

#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::cpu {

db::Table Table() {
  return metrics::kind::SampleTable(kTableName, "idx_cpu_host_ts",
                                    {{.name = "usage", .type = db::ColumnType::kReal},
                                     {.name = "load_avg_1", .type = db::ColumnType::kReal},
                                     {.name = "load_avg_5", .type = db::ColumnType::kReal},
                                     {.name = "load_avg_15", .type = db::ColumnType::kReal},
                                     {.name = "temperature", .type = db::ColumnType::kReal}});
}

nlohmann::ordered_json ToJson(const CPUMetric& m) {
  nlohmann::ordered_json j;
  j["usage_percent"] = m.UsagePercent;
  j["cores"] = m.Cores;
  j["load_avg_1"] = m.LoadAvg1;
  j["load_avg_5"] = m.LoadAvg5;
  j["load_avg_15"] = m.LoadAvg15;
  j["temperature"] = m.Temperature;
  j["vendor_id"] = m.VendorID;
  j["family"] = m.Family;
  j["model"] = m.Model;
  j["model_name"] = m.ModelName;
  j["mhz"] = m.Mhz;
  j["cache_size"] = m.CacheSize;
  j["flags"] = metrics::kind::OrNull(m.Flags);
  j["microcode"] = m.Microcode;
  j["user"] = m.User;
  j["system"] = m.System;
  j["idle"] = m.Idle;
  j["nice"] = m.Nice;
  j["iowait"] = m.Iowait;
  j["irq"] = m.Irq;
  j["softirq"] = m.Softirq;
  j["steal"] = m.Steal;
  j["guest"] = m.Guest;
  j["guest_nice"] = m.GuestNice;
  return j;
}

nlohmann::ordered_json ToJson(const HistoricalCPUMetric& row) {
  nlohmann::ordered_json j = metrics::kind::SampleRowJson(row.HostID, row.Timestamp);
  j["usage"] = row.Usage;
  j["load_avg_1"] = row.LoadAvg1;
  j["load_avg_5"] = row.LoadAvg5;
  j["load_avg_15"] = row.LoadAvg15;
  j["temperature"] = row.Temperature;
  return j;
}

void AppendJson(std::string& out, const HistoricalCPUMetric& row) {
  metrics::kind::OpenSampleRow(out, row.HostID, row.Timestamp);
  metrics::kind::AppendMember(out, "usage", row.Usage);
  metrics::kind::AppendMember(out, "load_avg_1", row.LoadAvg1);
  metrics::kind::AppendMember(out, "load_avg_5", row.LoadAvg5);
  metrics::kind::AppendMember(out, "load_avg_15", row.LoadAvg15);
  metrics::kind::AppendMember(out, "temperature", row.Temperature);
  out += '}';
}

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
  return fmt::format("{}|{}|{}|{}|{}", Cores, VendorID, ModelName, Microcode, CacheSize);
}

void to_json(nlohmann::ordered_json& j, const CPUIdentity& id) {
  j = nlohmann::ordered_json::object();
  j["cores"] = id.Cores;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("vendor_id", id.VendorID);
  text("family", id.Family);
  text("model", id.Model);
  text("model_name", id.ModelName);
  if (id.Mhz != 0) j["mhz"] = id.Mhz;
  if (id.CacheSize != 0) j["cache_size"] = id.CacheSize;
  text("microcode", id.Microcode);
}

void from_json(const nlohmann::json& j, CPUIdentity& id) {
  CPUIdentity out;
  out.Cores = j.value("cores", 0);
  out.VendorID = j.value("vendor_id", "");
  out.Family = j.value("family", "");
  out.Model = j.value("model", "");
  out.ModelName = j.value("model_name", "");
  out.Mhz = j.value("mhz", 0.0);
  out.CacheSize = j.value("cache_size", std::int32_t{0});
  out.Microcode = j.value("microcode", "");
  id = std::move(out);
}

}  // namespace keldra::metrics::cpu
