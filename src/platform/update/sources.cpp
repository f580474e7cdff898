#include "platform/update/sources.h"

#include "lib/base/strings.h"

namespace keldra::platform::update {

releaseSource githubSource(std::string_view repo, const SourceSettings& settings) {
  repo = strings::Trim(repo);
  while (repo.starts_with('/')) repo.remove_prefix(1);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  if (repo.empty()) return {};
  const std::string r(repo);
  return releaseSource{
      .name = "github",
      .releases = settings.api_url + "/repos/" + r + "/releases?per_page=30",
      .image = settings.registry_host + "/" + strings::ToLower(r),
      .web = settings.web_url + "/" + r,
      .raw = settings.raw_url + "/" + r + "/main",
  };
}

}  // namespace keldra::platform::update
