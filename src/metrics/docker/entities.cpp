#include "metrics/docker/entities.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/record/json.h"
#include "lib/record/json_text.h"
#include "lib/record/row.h"
#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::docker {

using ojson = nlohmann::ordered_json;

// What gets encoded is set by the Fields overload beside each struct in the header; a member
// missing there, like ConfigImage, never reaches the JSON.
void to_json(ojson& j, const DockerPort& p) { j = record::ToJson(p); }
void to_json(ojson& j, const DockerMount& m) { j = record::ToJson(m); }
void to_json(ojson& j, const DockerStats& s) { j = record::ToJson(s); }
void to_json(ojson& j, const DockerContainer& c) { j = record::ToJson(c); }
void to_json(ojson& j, const DockerStack& s) { j = record::ToJson(s); }
void to_json(ojson& j, const DockerMetric& m) { j = record::ToJson(m); }

void from_json(const nlohmann::json& j, DockerPort& p) { record::FromJson(j, p); }
void from_json(const nlohmann::json& j, DockerMount& m) { record::FromJson(j, m); }
void from_json(const nlohmann::json& j, DockerStats& s) { record::FromJson(j, s); }
void from_json(const nlohmann::json& j, DockerContainer& c) { record::FromJson(j, c); }
void from_json(const nlohmann::json& j, DockerStack& s) { record::FromJson(j, s); }
void from_json(const nlohmann::json& j, DockerMetric& m) { record::FromJson(j, m); }

void to_json(ojson& j, const HistoricalDockerMetric& row) {
  j = record::ToJson(row);
  // Not one of the row's Fields, so it is added by hand after them.
  j["Containers"] = nullptr;
}

DockerContainerEntity ToDockerContainerEntity(const DockerContainer& c, std::uint64_t host_id,
                                              db::TimePoint at) {
  DockerContainerEntity e;
  e.ID = c.ID;
  e.HostID = host_id;
  e.MetricTimestamp = at;
  e.Name = c.Name;
  e.Image = c.Image;
  e.State = c.State;
  e.Status = c.Status;
  e.Ports = record::DumpLenient(metrics::kind::ListOrNull(c.Ports));
  e.CPUPercent = c.Stats.CPUPercent;
  e.CPULimit = c.Stats.CPULimit;
  e.CPUPercentOfLimit = c.Stats.CPUPercentOfLimit;
  e.MemoryUsage = c.Stats.MemoryUsage;
  e.MemoryLimit = c.Stats.MemoryLimit;
  e.MemoryPercent = c.Stats.MemoryPercent;
  e.NetworkRx = c.Stats.NetworkRx;
  e.NetworkTx = c.Stats.NetworkTx;
  e.BlockRead = c.Stats.BlockRead;
  e.BlockWrite = c.Stats.BlockWrite;
  e.Created = c.Created;
  e.FinishedAt = c.FinishedAt;
  e.Project = c.Project;
  e.Service = c.Service;
  e.Labels = c.Labels.empty() ? "{}" : record::DumpLenient(ojson(c.Labels));
  e.ComposeConfigFiles = c.ComposeConfigFiles;
  e.ComposeWorkingDir = c.ComposeWorkingDir;
  e.SizeRw = c.SizeRw;
  e.SizeRootFs = c.SizeRootFs;
  e.Mounts = c.Mounts.empty() ? "[]" : record::DumpLenient(metrics::kind::ListJson(c.Mounts));
  e.ImageID = c.ImageID;
  e.UpdateAvailable = c.UpdateAvailable;
  e.UpdateChecked = c.UpdateChecked;
  e.LocalDigest = c.LocalDigest;
  e.RemoteDigest = c.RemoteDigest;
  e.ImageVersion = c.ImageVersion;
  e.RemoteVersion = c.RemoteVersion;
  e.NewerVersion = c.NewerVersion;
  e.NewerMajorVersion = c.NewerMajorVersion;
  return e;
}

