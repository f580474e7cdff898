#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/field.h"

namespace keldra::platform::update {

// The project's own forge repository, asked before GitHub unless a mirror setting replaces it.
inline constexpr const char* kDefaultMirror = "https://git.corvane.dev/corvane/brimlet";

// Where the project publishes its releases. Every address is a setting so that tests and
// private installations can point the service elsewhere.
struct SourceSettings {
  // The owner/repository used when none is configured.
  std::string default_repo = "corvane/brimlet";
  std::string api_url = "https://api.github.com";
  std::string web_url = "https://github.com";
  std::string raw_url = "https://raw.githubusercontent.com";
  std::string registry_host = "ghcr.io";
  // KELDRA_UPDATE_MIRROR as set; unset keeps the project's own forge. Set to empty, "off" or
  // "none", no mirror is asked.
  std::optional<std::string> mirror;
  // The mirror's access token, sent to the mirror's host alone.
  std::string token;
};

// One place that lists releases. A source with an empty name stands for none.
struct releaseSource {
  std::string name;
  // The release listing (one page).
  std::string releases;
  // The container image, a reference without a tag.
  std::string image;
  std::string web;
  std::string raw;
  // Only a mirror has a host and a token; the token is sent to that host alone.
  std::string host;
  std::string token;

  // Adds the mirror's token to a request bound for the mirror's own host; any other request is
  // left as it is.
  void authorize(httpclient::Request& request) const;
};

struct ghAsset {
  std::string name;
  std::string browser_download_url;
};
constexpr auto Fields(record::Of<ghAsset>) {
  return std::tuple{record::F("name", &ghAsset::name),
                    record::F("browser_download_url", &ghAsset::browser_download_url)};
}

struct ghRelease {
  std::string tag_name;
  std::string published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<ghAsset> assets;
};
constexpr auto Fields(record::Of<ghRelease>) {
  return std::tuple{record::F("tag_name", &ghRelease::tag_name),
                    record::F("published_at", &ghRelease::published_at),
                    record::F("prerelease", &ghRelease::prerelease),
                    record::F("draft", &ghRelease::draft), record::F("assets", &ghRelease::assets)};
}

// The GitHub source of an owner/repository; none when the repository is blank.
releaseSource githubSource(std::string_view repo, const SourceSettings& settings = {});
// A Gitea-API mirror at an https or http URL naming owner/repository; nothing for anything else.
std::optional<releaseSource> mirrorSource(std::string_view url, std::string_view token);
// The mirror (when one is configured and valid), then GitHub.
std::vector<releaseSource> defaultSources(std::string_view repo, const SourceSettings& settings);

// Release listings, checksum files and archives are fetched over https only; plain http is
// accepted for a loopback address alone (a source on this machine, or a test's).
using httpclient::TrustedTransport;

// The general client's requests: 15 s overall, proxy from the environment.
inline constexpr std::chrono::seconds kGeneralTimeout{15};
// A release listing larger than this is no listing.
inline constexpr std::size_t kMaxListingBytes = 8u << 20;

// One page (at most 30) of the source's releases.
Result<std::vector<ghRelease>> listReleases(const Context& ctx, const releaseSource& source);

// The newest of the releases, drafts skipped: a release with a version beats one without, the
// earlier of two equal ones stays; with no version at all the first non-draft one.
std::optional<ghRelease> newestRelease(const std::vector<ghRelease>& releases);
// The newest release a channel offers: "stable" skips pre-releases, "beta" keeps them.
std::optional<ghRelease> newestForChannel(std::vector<ghRelease> releases,
                                          std::string_view channel);

// The "org.opencontainers.image.version" label of the linux/amd64 image `image:tag` (image is
// "registry-host/repository"). `ca_file` replaces the system's trust store (tests).
Result<std::string> imageTagVersion(const Context& ctx, std::string_view image,
                                    std::string_view tag, const std::string& ca_file = "");

}  // namespace keldra::platform::update
