#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

// The restic release location on loopback: SHA256SUMS and ".bz2" assets under one release path,
// as the restic project publishes them, with the faults a mirror can have.
namespace keldra::testing {

// bzip2's compression of the bytes (the form of a release asset).
std::string Bzip2(const std::string& bytes);

// A stand-in for a restic release: a script that answers "version" as restic `version` does and
// hands every other command to the real restic at `real`, so that backups through it really
// run. Each call's arguments are appended to `calls` (a file path) when it is not empty; a bare
// name is a file beside the script, wherever it is mounted (a container sees it elsewhere).
std::string ResticStandIn(const std::string& version, const std::string& real,
                          const std::string& calls = "");

class ResticMirror {
 public:
  ResticMirror();
  ResticMirror(const ResticMirror&) = delete;
  ResticMirror& operator=(const ResticMirror&) = delete;

  // Where SHA256SUMS and the assets of the release lie ("http://127.0.0.1:PORT/.../v<version>").
  std::string ReleaseURL() const;
  // Serves the executable, packed, as the asset, and a SHA256SUMS that lists its digest (among
  // the lines of other platforms).
  void Publish(const std::string& asset, const std::string& executable);
  void SetSums(std::string text);
  void SetAsset(const std::string& asset, std::string bytes);
  // Assets answer with a redirect to another path that serves them, as release pages do.
  void RedirectAssets(bool on);
  // How many requests asked for a file of the release ("SHA256SUMS" or an asset's name).
  int Requests(const std::string& name) const;
  int AllRequests() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // by name
  std::map<std::string, int> requests_;
  int all_requests_ = 0;
  bool redirect_ = false;
  LoopbackServer server_;
};

}  // namespace keldra::testing
