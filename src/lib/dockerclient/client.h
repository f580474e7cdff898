#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"

// A client of the Docker Engine API over its unix socket (or plain TCP), speaking the Engine's
// JSON with API-version negotiation. It knows nothing of monitoring: callers decide what a failure
// means to them.
namespace keldra::dockerclient {

// The daemon answered 404 (no such container, image or path).
inline const Sentinel kErrNotFound{"docker: not found"};

// The newest API version this client speaks; a daemon that speaks an older one is met there.
inline constexpr std::string_view kMaxAPIVersion = "1.43";
inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// The largest archive copied out of a container by default.
inline constexpr std::size_t kMaxArchiveBytes = 16 << 20;

struct Port {
  int PrivatePort = 0;
  int PublicPort = 0;
  std::string Type;
  std::string IP;
};

struct NetworkSummary {
  std::string ID;
  std::string Name;
  std::string Driver;
};

struct MountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  bool RW = false;
};

// One entry of the container listing.
struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;  // each with its leading "/"
  std::string Image;
  std::string ImageID;
  std::string State;
  std::string Status;
  std::int64_t Created = 0;  // Unix seconds
  std::vector<Port> Ports;
  std::map<std::string, std::string> Labels;
  std::vector<MountPoint> Mounts;
  // Only when sizes were asked for.
  std::int64_t SizeRw = 0;
  std::int64_t SizeRootFs = 0;
};

struct ContainerInspect {
  std::string ID;
  bool HasConfig = false;
  std::map<std::string, std::string> Labels;
  std::string ConfigImage;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  bool Tty = false;
  std::string Image;       // the image id
  std::string Created;     // RFC 3339 as the daemon wrote it
  std::string FinishedAt;  // RFC 3339; "0001-01-01T00:00:00Z" when it never stopped
  std::int64_t NanoCPUs = 0;
  std::int64_t CPUQuota = 0;
  std::int64_t CPUPeriod = 0;
  std::vector<MountPoint> Mounts;
  // The whole answer. It holds the container's environment, which may carry secrets.
  nlohmann::json Raw;
};

struct ImageInspect {
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  bool HasConfig = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Env;
};

struct VolumeUsage {
  std::string Name;
  bool HasUsage = false;
  std::int64_t Size = -1;  // -1 when the daemon did not compute it
};

struct LogsOptions {
  bool Stdout = true;
  bool Stderr = true;
  bool Timestamps = true;
  // "all" or a number of lines.
  std::string Tail = "all";
};

// Where the daemon is and how to talk to it (DOCKER_HOST, DOCKER_API_VERSION).
struct Options {
  // "unix:///path" or "tcp://host:port".
  std::string Host = std::string(kDefaultHost);
  // Empty: negotiate with the daemon; otherwise used as it is.
  std::string APIVersion;
  // The daemon wants TLS (DOCKER_TLS_VERIFY or DOCKER_CERT_PATH set): refused, as this client
  // cannot present a client certificate.
  bool TLS = false;
};

class Client {
 public:
  // Fails for a TLS daemon and for an address that is neither unix:// nor tcp://.
  static Result<std::unique_ptr<Client>> New(Options options);

  // The daemon address as configured ("unix:///var/run/docker.sock").
  const std::string& DaemonHost() const { return options_.Host; }
  // Every request opens its own connection, so nothing stays idle; kept for the callers'
  // life-cycle.
  void CloseIdleConnections() {}

  // The reachability test; it also settles the API version.
  Status Ping(const Context& ctx);
  // The version the next request will use ("1.43").
  std::string APIVersion();

  Result<std::vector<ContainerSummary>> ListContainers(const Context& ctx, bool all, bool size);
  Result<ContainerInspect> InspectContainer(const Context& ctx, std::string_view id);
  Result<std::vector<NetworkSummary>> ListNetworks(const Context& ctx);
  // How many containers are attached; the listing leaves this out.
  Result<std::int64_t> NetworkContainerCount(const Context& ctx, std::string_view id);
  // One statistics sample (no stream), the daemon's JSON text as sent.
  Result<std::string> ContainerStatsOneShot(const Context& ctx, std::string_view id);
  // The raw log stream: multiplexed frames unless the container has a terminal (Demultiplex).
  Result<std::string> ContainerLogs(const Context& ctx, std::string_view id,
                                    const LogsOptions& options);
  Result<std::vector<VolumeUsage>> DiskUsageVolumes(const Context& ctx);
  // A tar stream of the path's entries; a stream longer than max_bytes fails, as the archive is
  // held in memory.
  Result<std::string> CopyFromContainer(const Context& ctx, std::string_view id,
                                        std::string_view path,
                                        std::size_t max_bytes = kMaxArchiveBytes);
  Result<std::vector<std::string>> ImageRepoDigests(const Context& ctx, std::string_view image);
  Result<ImageInspect> InspectImage(const Context& ctx, std::string_view image);
  // The registry's digest of a reference, asked without credentials.
  Result<std::string> DistributionDigest(const Context& ctx, std::string_view reference);
  // Where the daemon keeps its data ("/var/lib/docker"), from its system information.
  Result<std::string> DockerRootDir(const Context& ctx);

 private:
  explicit Client(Options options, std::string socket, std::string base)
      : options_(std::move(options)), socket_(std::move(socket)), base_(std::move(base)) {}

  struct Answer {
    int status = 0;
    std::string body;
    std::string api_version;  // the Api-Version header
  };
  // max_body: the most body bytes accepted, 0 for no limit.
  Result<Answer> Raw(const Context& ctx, std::string_view path_and_query, std::size_t max_body = 0);
  // A versioned GET that must answer 2xx.
  Result<std::string> Get(const Context& ctx, std::string_view path_and_query,
                          std::size_t max_body = 0);
  Result<nlohmann::json> GetJSON(const Context& ctx, std::string_view path_and_query);

  Options options_;
  std::string socket_;  // empty for TCP
  std::string base_;    // "http://docker" or "http://host:port"
  std::mutex mu_;
  std::string negotiated_;  // guarded by mu_; empty until a ping answered
};

// Copies the standard output and error frames of a multiplexed log stream, in stream order, to
// out. A frame cut short fails with what was read so far already in out.
Status Demultiplex(std::string_view stream, std::string& out);

// Whether an identifier is safe to put into a request path as one segment.
bool ValidID(std::string_view id);

}  // namespace keldra::dockerclient
