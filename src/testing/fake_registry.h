#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/server.h"
#include "testing/temp_dir.h"

// A container registry stand-in over HTTPS on loopback, speaking the OCI distribution API:
// an anonymous token from the realm its 401 names, tag listings in pages with Link headers,
// image indexes, manifests and configuration blobs. Clients trust it through CAFile().
namespace keldra::testing {

struct FakeImage {
  std::map<std::string, std::string> labels;
  std::vector<std::string> env;
};

class FakeRegistry {
 public:
  FakeRegistry();
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "127.0.0.1:PORT", the registry part of image references.
  std::string Host() const;
  // The PEM file of the authority that signed its certificate.
  const std::string& CAFile() const { return ca_file_; }

  void SetTags(const std::string& repository, std::vector<std::string> tags);
  void SetImage(const std::string& repository, const std::string& tag, FakeImage image);
  // Tags per page of a listing (100 by default).
  void SetPageSize(int n);

  // Faults: every request 401 (also with a token), every request 429, manifests of a media type
  // nobody knows, next-page links to another address, a token realm over plain http.
  void AlwaysUnauthorized(bool on);
  void TooManyRequests(bool on);
  void UnknownManifests(bool on);
  void LinkElsewhere(std::string url);
  void PlainRealm(bool on);

  int Requests(const std::string& path_prefix) const;

 private:
  void Handle(http::Request& req, http::Response& resp);

  TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::map<std::string, std::map<std::string, FakeImage>> images_;
  int page_size_ = 100;
  bool always_401_ = false;
  bool too_many_ = false;
  bool unknown_manifests_ = false;
  bool plain_realm_ = false;
  std::string link_elsewhere_;
  std::vector<std::string> seen_;
};

}  // namespace keldra::testing
