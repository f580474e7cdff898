#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Image references, version tags and the small texts of the registry API, without any I/O.
namespace keldra::metrics::docker {

// The registry host of references that name none (Docker Hub's registry endpoint by default).
inline constexpr std::string_view kDefaultHubRegistry = "registry-1.docker.io";

struct ImageRef {
  std::string registry;
  std::string repository;
  std::string tag;
};
ImageRef parseImageRef(std::string_view ref, std::string_view hub = kDefaultHubRegistry);
std::string imageTag(std::string_view ref);
bool isBareDigestRef(std::string_view ref);
bool isTrackableRef(std::string_view ref, std::string_view hub = kDefaultHubRegistry);
std::string resolveCheckRef(const std::vector<std::string>& repo_tags,
                            std::string_view config_image, std::string_view listed_image,
                            std::string_view hub = kDefaultHubRegistry);
std::string localRepoDigest(const std::vector<std::string>& repo_digests, std::string_view ref);
std::string resolveImageVersion(const std::map<std::string, std::string>& labels,
                                const std::vector<std::string>& env, std::string_view ref);

struct TagVersion {
  long long major = 0, minor = 0, patch = 0;
  int parts = 0;
  std::string suffix;
};
std::optional<TagVersion> parseTagVersion(std::string_view tag);
// The newest higher tag of the same major line (empty for a one-part current tag) and the newest
// tag of a higher major line, among the tags with the current suffix.
std::pair<std::string, std::string> newerVersions(std::string_view current,
                                                  const std::vector<std::string>& tags);
// Version tags newest first, then the others in byte order.
std::vector<std::string> SortImageTags(std::vector<std::string> tags);

std::map<std::string, std::string> parseChallenge(std::string_view text);
// The next page of a tag listing, or none.
std::optional<std::string> nextLinkURL(std::string_view header, std::string_view registry);
// A manifest's configuration digest; for an index, the digest of the manifest to fetch next
// (linux/amd64, else the first) with second set to true.
std::pair<std::string, bool> configDigest(std::string_view manifest);

}  // namespace keldra::metrics::docker
