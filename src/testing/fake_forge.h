#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/server.h"

// A release forge stand-in over plain HTTP on loopback. It lists the same releases under the
// GitHub REST path ("/repos/OWNER/REPO/releases") and the Gitea path
// ("/api/v1/repos/OWNER/REPO/releases"), serves assets under "/download/NAME" and the newest
// commit of main under "/repos/OWNER/REPO/commits/main". Faults can be set per path prefix.
namespace keldra::testing {

enum class ForgeFault {
  kNone,
  kNotFound,     // 404
  kServerError,  // 500
  kUnavailable,  // 503
  kHTML,         // 200 with an HTML page
  kHuge,         // 200 with 50 MB of JSON-looking text
  kHang,         // never answers (until the forge goes)
};

// One file of a release archive.
struct ArchiveEntry {
  std::string path;
  std::string content;
  // Made a symbolic link to this target instead of a file, when set.
  std::string symlink_to;
  unsigned mode = 0755;
};

// A gzip-compressed tar stream of the entries.
std::string MakeTarGz(const std::vector<ArchiveEntry>& entries);

// An Ed25519 release key for signing checksum lists in tests.
struct ReleaseKey {
  std::string public_base64;
  std::string private_key;
  // The base64 signature of the text.
  std::string Sign(const std::string& text) const;
};
ReleaseKey NewReleaseKey();

class FakeForge {
 public:
  FakeForge();
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const;
  // The URL an asset is served under.
  std::string AssetURL(const std::string& name) const;

  // The list both release paths answer (a JSON array of releases).
  void SetReleases(nlohmann::json releases);
  void SetAsset(const std::string& name, std::string content);
  void SetCommit(std::string sha);
  // Answers requests for exactly this path with a 302 to the location.
  void SetRedirect(const std::string& path, std::string location);
  // Answers every request whose path starts with the prefix with the fault.
  void SetFault(const std::string& path_prefix, ForgeFault fault);

  // How many requests' paths started with the prefix.
  int Requests(const std::string& path_prefix) const;
  // The Authorization header of every request so far, in order ("" for none).
  std::vector<std::string> Authorizations() const;

  // A release with the archive, checksum list and signature of one build; the archive holds the
  // executable `keldra` with the content given. Its assets are set on the forge.
  nlohmann::json PublishRelease(const std::string& tag, const std::string& executable,
                                const ReleaseKey& key, bool prerelease = false);

 private:
  void Handle(http::Request& req, http::Response& resp);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  nlohmann::json releases_ = nlohmann::json::array();
  std::map<std::string, std::string> assets_;
  std::string commit_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::pair<std::string, ForgeFault>> faults_;
  std::vector<std::string> paths_;
  std::vector<std::string> authorizations_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace keldra::testing
