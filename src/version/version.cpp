#include "version/version.h"

#include <regex>

#include "lib/base/strings.h"
#include "platform/dockerenv/dockerenv.h"
#include "version/build_info.h"

namespace keldra::version {

namespace {
constexpr const char* kBuiltIn = "0.13.10";
}  // namespace

std::string Resolve(const char* env_value) {
  if (env_value == nullptr) return kBuiltIn;
  std::string_view v = strings::Trim(env_value);
  if (v.starts_with('v')) v.remove_prefix(1);
  static const std::regex kPattern(R"(^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$)");
  if (v.size() <= 64 && std::regex_match(v.begin(), v.end(), kPattern)) return std::string(v);
  return kBuiltIn;
}

const std::string& BuiltIn() {
  static const std::string built_in = kBuiltIn;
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
