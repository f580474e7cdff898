#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/field.h"
#include "metrics/kind/sample_table.h"

// The container inventory of a host: the records that travel in snapshots, on the live stream
// and in metric batches, and the two tables that keep it.
namespace keldra::metrics::docker {

inline constexpr std::string_view kMetricsTable = "docker_metrics";
inline constexpr std::string_view kContainersTable = "docker_container_entities";
inline constexpr std::string_view kMetricType = "docker";

struct DockerPort {
  int PrivatePort = 0;
  int PublicPort = 0;     // 0: not published
  std::string Type;       // protocol as the daemon gives it
  std::string IP;         // empty for an unpublished port
  std::string PublicURL;  // of a proxy route to this port

  friend bool operator==(const DockerPort&, const DockerPort&) = default;
};

constexpr auto Fields(record::Of<DockerPort>) {
  using P = DockerPort;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("private_port", &P::PrivatePort),
                    F("public_port", &P::PublicPort, kOmitEmpty), F("type", &P::Type),
                    F("ip", &P::IP, kOmitEmpty), F("public_url", &P::PublicURL, kOmitEmpty)};
}

struct DockerMount {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  bool RW = false;
  std::int64_t Size = 0;  // bytes used by the named volume

  friend bool operator==(const DockerMount&, const DockerMount&) = default;
};

constexpr auto Fields(record::Of<DockerMount>) {
  using M = DockerMount;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("type", &M::Type),     F("name", &M::Name, kOmitEmpty),
                    F("source", &M::Source), F("destination", &M::Destination),
                    F("rw", &M::RW),         F("size", &M::Size, kOmitEmpty)};
}

struct DockerStats {
  double CPUPercent = 0;         // share of the whole host's capacity, 0 to 100
  double CPULimit = 0;           // processors; 0 when unlimited
  double CPUPercentOfLimit = 0;  // of the limit, or of all processors without one
  std::uint64_t MemoryUsage = 0;
  std::uint64_t MemoryLimit = 0;
  double MemoryPercent = 0;
  std::uint64_t NetworkRx = 0;
  std::uint64_t NetworkTx = 0;
  std::uint64_t BlockRead = 0;
  std::uint64_t BlockWrite = 0;

  friend bool operator==(const DockerStats&, const DockerStats&) = default;
};

constexpr auto Fields(record::Of<DockerStats>) {
  using S = DockerStats;
  using record::F;
  return std::tuple{F("cpu_percent", &S::CPUPercent),
                    F("cpu_limit", &S::CPULimit),
                    F("cpu_percent_of_limit", &S::CPUPercentOfLimit),
                    F("memory_usage", &S::MemoryUsage),
                    F("memory_limit", &S::MemoryLimit),
                    F("memory_percent", &S::MemoryPercent),
                    F("network_rx", &S::NetworkRx),
                    F("network_tx", &S::NetworkTx),
                    F("block_read", &S::BlockRead),
                    F("block_write", &S::BlockWrite)};
}

struct DockerContainer {
  std::string ID;  // first 12 characters of the container id
  std::string Name;
  std::string Image;
  // The image reference of the container's configuration; in memory only, never encoded.
  std::string ConfigImage;
  std::string State;
  std::string Status;
  // Null when absent, [] when empty.
  std::optional<std::vector<DockerPort>> Ports;
  DockerStats Stats;
  std::string Created;     // RFC 3339, whole seconds
  std::string FinishedAt;  // RFC 3339; empty when it never stopped
  std::string Project;
  std::string Service;
  std::map<std::string, std::string> Labels;
  std::string ComposeConfigFiles;
  std::string ComposeWorkingDir;
  std::int64_t SizeRw = 0;
  std::int64_t SizeRootFs = 0;
  std::vector<DockerMount> Mounts;
  std::string ImageID;
  bool UpdateAvailable = false;
  bool UpdateChecked = false;
  std::string LocalDigest;
  std::string RemoteDigest;
  std::string ImageVersion;
  std::string RemoteVersion;
  std::string NewerVersion;
  std::string NewerMajorVersion;

  friend bool operator==(const DockerContainer&, const DockerContainer&) = default;
};

