/*
 * Builds signed release archives in memory and serves them from a small HTTP server on a loopback
 * port. PublishRelease packs an executable with MakeTarGz, signs its checksum list and stores the
 * results as assets, but the release it returns is listed only once the caller hands it to
 * SetReleases. Each request goes through Handle, which logs it, applies a matching fault, then
 * tries redirects, assets, the commit and the release list in that order. Setters and Handle share
 * one mutex, so a test may change the answers while the server runs.
 */
#include "testing/fake_forge.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>

#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/log/logger.h"

namespace keldra::testing {

std::string MakeTarGz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Compressed bytes reach `out` through the write callback, which reports the full count as
  // written. The filter and format have to be chosen before the open.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A link carries its target in the header and has no data, so its size is zero and any
    // `content` of the entry is ignored.
    if (!e.symlink_to.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink_to.c_str());
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_size(entry, 0);
      archive_write_header(a, entry);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The tar header records the size and goes out before the data, so the size must be set
      // first and match the bytes written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      archive_write_header(a, entry);
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes gzip into `out`; before it the string is an
  // incomplete stream.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string ReleaseKey::Sign(const std::string& text) const {
  // A failed signing gives an empty string rather than an error.
  auto signature = crypto::Ed25519Sign(private_key, text);
  return signature ? crypto::Base64Encode(*signature) : std::string();
}

ReleaseKey NewReleaseKey() {
  auto pair = crypto::GenerateEd25519(&crypto::SystemRandom);
  // When key generation fails, both members of the returned key are empty, so a caller can test
  // `public_base64`.
  if (!pair) return {};
  return {.public_base64 = crypto::Base64Encode(pair->public_key),
          .private_key = pair->private_key};
}

FakeForge::FakeForge() {
  http::ServerOptions o;
  o.plain_only = true;
  o.io_threads = 1;
  o.min_workers = 4;
  log::Options quiet;
  quiet.level = log::Level::kError;
  quiet.to_stderr = false;
  server_ = std::make_unique<http::Server>(
      o, [this](http::Request& req, http::Response& resp) { Handle(req, resp); },
      log::Logger(quiet));
  (void)server_->Listen("127.0.0.1", 0);
}

FakeForge::~FakeForge() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a kHang handler can't miss the change between testing it and
    // going to sleep. It comes before Shutdown so that held handlers can return.
    closing_ = true;
  }
  released_.notify_all();
  (void)server_->Shutdown(std::chrono::seconds(5));
}

std::string FakeForge::URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

std::string FakeForge::AssetURL(const std::string& name) const {
  return URL() + "/download/" + name;
}

void FakeForge::SetReleases(nlohmann::json releases) {
  std::lock_guard lock(mu_);
  releases_ = std::move(releases);
}

void FakeForge::SetAsset(const std::string& name, std::string content) {
  std::lock_guard lock(mu_);
  assets_[name] = std::move(content);
}

void FakeForge::SetCommit(std::string sha) {
  std::lock_guard lock(mu_);
  commit_ = std::move(sha);
}

void FakeForge::SetRedirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  redirects_[path] = std::move(location);
}

void FakeForge::SetFault(const std::string& path_prefix, ForgeFault fault) {
  std::lock_guard lock(mu_);
  // Dropping the old entry first keeps one fault per prefix and puts a newly set one at the end,
  // where it wins over earlier overlapping prefixes. kNone just clears the prefix.
  std::erase_if(faults_, [&](const auto& f) { return f.first == path_prefix; });
  if (fault != ForgeFault::kNone) faults_.emplace_back(path_prefix, fault);
}

int FakeForge::Requests(const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const std::string& p : paths_) n += p.starts_with(path_prefix) ? 1 : 0;
  return n;
}

std::vector<std::string> FakeForge::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

