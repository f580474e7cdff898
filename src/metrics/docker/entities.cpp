#include "metrics/docker/entities.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::docker {

using metrics::kind::GetMember;
using ojson = nlohmann::ordered_json;

namespace {

void Omit(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(ojson& j, const DockerPort& p) {
  j = ojson::object();
  j["private_port"] = p.PrivatePort;
  if (p.PublicPort != 0) j["public_port"] = p.PublicPort;
  j["type"] = p.Type;
  Omit(j, "ip", p.IP);
  Omit(j, "public_url", p.PublicURL);
}

void to_json(ojson& j, const DockerMount& m) {
  j = ojson::object();
  j["type"] = m.Type;
  Omit(j, "name", m.Name);
  j["source"] = m.Source;
  j["destination"] = m.Destination;
  j["rw"] = m.RW;
  if (m.Size != 0) j["size"] = m.Size;
}

void to_json(ojson& j, const DockerStats& s) {
  j = ojson::object();
  j["cpu_percent"] = s.CPUPercent;
  j["cpu_limit"] = s.CPULimit;
  j["cpu_percent_of_limit"] = s.CPUPercentOfLimit;
  j["memory_usage"] = s.MemoryUsage;
  j["memory_limit"] = s.MemoryLimit;
  j["memory_percent"] = s.MemoryPercent;
  j["network_rx"] = s.NetworkRx;
  j["network_tx"] = s.NetworkTx;
  j["block_read"] = s.BlockRead;
  j["block_write"] = s.BlockWrite;
}

void to_json(ojson& j, const DockerContainer& c) {
  j = ojson::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["image"] = c.Image;
  j["state"] = c.State;
  j["status"] = c.Status;
  j["ports"] = metrics::kind::ListOrNull(c.Ports);
  j["stats"] = c.Stats;
  j["created"] = c.Created;
  Omit(j, "finished_at", c.FinishedAt);
  Omit(j, "project", c.Project);
  Omit(j, "service", c.Service);
  if (!c.Labels.empty()) {
    ojson labels = ojson::object();
    for (const auto& [k, v] : c.Labels) labels[k] = v;
    j["labels"] = std::move(labels);
  }
  Omit(j, "compose_config_files", c.ComposeConfigFiles);
  Omit(j, "compose_working_dir", c.ComposeWorkingDir);
  if (c.SizeRw != 0) j["size_rw"] = c.SizeRw;
  if (c.SizeRootFs != 0) j["size_root_fs"] = c.SizeRootFs;
  if (!c.Mounts.empty()) j["mounts"] = metrics::kind::ListJson(c.Mounts);
  Omit(j, "image_id", c.ImageID);
  if (c.UpdateAvailable) j["update_available"] = true;
  if (c.UpdateChecked) j["update_checked"] = true;
  Omit(j, "local_digest", c.LocalDigest);
  Omit(j, "remote_digest", c.RemoteDigest);
  Omit(j, "image_version", c.ImageVersion);
  Omit(j, "remote_version", c.RemoteVersion);
  Omit(j, "newer_version", c.NewerVersion);
  Omit(j, "newer_major_version", c.NewerMajorVersion);
}

void to_json(ojson& j, const DockerStack& s) {
  j = ojson::object();
  j["name"] = s.Name;
  j["containers"] = metrics::kind::ListJson(s.Containers);
  j["total_containers"] = s.TotalContainers;
  j["running_containers"] = s.RunningContainers;
}

void to_json(ojson& j, const DockerMetric& m) {
  j = ojson::object();
  j["stacks"] = metrics::kind::ListOrNull(m.Stacks);
  j["total_containers"] = m.TotalContainers;
  j["running_containers"] = m.RunningContainers;
  j["docker_available"] = m.DockerAvailable;
  Omit(j, "error", m.Error);
}

void from_json(const nlohmann::json& j, DockerPort& p) {
  GetMember(j, "private_port", p.PrivatePort);
  GetMember(j, "public_port", p.PublicPort);
  GetMember(j, "type", p.Type);
  GetMember(j, "ip", p.IP);
  GetMember(j, "public_url", p.PublicURL);
}

void from_json(const nlohmann::json& j, DockerMount& m) {
  GetMember(j, "type", m.Type);
  GetMember(j, "name", m.Name);
  GetMember(j, "source", m.Source);
  GetMember(j, "destination", m.Destination);
  GetMember(j, "rw", m.RW);
  GetMember(j, "size", m.Size);
}

void from_json(const nlohmann::json& j, DockerStats& s) {
  GetMember(j, "cpu_percent", s.CPUPercent);
  GetMember(j, "cpu_limit", s.CPULimit);
  GetMember(j, "cpu_percent_of_limit", s.CPUPercentOfLimit);
  GetMember(j, "memory_usage", s.MemoryUsage);
  GetMember(j, "memory_limit", s.MemoryLimit);
  GetMember(j, "memory_percent", s.MemoryPercent);
  GetMember(j, "network_rx", s.NetworkRx);
  GetMember(j, "network_tx", s.NetworkTx);
  GetMember(j, "block_read", s.BlockRead);
  GetMember(j, "block_write", s.BlockWrite);
}

void from_json(const nlohmann::json& j, DockerContainer& c) {
  GetMember(j, "id", c.ID);
  GetMember(j, "name", c.Name);
  GetMember(j, "image", c.Image);
  GetMember(j, "state", c.State);
  GetMember(j, "status", c.Status);
  metrics::kind::GetOptionalMember(j, "ports", c.Ports);
  GetMember(j, "stats", c.Stats);
  GetMember(j, "created", c.Created);
  GetMember(j, "finished_at", c.FinishedAt);
  GetMember(j, "project", c.Project);
  GetMember(j, "service", c.Service);
  GetMember(j, "labels", c.Labels);
  GetMember(j, "compose_config_files", c.ComposeConfigFiles);
  GetMember(j, "compose_working_dir", c.ComposeWorkingDir);
  GetMember(j, "size_rw", c.SizeRw);
  GetMember(j, "size_root_fs", c.SizeRootFs);
  GetMember(j, "mounts", c.Mounts);
  GetMember(j, "image_id", c.ImageID);
  GetMember(j, "update_available", c.UpdateAvailable);
  GetMember(j, "update_checked", c.UpdateChecked);
  GetMember(j, "local_digest", c.LocalDigest);
  GetMember(j, "remote_digest", c.RemoteDigest);
  GetMember(j, "image_version", c.ImageVersion);
  GetMember(j, "remote_version", c.RemoteVersion);
  GetMember(j, "newer_version", c.NewerVersion);
  GetMember(j, "newer_major_version", c.NewerMajorVersion);
}

void from_json(const nlohmann::json& j, DockerStack& s) {
  GetMember(j, "name", s.Name);
  GetMember(j, "containers", s.Containers);
  GetMember(j, "total_containers", s.TotalContainers);
  GetMember(j, "running_containers", s.RunningContainers);
}

void from_json(const nlohmann::json& j, DockerMetric& m) {
  metrics::kind::GetOptionalMember(j, "stacks", m.Stacks);
  GetMember(j, "total_containers", m.TotalContainers);
  GetMember(j, "running_containers", m.RunningContainers);
  GetMember(j, "docker_available", m.DockerAvailable);
  GetMember(j, "error", m.Error);
}

void to_json(ojson& j, const HistoricalDockerMetric& row) {
  j = metrics::kind::SampleRowJson(row.HostID, row.Timestamp);
  j["total_containers"] = row.TotalContainers;
  j["running_containers"] = row.RunningContainers;
  j["docker_available"] = row.DockerAvailable;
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
  try {
    e.Ports = metrics::kind::ListOrNull(c.Ports).dump();
  } catch (const std::exception&) {
    e.Ports = "[]";
  }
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
  e.Labels = "{}";
  if (!c.Labels.empty()) {
    try {
      e.Labels = ojson(c.Labels).dump();
    } catch (const std::exception&) {
      e.Labels = "{}";
    }
  }
  e.ComposeConfigFiles = c.ComposeConfigFiles;
  e.ComposeWorkingDir = c.ComposeWorkingDir;
  e.SizeRw = c.SizeRw;
  e.SizeRootFs = c.SizeRootFs;
  e.Mounts = "[]";
  if (!c.Mounts.empty()) {
    try {
      e.Mounts = metrics::kind::ListJson(c.Mounts).dump();
    } catch (const std::exception&) {
      e.Mounts = "[]";
    }
  }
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
  bool number = !last.empty() && std::all_of(last.begin(), last.end(),
                                             [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!number || parts.size() == 2) return std::string(parts.front());
  std::string out;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i) out += '-';
    out += parts[i];
  }
  return out;
}

db::Table MetricsTable() {
  return metrics::kind::SampleTable(
      kMetricsTable, "idx_docker_host_ts",
      {{.name = "total_containers", .type = db::ColumnType::kInteger},
       {.name = "running_containers", .type = db::ColumnType::kInteger},
       {.name = "docker_available", .type = db::ColumnType::kBool}});
}

db::Table ContainersTable() {
  using db::ColumnType;
  auto text = [](const char* n) { return db::Column{.name = n, .type = ColumnType::kText}; };
  auto real = [](const char* n) { return db::Column{.name = n, .type = ColumnType::kReal}; };
  auto integer = [](const char* n) { return db::Column{.name = n, .type = ColumnType::kInteger}; };
  auto boolean = [](const char* n) { return db::Column{.name = n, .type = ColumnType::kBool}; };
  return db::Table{
      .name = std::string(kContainersTable),
      .columns = {{.name = "id", .type = ColumnType::kText, .not_null = true},
                  {.name = "host_id", .type = ColumnType::kInteger, .not_null = true},
                  {.name = "metric_timestamp", .type = ColumnType::kTime},
                  text("name"),
                  text("image"),
                  text("state"),
                  text("status"),
                  text("ports"),
                  real("cpu_percent"),
                  real("cpu_limit"),
                  real("cpu_percent_of_limit"),
                  integer("memory_usage"),
                  integer("memory_limit"),
                  real("memory_percent"),
                  integer("network_rx"),
                  integer("network_tx"),
                  integer("block_read"),
                  integer("block_write"),
                  text("created"),
                  text("finished_at"),
                  text("project"),
                  text("service"),
                  text("labels"),
                  text("compose_config_files"),
                  text("compose_working_dir"),
                  integer("size_rw"),
                  integer("size_root_fs"),
                  text("mounts"),
                  text("image_id"),
                  boolean("update_available"),
                  boolean("update_checked"),
                  text("local_digest"),
                  text("remote_digest"),
                  text("image_version"),
                  text("remote_version"),
                  text("newer_version"),
                  text("newer_major_version")},
      .primary_key = {"id", "host_id"},
      .indexes = {{.name = "idx_docker_container_entities_host_id", .columns = {"host_id"}},
                  {.name = "idx_docker_container_entities_project", .columns = {"project"}}},
  };
}

}  // namespace keldra::metrics::docker