// ConfigImage is not encoded; members after "created" are left out while empty.
constexpr auto Fields(record::Of<DockerContainer>) {
  using C = DockerContainer;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("id", &C::ID),
                    F("name", &C::Name),
                    F("image", &C::Image),
                    F("state", &C::State),
                    F("status", &C::Status),
                    F("ports", &C::Ports),
                    F("stats", &C::Stats),
                    F("created", &C::Created),
                    F("finished_at", &C::FinishedAt, kOmitEmpty),
                    F("project", &C::Project, kOmitEmpty),
                    F("service", &C::Service, kOmitEmpty),
                    F("labels", &C::Labels, kOmitEmpty),
                    F("compose_config_files", &C::ComposeConfigFiles, kOmitEmpty),
                    F("compose_working_dir", &C::ComposeWorkingDir, kOmitEmpty),
                    F("size_rw", &C::SizeRw, kOmitEmpty),
                    F("size_root_fs", &C::SizeRootFs, kOmitEmpty),
                    F("mounts", &C::Mounts, kOmitEmpty),
                    F("image_id", &C::ImageID, kOmitEmpty),
                    F("update_available", &C::UpdateAvailable, kOmitEmpty),
                    F("update_checked", &C::UpdateChecked, kOmitEmpty),
                    F("local_digest", &C::LocalDigest, kOmitEmpty),
                    F("remote_digest", &C::RemoteDigest, kOmitEmpty),
                    F("image_version", &C::ImageVersion, kOmitEmpty),
                    F("remote_version", &C::RemoteVersion, kOmitEmpty),
                    F("newer_version", &C::NewerVersion, kOmitEmpty),
                    F("newer_major_version", &C::NewerMajorVersion, kOmitEmpty)};
}

struct DockerStack {
  std::string Name;
  std::vector<DockerContainer> Containers;
  std::int64_t TotalContainers = 0;
  std::int64_t RunningContainers = 0;

  friend bool operator==(const DockerStack&, const DockerStack&) = default;
};

constexpr auto Fields(record::Of<DockerStack>) {
  using S = DockerStack;
  using record::F;
  return std::tuple{F("name", &S::Name), F("containers", &S::Containers),
                    F("total_containers", &S::TotalContainers),
                    F("running_containers", &S::RunningContainers)};
}

// The inventory of one host at one moment.
struct DockerMetric {
  // Null when no listing was made (daemon unreachable, listing failed).
  std::optional<std::vector<DockerStack>> Stacks;
  std::int64_t TotalContainers = 0;
  std::int64_t RunningContainers = 0;
  bool DockerAvailable = false;
  std::string Error;  // why the inventory is empty

  // An inventory carries no time of its own: it is always "now".
  db::TimePoint GetTimestamp() const { return std::chrono::system_clock::now(); }
  std::string_view GetType() const { return kMetricType; }

  friend bool operator==(const DockerMetric&, const DockerMetric&) = default;
};

constexpr auto Fields(record::Of<DockerMetric>) {
  using M = DockerMetric;
  using record::F;
  return std::tuple{F("stacks", &M::Stacks), F("total_containers", &M::TotalContainers),
                    F("running_containers", &M::RunningContainers),
                    F("docker_available", &M::DockerAvailable),
                    F("error", &M::Error, record::kOmitEmpty)};
}

void to_json(nlohmann::ordered_json& j, const DockerPort& p);
void to_json(nlohmann::ordered_json& j, const DockerMount& m);
void to_json(nlohmann::ordered_json& j, const DockerStats& s);
void to_json(nlohmann::ordered_json& j, const DockerContainer& c);
void to_json(nlohmann::ordered_json& j, const DockerStack& s);
void to_json(nlohmann::ordered_json& j, const DockerMetric& m);
// Tolerant readers: missing members keep their zero value; a member of the wrong type throws
// nlohmann's exception, which callers catch.
void from_json(const nlohmann::json& j, DockerPort& p);
void from_json(const nlohmann::json& j, DockerMount& m);
void from_json(const nlohmann::json& j, DockerStats& s);
void from_json(const nlohmann::json& j, DockerContainer& c);
void from_json(const nlohmann::json& j, DockerStack& s);
void from_json(const nlohmann::json& j, DockerMetric& m);

// One stored snapshot of a host: counts only.
struct HistoricalDockerMetric {
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;
  std::int64_t TotalContainers = 0;
  std::int64_t RunningContainers = 0;
  bool DockerAvailable = false;

  db::TimePoint GetTimestamp() const { return Timestamp; }
  std::string_view GetMetricType() const { return kMetricType; }
};

constexpr auto Fields(record::Of<HistoricalDockerMetric>) {
  using H = HistoricalDockerMetric;
  using record::F;
  return std::tuple_cat(metrics::kind::SampleKey<H>(),
                        std::tuple{F("total_containers", &H::TotalContainers),
                                   F("running_containers", &H::RunningContainers),
                                   F("docker_available", &H::DockerAvailable)});
}

