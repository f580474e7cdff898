#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

// A private Docker Engine for tests that need real containers: dockerd with its own data root,
// exec root and socket (vfs storage, no bridge, no iptables, so it leaves the machine's network
// alone), started by the test and stopped with it. Nothing can be pulled here: images are built
// with `docker import` from a root file system of busybox and the files a test gives.
namespace keldra::testing {

class DockerEngine {
 public:
  DockerEngine();
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // Containers that bind-mount /var/run/docker.sock (as a compose stack's do) reach this engine:
  // the daemon runs in a mount namespace of its own whose /run holds a link to its socket, so
  // the machine's /run is left as it is. Call before Start.
  void ServeDefaultSocket() { default_socket_ = true; }

  // Starts the daemon and waits until it answers. Empty on success, else why it cannot run
  // here (no dockerd, not root, did not answer), for the test to skip with.
  std::string Start();
  // Stops the daemon (its containers stop with it); Start brings it back on the same data.
  void Stop();

  const std::string& Socket() const { return socket_; }
  std::string Host() const { return "unix://" + socket_; }
  // The docker command-line program this engine is driven with.
  const std::string& CLI() const { return cli_; }

  // Runs the docker program against this engine.
  ProcessResult Docker(const std::vector<std::string>& args, const std::string& stdin_data = "");
  // Builds an image from busybox (its applets linked in /bin) plus `files` (path in the image to
  // content; files under bin/ are executable), with `changes` as `docker import --change` takes
  // them (an ENTRYPOINT, say). Empty on success, else what failed.
  std::string ImportImage(const std::string& name, const std::map<std::string, std::string>& files,
                          const std::vector<std::string>& changes = {});
  // Runs `true` in a container of the image: empty when containers can run on this machine,
  // else why not (a daemon may start where the kernel refuses it containers), to skip with.
  std::string ProbeContainers(const std::string& image);

 private:
  void KillLeftoverShims();
  std::vector<std::string> OwnBridges();
  static void RemoveBridges(const std::vector<std::string>& bridges);

  std::string dir_, socket_, cli_, dockerd_;
  bool default_socket_ = false;
  std::unique_ptr<Process> daemon_;
  // The bridges of the networks its daemon had when it stopped: removed with the engine, as a
  // daemon started again on the same data takes them up again.
  std::vector<std::string> bridges_;
};

}  // namespace keldra::testing
