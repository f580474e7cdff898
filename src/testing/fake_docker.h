#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

// A Docker Engine stand-in on a unix socket, for tests and benchmarks of code that reads the
// Engine API. It answers the documented JSON shapes of the endpoints the server uses, from
// containers the test describes, and can be told to fail, stall or cut its answers short.
namespace keldra::testing {

struct FakePort {
  int private_port = 0;
  int public_port = 0;
  std::string type = "tcp";
  std::string ip;
};

struct FakeMount {
  std::string type = "volume";
  std::string name;
  std::string source;
  std::string destination;
  bool rw = true;
};

struct FakeContainer {
  std::string id;                  // 64 hex digits
  std::vector<std::string> names;  // with their leading "/"
  std::string image = "nginx:1.25";
  std::string image_id = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
  std::string state = "running";
  std::string status = "Up 5 minutes";
  std::int64_t created = 1765000000;  // Unix seconds
  std::vector<FakePort> ports;
  std::map<std::string, std::string> labels;
  std::vector<FakeMount> mounts;
  std::int64_t size_rw = 0;
  std::int64_t size_root_fs = 0;

  // What only an inspection shows.
  std::string config_image;  // defaults to image
  bool tty = false;
  std::vector<std::string> env;
  std::vector<std::string> cmd = {"nginx", "-g", "daemon off;"};
  std::string finished_at = "0001-01-01T00:00:00Z";
  std::int64_t nano_cpus = 0;
  std::int64_t cpu_quota = 0;
  std::int64_t cpu_period = 0;

  // Statistics.
  std::uint64_t cpu_total = 0;
  std::uint64_t system_cpu = 0;
  int online_cpus = 8;
  std::uint64_t memory_usage = 0;
  std::uint64_t memory_limit = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> networks;  // rx, tx
  std::vector<std::pair<std::string, std::uint64_t>> blkio;                 // op, bytes
  // When set, answered verbatim instead of the statistics JSON.
  std::string stats_body;

  // Log lines: stream 1 (stdout) or 2 (stderr) and the text, each with its line feed.
  std::vector<std::pair<int, std::string>> logs;
  // Files under a path, for archive copies: path inside the container -> content.
  std::map<std::string, std::string> files;
};

struct FakeVolume {
  std::string name;
  std::int64_t size = 0;  // -1: the daemon did not compute it
};

struct FakeNetwork {
  std::string id;
  std::string name;
  std::string driver = "bridge";
  std::vector<std::string> containers;  // ids of the attached containers
};

class FakeDockerEngine {
 public:
  // Listens on a fresh socket in a temporary directory.
  FakeDockerEngine();
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  const std::string& SocketPath() const { return socket_path_; }
  // "unix:///tmp/.../docker.sock", for DOCKER_HOST.
  std::string Host() const { return "unix://" + socket_path_; }

  void SetAPIVersion(std::string v);
  // The daemon's data directory that /info reports (empty: none reported).
  void SetRootDir(std::string dir);
  void AddContainer(FakeContainer c);
  // Changes a container in place; false when there is none with that id.
  bool Update(const std::string& id, const std::function<void(FakeContainer&)>& change);
  void RemoveContainer(const std::string& id);
  void SetVolumes(std::vector<FakeVolume> volumes);
  void SetNetworks(std::vector<FakeNetwork> networks);
  void SetImageDigests(const std::string& image_id, std::vector<std::string> digests);
  void SetDistributionDigest(const std::string& reference, std::string digest);
  // What an image inspection shows beside its digests.
  void SetImageConfig(const std::string& image_id, std::vector<std::string> repo_tags,
                      std::map<std::string, std::string> labels, std::vector<std::string> env);

  // Faults, each for requests whose path (without the version prefix) begins with the prefix;
  // an empty prefix clears the fault.
  // Answer 500 with the daemon's error body.
  void FailWith500(std::string path_prefix);
  // Wait this long before answering.
  void Delay(std::string path_prefix, std::chrono::milliseconds delay);
  // Announce the whole body but send only its first half, then close.
  void TruncateBodies(std::string path_prefix);
  // Multiplexed logs end in a frame whose header promises more than it carries.
  void TruncateLogFrames(bool on);
  // Stop answering at all: the socket is closed and removed, as when the daemon stops.
  void Stop();

  // Requests seen whose path (without the version prefix) begins with the prefix; "?size=1"
  // style suffixes count too when included in the prefix.
  int Requests(const std::string& path_prefix) const;
  void ResetCounts();

 private:
  struct HttpAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  void AcceptLoop();
  void Serve(int fd);
  HttpAnswer Route(const std::string& method, const std::string& path,
                   const std::map<std::string, std::string>& query);
  HttpAnswer ContainerRoute(const std::string& id, const std::string& what,
                            const std::map<std::string, std::string>& query);

  TempDir dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::string api_version_ = "1.43";
  std::string root_dir_;
  std::vector<FakeContainer> containers_;
  std::vector<FakeVolume> volumes_;
  std::vector<FakeNetwork> networks_;
  std::map<std::string, std::vector<std::string>> image_digests_;
  std::map<std::string, std::string> distribution_;
  struct ImageConfig {
    std::vector<std::string> repo_tags;
    std::map<std::string, std::string> labels;
    std::vector<std::string> env;
  };
  std::map<std::string, ImageConfig> image_configs_;
  std::string fail_prefix_;
  std::string delay_prefix_;
  std::chrono::milliseconds delay_{0};
  std::string truncate_prefix_;
  bool truncate_frames_ = false;
  std::vector<std::string> seen_;
};

// A tar stream with one regular file per entry, as the Engine's archive endpoint sends it.
std::string FakeTar(const std::vector<std::pair<std::string, std::string>>& files);

// A 64-hex-digit container id made from a number, for tests that need many.
std::string FakeContainerID(int n);

}  // namespace keldra::testing