DockerContainer ToDockerContainer(const DockerContainerEntity& e) {
  DockerContainer c;
  c.ID = e.ID;
  c.Name = e.Name;
  c.Image = e.Image;
  c.State = e.State;
  c.Status = e.Status;
  c.Ports = std::vector<DockerPort>();
  // An empty column is not valid JSON, so it also ends in the catch and gives an empty list, not
  // an absent one. The list is converted as a whole: one port with a member of the wrong type
  // drops them all.
  try {
    auto j = nlohmann::json::parse(e.Ports);
    if (j.is_null()) {
      c.Ports.reset();
    } else {
      c.Ports = j.get<std::vector<DockerPort>>();
    }
  } catch (const std::exception&) {
    c.Ports = std::vector<DockerPort>();
  }
  // Designated initializers must follow the declaration order of DockerStats.
  c.Stats = DockerStats{.CPUPercent = e.CPUPercent,
                        .CPULimit = e.CPULimit,
                        .CPUPercentOfLimit = e.CPUPercentOfLimit,
                        .MemoryUsage = e.MemoryUsage,
                        .MemoryLimit = e.MemoryLimit,
                        .MemoryPercent = e.MemoryPercent,
                        .NetworkRx = e.NetworkRx,
                        .NetworkTx = e.NetworkTx,
                        .BlockRead = e.BlockRead,
                        .BlockWrite = e.BlockWrite};
  c.Created = e.Created;
  c.FinishedAt = e.FinishedAt;
  c.Project = e.Project;
  c.Service = e.Service;
  // The check spares an exception for an empty column. A stored "null" is not an object, so it
  // throws and leaves the labels empty.
  if (!e.Labels.empty()) {
    try {
      c.Labels = nlohmann::json::parse(e.Labels).get<std::map<std::string, std::string>>();
    } catch (const std::exception&) {
      c.Labels.clear();
    }
  }
  c.ComposeConfigFiles = e.ComposeConfigFiles;
  c.ComposeWorkingDir = e.ComposeWorkingDir;
  c.SizeRw = e.SizeRw;
  c.SizeRootFs = e.SizeRootFs;
  if (!e.Mounts.empty()) {
    try {
      c.Mounts = nlohmann::json::parse(e.Mounts).get<std::vector<DockerMount>>();
    } catch (const std::exception&) {
      c.Mounts.clear();
    }
  }
  c.ImageID = e.ImageID;
  c.UpdateAvailable = e.UpdateAvailable;
  c.UpdateChecked = e.UpdateChecked;
  c.LocalDigest = e.LocalDigest;
  c.RemoteDigest = e.RemoteDigest;
  c.ImageVersion = e.ImageVersion;
  c.RemoteVersion = e.RemoteVersion;
  c.NewerVersion = e.NewerVersion;
  c.NewerMajorVersion = e.NewerMajorVersion;
  return c;
}

std::string ExtractStackNameFromContainerName(std::string_view name) {
  if (name.empty()) return {};
  auto parts = strings::Split(name, "-");
  if (parts.size() < 2) return std::string(name);
  std::string_view last = parts.back();
  // The empty check is needed because all_of is true for an empty range, which would make the end
  // of "shop-" count as a number.
  bool number = !last.empty() && std::all_of(last.begin(), last.end(),
                                             [](char ch) { return ch >= '0' && ch <= '9'; });
  // Without a trailing number only the first part is kept, so "my-shop-web" gives "my". With a
  // number but just two parts, "web-1" gives "web", since dropping two would leave nothing.
  if (!number || parts.size() == 2) return std::string(parts.front());
  std::string out;
  // Joins all but the last two parts, the service and the number: for "my-shop-web-1" i runs over
  // 0 and 1, giving "my-shop".
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i) out += '-';
    out += parts[i];
  }
  return out;
}

db::Table MetricsTable() {
  return metrics::kind::SampleTable<HistoricalDockerMetric>(kMetricsTable, "idx_docker_host_ts");
}

// The id and host_id fields carry the key flag together, so the same short container id on two
// hosts makes two rows. Columns and key follow the entity's Fields; the indexes name their columns
// as text and must be kept in step by hand.
db::Table ContainersTable() {
  return db::Table{
      .name = std::string(kContainersTable),
      .columns = record::Columns<DockerContainerEntity>(),
      .primary_key = record::PrimaryKey<DockerContainerEntity>(),
      .indexes = {{.name = "idx_docker_container_entities_host_id", .columns = {"host_id"}},
                  {.name = "idx_docker_container_entities_project", .columns = {"project"}}},
  };
}

}  // namespace keldra::metrics::docker
