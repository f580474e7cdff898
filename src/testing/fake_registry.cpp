/*
 * Serves canned registry answers over HTTPS from maps that the test fills. Requests arrive on the
 * server's threads and meet the test's setters under one mutex, so content and faults may change
 * while a client is running. A request passes the faults and the token check before its path is
 * looked up. An image is pulled by following digests from tag to index, manifest and configuration
 * blob, all rebuilt from the stored image on each request.
 */
#include "testing/fake_registry.h"

#include <nlohmann/json.hpp>

#include "lib/http/certificate.h"
#include "testing/self_signed.h"

namespace keldra::testing {

namespace {

constexpr std::string_view kToken = "fake-pull-token";

std::string Digest(const std::string& text) {
  // Not a real hash: the fake only needs stable, distinct names.
  return "sha256:" + std::to_string(std::hash<std::string>{}(text));
}

log::Logger Quiet() {
  log::Options o;
  o.level = log::Level::kFatal;
  o.to_stderr = false;
  return log::Logger(o);
}

}  // namespace

FakeRegistry::FakeRegistry() {
  Pem pem = MakeSelfSignedForLoopback();
  // The certificate is self-signed, so the same PEM serves as the authority file that clients
  // load.
  ca_file_ = dir_.WriteFile("ca.pem", pem.cert);
  auto cert = http::Certificate::FromPem(pem.cert, pem.key);
  http::ServerOptions o;
  o.io_threads = 1;
  o.min_workers = 2;
  http::Certificate c = *cert;
  o.get_certificate = [c](std::string_view) -> Result<http::Certificate> { return c; };
  server_ = std::make_unique<http::Server>(
      o, [this](http::Request& req, http::Response& resp) { Handle(req, resp); }, Quiet());
  (void)server_->Listen("127.0.0.1", 0);
}

// The members declared after server_, the mutex and maps among them, are destroyed before it, so
// the server is shut down here while its handler can still use them.
FakeRegistry::~FakeRegistry() { (void)server_->Shutdown(std::chrono::seconds(5)); }

std::string FakeRegistry::Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

// The order given is the order listed. An empty list still makes the repository known (200 with no
// tags), while one never set answers 404.
void FakeRegistry::SetTags(const std::string& repository, std::vector<std::string> tags) {
  std::lock_guard lock(mu_);
  tags_[repository] = std::move(tags);
}

void FakeRegistry::SetImage(const std::string& repository, const std::string& tag,
                            FakeImage image) {
  std::lock_guard lock(mu_);
  images_[repository][tag] = std::move(image);
}

void FakeRegistry::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
void FakeRegistry::AlwaysUnauthorized(bool on) {
  std::lock_guard lock(mu_);
  always_401_ = on;
}
void FakeRegistry::TooManyRequests(bool on) {
  std::lock_guard lock(mu_);
  too_many_ = on;
}
void FakeRegistry::UnknownManifests(bool on) {
  std::lock_guard lock(mu_);
  unknown_manifests_ = on;
}
// An empty url brings back the registry's own next-page links.
void FakeRegistry::LinkElsewhere(std::string url) {
  std::lock_guard lock(mu_);
  link_elsewhere_ = std::move(url);
}
void FakeRegistry::PlainRealm(bool on) {
  std::lock_guard lock(mu_);
  plain_realm_ = on;
}

// Matches the raw target, query included, so the prefix "/v2/app/tags/list" counts every page
// fetched of that listing.
int FakeRegistry::Requests(const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& p : seen_) n += p.starts_with(path_prefix);
  return n;
}

