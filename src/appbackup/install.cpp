#include "appbackup/install.h"

#include <archive.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "appbackup/jobfiles.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "lib/libarchive/libarchive.h"

namespace keldra::appbackup {

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(300);
constexpr std::size_t kMaxDownload = 64u << 20;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif
constexpr const char* kOS = "linux";

Result<std::string> Bunzip2(const std::string& bytes) {
  auto api = libarchive::Load();
  if (!api) return Fail(api.error());
  const libarchive::Api* a = *api;
  std::unique_ptr<archive, decltype(a->read_free)> ar(a->read_new(), a->read_free);
  if (!ar) return Failf("out of memory");
  a->support_filter_bzip2(ar.get());
  a->support_format_raw(ar.get());
  auto failure = [&] {
    const char* why = a->error_string(ar.get());
    return Failf("{}", why ? why : "unreadable data");
  };
  if (a->open_memory(ar.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return failure();
  archive_entry* entry = nullptr;
  if (a->next_header(ar.get(), &entry) != ARCHIVE_OK) return failure();
  std::string out;
  char buf[1 << 16];
  for (;;) {
    la_ssize_t n = a->read_data(ar.get(), buf, sizeof buf);
    if (n < 0) return failure();
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 4 * kMaxDownload) return Failf("unpacked data is too large");
  }
  return out;
}

Result<std::string> Get(const Context& ctx, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.timeout = kDownloadLimit;
  req.max_body = kMaxDownload;
  req.aborted = [ctx] { return ctx.Done(); };
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("GET {}: {}", url, resp->status_text);
  return std::move(resp->body);
}

}  // namespace

std::string ResticAssetName(const std::string& version) {
  return fmt::format("restic_{}_{}_{}.bz2", version, kOS, kArch);
}

Status InstallRestic(const Context& ctx, const ResticRelease& release,
                     const std::string& executable) {
  const std::string asset = ResticAssetName(release.version);
  std::string base = release.base_url;
  while (base.ends_with('/')) base.pop_back();

  auto sums = Get(ctx, base + "/SHA256SUMS");
  if (!sums) return Fail(Wrap("fetch SHA256SUMS", sums.error()));
  std::string want;
  for (std::string_view line : strings::Split(*sums, "\n")) {
    std::vector<std::string> fields;
    for (std::string_view f : strings::Split(strings::Trim(line), " ")) {
      if (!strings::Trim(f).empty()) fields.emplace_back(strings::Trim(f));
    }
    if (fields.size() == 2 && fields[1] == asset) {
      want = fields[0];
      break;
    }
  }
  if (want.empty()) {
    return Failf("no checksum for {} in SHA256SUMS (unsupported platform {}/{}?)", asset, kOS,
                 kArch);
  }
  auto packed = Get(ctx, base + "/" + asset);
  if (!packed) return Fail(Wrap(fmt::format("download {}", asset), packed.error()));
  if (std::string got = crypto::Sha256Hex(*packed); got != want) {
    return Failf("checksum mismatch for {}: got {}, want {}", asset, got, want);
  }
  auto unpacked = Bunzip2(*packed);
  if (!unpacked) return Fail(Wrap(fmt::format("decompress {}", asset), unpacked.error()));
  if (std::string got = crypto::Sha256Hex(*unpacked); got != release.sha256) {
    return Failf("checksum mismatch for the restic in {}: got {}, want the pinned {}", asset, got,
                 release.sha256);
  }
  std::error_code ec;
  std::string dir = std::filesystem::path(executable).parent_path().string();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("create {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return WriteFileAtomic(executable, *unpacked, 0755);
}

}  // namespace keldra::appbackup
