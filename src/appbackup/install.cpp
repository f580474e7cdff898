#include "appbackup/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "appbackup/jobfiles.h"
#include "lib/base/fields.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "lib/libarchive/reader.h"

namespace keldra::appbackup {

namespace {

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
  auto reader =
      libarchive::Reader::Open(bytes, {libarchive::Filter::kBzip2}, libarchive::Format::kRaw);
  if (!reader) return Fail(reader.error());
  auto entry = reader->Next();
  if (!entry) return Fail(entry.error());
  if (!*entry) return Failf("unreadable data");
  // The raw format reads uncompressed bytes too; a release asset is bzip2 or nothing.
  if (!reader->CompressedBy(libarchive::Filter::kBzip2)) return Failf("not a bzip2 stream");
  auto out = reader->Read(4 * kMaxDownload);
  if (!out) return Fail(out.error());
  if (out->size() > 4 * kMaxDownload) return Failf("unpacked data is too large");
  return std::move(*out);
}

// Release assets are usually served from a storage host that the release page redirects to.
constexpr int kMaxRedirects = 5;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET of a release file, following redirects that stay on a trusted transport. Anything
// that leaves the file unfetched (no answer, an answer other than 200) is kErrReleaseUnreachable;
// what arrives and is not acceptable is an error of its own.
Result<std::string> Get(const Context& ctx, std::string url) {
  for (int hop = 0;; ++hop) {
    httpclient::Request req;
    req.url = url;
    req.timeout = kReleaseDownloadLimit;
    req.max_body = kMaxDownload;
    req.aborted = [ctx] { return ctx.Done(); };
    // The release location is a setting, and a redirect names any address: either may point at
    // the LAN or this machine, never at the instance's metadata service.
    req.allow_address = httpclient::NotLinkLocalOrMetadata;
    auto resp = httpclient::Do(req);
    if (!resp) {
      if (resp.error().Is(httpclient::kErrTooLarge)) return Fail(resp.error());
      return Fail(WrapAs(kErrReleaseUnreachable, resp.error().Message(), resp.error()));
    }
    if (IsRedirect(resp->status)) {
      std::string next(strings::Trim(resp->Header("Location")));
      if (next.starts_with('/') && !next.starts_with("//")) {
        if (auto here = httpclient::ParseURL(url)) {
          next = here->scheme + "://" + here->HostPort() + next;
        }
      }
      if (hop >= kMaxRedirects || !httpclient::TrustedTransport(next)) {
        return Failf("GET {}: redirected to an address not served over https", url);
      }
      url = std::move(next);
      continue;
    }
    if (resp->status != 200) {
      std::string line = fmt::format("GET {}: {}", url, resp->status_text);
      return Fail(WrapAs(kErrReleaseUnreachable, line, Error(line)));
    }
    return std::move(resp->body);
  }
}

// The digest SHA256SUMS gives for the asset: the first line of exactly two fields, split at runs
// of white space, whose second field is the asset's name; empty when there is none.
std::string ListedDigest(std::string_view sums, std::string_view asset) {
  for (std::string_view line : strings::Split(sums, "\n")) {
    auto fields = strings::Fields(line);
    if (fields.size() == 2 && fields[1] == asset) return std::string(fields[0]);
  }
  return "";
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
  if (!httpclient::TrustedTransport(base)) {
    return Failf("the restic release location {} is not served over https", base);
  }

  auto sums = Get(ctx, base + "/SHA256SUMS");
  if (!sums) return Fail(Wrap("fetch SHA256SUMS", sums.error()));
  const std::string want = ListedDigest(*sums, asset);
  if (want.empty()) {
    return Failf("no checksum for {} in SHA256SUMS (unsupported platform {}/{}?)", asset, kOS,
                 kArch);
  }
  auto packed = Get(ctx, base + "/" + asset);
  if (!packed) return Fail(Wrap(fmt::format("download {}", asset), packed.error()));
  // Compared as text: a digest written in upper case is not the one computed.
  if (std::string got = crypto::Sha256Hex(*packed); got != want) {
    return Failf("checksum mismatch for {}: got {}, want {}", asset, got, want);
  }
  auto unpacked = Bunzip2(*packed);
  if (!unpacked) return Fail(Wrap(fmt::format("decompress {}", asset), unpacked.error()));
  if (!release.sha256.empty()) {
    if (std::string got = crypto::Sha256Hex(*unpacked); got != release.sha256) {
      return Failf("checksum mismatch for the restic in {}: got {}, want the pinned {}", asset, got,
                   release.sha256);
    }
  }
  std::error_code ec;
  std::string dir = std::filesystem::path(executable).parent_path().string();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("create {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return WriteFileAtomic(executable, *unpacked, 0755);
}

}  // namespace keldra::appbackup
