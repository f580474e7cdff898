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

struct DockerMount {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  bool RW = false;
  std::int64_t Size = 0;  // bytes used by the named volume

  friend bool operator==(const DockerMount&, const DockerMount&) = default;
};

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

struct DockerStack {
  std::string Name;
  std::vector<DockerContainer> Containers;
  std::int64_t TotalContainers = 0;
  std::int64_t RunningContainers = 0;

  friend bool operator==(const DockerStack&, const DockerStack&) = default;
};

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