// host_id, timestamp, the counts, and "Containers": null (history rows never carry containers).
void to_json(nlohmann::ordered_json& j, const HistoricalDockerMetric& row);

// One stored container of a host, the latest known state of it.
struct DockerContainerEntity {
  std::string ID;
  std::uint64_t HostID = 0;
  db::TimePoint MetricTimestamp;
  std::string Name;
  std::string Image;
  std::string State;
  std::string Status;
  std::string Ports;  // JSON array of DockerPort
  double CPUPercent = 0;
  double CPULimit = 0;
  double CPUPercentOfLimit = 0;
  std::uint64_t MemoryUsage = 0;
  std::uint64_t MemoryLimit = 0;
  double MemoryPercent = 0;
  std::uint64_t NetworkRx = 0;
  std::uint64_t NetworkTx = 0;
  std::uint64_t BlockRead = 0;
  std::uint64_t BlockWrite = 0;
  std::string Created;
  std::string FinishedAt;
  std::string Project;
  std::string Service;
  std::string Labels;  // JSON object
  std::string ComposeConfigFiles;
  std::string ComposeWorkingDir;
  std::int64_t SizeRw = 0;
  std::int64_t SizeRootFs = 0;
  std::string Mounts;  // JSON array of DockerMount
  std::string ImageID;
  bool UpdateAvailable = false;
  bool UpdateChecked = false;
  std::string LocalDigest;
  std::string RemoteDigest;
  std::string ImageVersion;
  std::string RemoteVersion;
  std::string NewerVersion;
  std::string NewerMajorVersion;
};

constexpr auto Fields(record::Of<DockerContainerEntity>) {
  using E = DockerContainerEntity;
  using record::F;
  using record::kKey;
  using record::kNotNull;
  return std::tuple{F("id", &E::ID, kKey | kNotNull),
                    F("host_id", &E::HostID, kKey | kNotNull),
                    F("metric_timestamp", &E::MetricTimestamp),
                    F("name", &E::Name),
                    F("image", &E::Image),
                    F("state", &E::State),
                    F("status", &E::Status),
                    F("ports", &E::Ports),
                    F("cpu_percent", &E::CPUPercent),
                    F("cpu_limit", &E::CPULimit),
                    F("cpu_percent_of_limit", &E::CPUPercentOfLimit),
                    F("memory_usage", &E::MemoryUsage),
                    F("memory_limit", &E::MemoryLimit),
                    F("memory_percent", &E::MemoryPercent),
                    F("network_rx", &E::NetworkRx),
                    F("network_tx", &E::NetworkTx),
                    F("block_read", &E::BlockRead),
                    F("block_write", &E::BlockWrite),
                    F("created", &E::Created),
                    F("finished_at", &E::FinishedAt),
                    F("project", &E::Project),
                    F("service", &E::Service),
                    F("labels", &E::Labels),
                    F("compose_config_files", &E::ComposeConfigFiles),
                    F("compose_working_dir", &E::ComposeWorkingDir),
                    F("size_rw", &E::SizeRw),
                    F("size_root_fs", &E::SizeRootFs),
                    F("mounts", &E::Mounts),
                    F("image_id", &E::ImageID),
                    F("update_available", &E::UpdateAvailable),
                    F("update_checked", &E::UpdateChecked),
                    F("local_digest", &E::LocalDigest),
                    F("remote_digest", &E::RemoteDigest),
                    F("image_version", &E::ImageVersion),
                    F("remote_version", &E::RemoteVersion),
                    F("newer_version", &E::NewerVersion),
                    F("newer_major_version", &E::NewerMajorVersion)};
}

// Never fails: a list that cannot be encoded is stored as "[]", labels as "{}".
DockerContainerEntity ToDockerContainerEntity(const DockerContainer& c, std::uint64_t host_id,
                                              db::TimePoint at);
// Never fails: unreadable ports give an empty list ("null" gives none), unreadable labels and
// mounts give none.
DockerContainer ToDockerContainer(const DockerContainerEntity& e);

// The group a container name suggests: "shop-web-1" gives "shop", "my-shop-web-1" "my-shop",
// "foo-bar" "foo", "nginx" "nginx".
std::string ExtractStackNameFromContainerName(std::string_view name);

db::Table MetricsTable();
db::Table ContainersTable();

}  // namespace keldra::metrics::docker
