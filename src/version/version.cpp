#include "version/version.h"

#include <regex>

#include "lib/base/strings.h"
#include "platform/dockerenv/dockerenv.h"
#include "version/build_info.h"

namespace keldra::version {

std::string Resolve(const char* env_value) {
  if (env_value == nullptr) return BuiltIn();
  std::string_view v = strings::Trim(env_value);
  if (v.starts_with('v')) v.remove_prefix(1);
  static const std::regex kPattern(R"(^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$)");
  if (v.size() <= 64 && std::regex_match(v.begin(), v.end(), kPattern)) return std::string(v);
  return BuiltIn();
}

// The release number, and in a build from a checkout "+git", the number of commits and the short
// revision (0.13.11+git812.1a2b3c4): a later commit's build is always the higher version.
const std::string& BuiltIn() {
  static const std::string built_in = [] {
    constexpr std::string_view kMarker = "@(#)keldra ";
    std::string_view stamp = build_info::kVersionStamp;
    if (stamp.starts_with(kMarker)) stamp.remove_prefix(kMarker.size());
    return std::string(stamp);
  }();
  return built_in;
}

const std::string& Commit() {
  static const std::string commit = build_info::kCommit;
  return commit;
}

const std::string& BuildTime() {
  static const std::string time = build_info::kBuildTime;
  return time;
}

std::string Deployment() { return platform::dockerenv::Running() ? "docker" : "native"; }

}  // namespace keldra::version