// Holds mu_ throughout, and the mutex is not recursive: calling a setter or Requests from here
// would deadlock. Host takes no lock.
void FakeRegistry::Handle(http::Request& req, http::Response& resp) {
  std::lock_guard lock(mu_);
  // Recorded ahead of every fault, so refused requests count too.
  seen_.push_back(req.target);
  auto error = [&](int status, std::string_view code) {
    resp.SetJSON(status, nlohmann::json{{"errors", {{{"code", code}}}}}.dump());
  };
  if (too_many_) return error(429, "TOOMANYREQUESTS");
  const std::string realm = std::string(plain_realm_ ? "http://" : "https://") + Host() + "/token";
  auto challenge = [&] {
    resp.headers.Set("Www-Authenticate",
                     "Bearer realm=\"" + realm + "\",service=\"fake-registry\"");
    error(401, "UNAUTHORIZED");
  };
  // Answered before the token check, since a client asking for its token has none to show yet.
  if (req.path == "/token") {
    if (always_401_) return error(401, "DENIED");
    return resp.SetJSON(200, nlohmann::json{{"token", kToken}}.dump());
  }
  if (always_401_ || req.headers.Get("Authorization") != "Bearer " + std::string(kToken)) {
    return challenge();
  }
  if (req.path == "/v2/") return resp.SetJSON(200, "{}");
  // /v2/<repository>/<kind>/<reference>
  std::string_view p = req.path;
  if (!p.starts_with("/v2/")) return error(404, "NAME_UNKNOWN");
  p.remove_prefix(4);
  // Splitting at the kind lets repository names contain slashes: "team/app/manifests/1.0" gives
  // "team/app" and "1.0".
  for (std::string_view kind : {"/tags/list", "/manifests/", "/blobs/"}) {
    auto at = p.find(kind);
    if (at == std::string_view::npos) continue;
    std::string repo(p.substr(0, at));
    std::string ref(p.substr(at + kind.size()));
    if (kind == "/tags/list") {
      auto it = tags_.find(repo);
      if (it == tags_.end()) return error(404, "NAME_UNKNOWN");
      std::size_t start = 0;
      if (auto last = req.Query("last")) {
        auto pos = std::find(it->second.begin(), it->second.end(), *last);
        // Resumes just after the last tag seen. With tags a to e and pages of 2, last=b starts at
        // 2 and yields c and d; last=d yields e with no Link. An unknown tag yields an empty page.
        start = pos == it->second.end() ? it->second.size() : pos - it->second.begin() + 1;
      }
      std::size_t end = std::min(it->second.size(), start + static_cast<std::size_t>(page_size_));
      nlohmann::json page = {
          {"name", repo},
          {"tags", std::vector<std::string>(it->second.begin() + start, it->second.begin() + end)}};
      if (end < it->second.size()) {
        std::string next = link_elsewhere_.empty()
                               ? "/v2/" + repo + "/tags/list?n=" + std::to_string(page_size_) +
                                     "&last=" + it->second[end - 1]
                               : link_elsewhere_;
        resp.headers.Set("Link", "<" + next + ">; rel=\"next\"");
      }
      return resp.SetJSON(200, page.dump());
    }
    auto repo_images = images_.find(repo);
    if (repo_images == images_.end()) return error(404, "NAME_UNKNOWN");
    // Digests are not stored but recomputed per image and compared. This works because equal
    // content dumps to equal text, which hashes alike within one process.
    for (const auto& [tag, image] : repo_images->second) {
      nlohmann::json config = {{"architecture", "amd64"},
                               {"os", "linux"},
                               {"config", {{"Env", image.env}, {"Labels", image.labels}}}};
      std::string config_digest = Digest(config.dump());
      nlohmann::json manifest = {
          {"schemaVersion", 2},
          {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
          {"config",
           {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest}}}};
      std::string manifest_digest = Digest(manifest.dump());
      if (kind == "/blobs/" && ref == config_digest) return resp.SetJSON(200, config.dump());
      if (kind == "/manifests/" && ref == manifest_digest) {
        return resp.SetJSON(200, manifest.dump());
      }
      if (kind == "/manifests/" && ref == tag) {
        // Affects lookups by tag only; a manifest asked for by digest is still served normally.
        if (unknown_manifests_) {
          return resp.SetText(200, "{\"schemaVersion\":9,\"layers\":\"?\"}",
                              "application/vnd.example.unknown+json");
        }
        // The arm64 entry comes first and its digest matches nothing here, so a client that takes
        // the first entry instead of choosing by platform gets a 404.
        nlohmann::json index = {{"schemaVersion", 2},
                                {"mediaType", "application/vnd.oci.image.index.v1+json"},
                                {"manifests",
                                 {{{"digest", "sha256:arm"},
                                   {"platform", {{"architecture", "arm64"}, {"os", "linux"}}}},
                                  {{"digest", manifest_digest},
                                   {"platform", {{"architecture", "amd64"}, {"os", "linux"}}}}}}};
        return resp.SetJSON(200, index.dump());
      }
    }
    return error(404, "MANIFEST_UNKNOWN");
  }
  error(404, "NAME_UNKNOWN");
}

}  // namespace keldra::testing