nlohmann::json FakeForge::PublishRelease(const std::string& tag, const std::string& executable,
                                         const ReleaseKey& key, bool prerelease) {
#if defined(__x86_64__)
  const std::string arch = "amd64";
#else
  const std::string arch = "arm64";
#endif
  // With tag "v1.2.0" on x86-64 this gives "keldra_v1.2.0_linux_amd64.tar.gz". The architecture is
  // that of the build of this code.
  const std::string archive_name = "keldra_" + tag + "_linux_" + arch + ".tar.gz";
  const std::string archive =
      MakeTarGz({{.path = "keldra_" + tag + "/keldra", .content = executable}});
  // One line in the sha256sum layout: hex digest, two spaces, file name, newline. The signature
  // below covers these exact bytes, newline included, so the list must be served unchanged.
  const std::string sums = crypto::Sha256Hex(archive) + "  " + archive_name + "\n";
  SetAsset(archive_name, archive);
  SetAsset("SHA256SUMS", sums);
  SetAsset("SHA256SUMS.sig", key.Sign(sums));
  nlohmann::json assets = nlohmann::json::array();
  for (const std::string& name :
       {archive_name, std::string("SHA256SUMS"), std::string("SHA256SUMS.sig")}) {
    assets.push_back({{"name", name}, {"browser_download_url", AssetURL(name)}});
  }
  return {{"tag_name", tag},
          {"published_at", "2026-12-01T10:00:00Z"},
          {"prerelease", prerelease},
          {"draft", false},
          {"assets", assets}};
}

void FakeForge::Handle(http::Request& req, http::Response& resp) {
  std::unique_lock lock(mu_);
  // Logged before any fault or lookup, so Requests also counts requests that are answered with an
  // error.
  paths_.push_back(req.path);
  authorizations_.emplace_back(req.headers.Get("Authorization"));
  ForgeFault fault = ForgeFault::kNone;
  // The last matching entry wins: with "/download/" set first and "/download/SHA256SUMS" second,
  // the checksum list gets the second fault and the archive the first.
  for (const auto& [prefix, f] : faults_) {
    if (req.path.starts_with(prefix)) fault = f;
  }
  switch (fault) {
    case ForgeFault::kNone:
      break;
    case ForgeFault::kNotFound:
      return resp.SetJSON(404, R"({"message":"Not Found"})");
    case ForgeFault::kServerError:
      return resp.SetJSON(500, R"({"message":"Internal Server Error"})");
    case ForgeFault::kUnavailable:
      return resp.SetJSON(503, R"({"message":"Service Unavailable"})");
    case ForgeFault::kHTML:
      return resp.SetText(200, "<!DOCTYPE html><html><body>Sign in</body></html>",
                          "text/html; charset=utf-8");
    case ForgeFault::kHuge:
      return resp.SetJSON(200, "[" + std::string(50u << 20, ' ') + "]");
    case ForgeFault::kHang:
      // Waiting releases the mutex, so other requests and the setters go on while this one is
      // held.
      released_.wait(lock, [this] { return closing_; });
      return resp.SetJSON(503, "{}");
  }
  const std::string& p = req.path;
  if (auto it = redirects_.find(p); it != redirects_.end()) return resp.Redirect(302, it->second);
  if (p.starts_with("/download/")) {
    // "/download/" is 10 characters long, so the rest of the path is the asset name.
    auto it = assets_.find(p.substr(10));
    if (it == assets_.end()) return resp.SetJSON(404, R"({"message":"Not Found"})");
    return resp.SetText(200, it->second, "application/octet-stream");
  }
  if (p.ends_with("/commits/main")) {
    return resp.SetJSON(200, nlohmann::json{{"sha", commit_}}.dump());
  }
  // Matching the end of the path covers both the GitHub and the Gitea form for whatever owner and
  // repository is asked for.
  if (p.ends_with("/releases")) return resp.SetJSON(200, releases_.dump());
  resp.SetJSON(404, R"({"message":"Not Found"})");
}

}  // namespace keldra::testing
