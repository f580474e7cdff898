#pragma once

#include <string>
#include <string_view>

namespace keldra::platform::update {

// Where the project publishes its releases. Every address is a setting so that tests and
// private installations can point the service elsewhere.
struct SourceSettings {
  // The owner/repository used when none is configured.
  std::string default_repo = "corvane/brimlet";
  std::string api_url = "https://api.github.com";
  std::string web_url = "https://github.com";
  std::string raw_url = "https://raw.githubusercontent.com";
  std::string registry_host = "ghcr.io";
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
};

// The GitHub source of an owner/repository; none when the repository is blank.
releaseSource githubSource(std::string_view repo, const SourceSettings& settings = {});

}  // namespace keldra::platform::update
