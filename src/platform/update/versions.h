#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::platform::update {

// Release numbers in a relaxed Semantic Versioning: one leading "v", one to three numeric parts
// (1.2 is 1.2.0), and a pre-release or build suffix that the numbers ignore.
struct Semver {
  bool ok = false;
  long long major = 0;
  long long minor = 0;
  long long patch = 0;
};

Semver parseSemver(std::string_view text);
bool isPrerelease(std::string_view text);
std::vector<std::string> prereleaseIdentifiers(std::string_view text);
// -1, 0 or 1 as a's pre-release ranks below, with or above b's.
int comparePrerelease(std::string_view a, std::string_view b);
bool newerAvailable(std::string_view current, std::string_view candidate);
bool sameRelease(std::string_view a, std::string_view b);

// The stable channel offers any other release, an older one too: it follows what the project
// publishes as current. The beta channel offers only newer ones.
bool stableUpdateAvailable(std::string_view current, std::string_view latest,
                           std::string_view deployment);
bool betaUpdateAvailable(std::string_view current, std::string_view latest);

}  // namespace keldra::platform::update
