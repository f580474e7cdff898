#include "cluster/raft/capabilities.h"

#include <algorithm>
#include <cstddef>

#include "lib/base/strings.h"

namespace keldra::cluster::raft {

namespace {

// What every node of this build speaks; peers look for them before relying on either.
constexpr std::string_view kBuiltIn[] = {"fwd-hmac", "federation", "fwd-node", "ctl-node"};

constexpr std::string_view kVersionPrefix = "version=";

}  // namespace

std::vector<std::string> AdvertisedCapabilities(const std::vector<Capability>& contributed) {
  std::vector<std::string> out(std::begin(kBuiltIn), std::end(kBuiltIn));
  const auto builtin = static_cast<std::ptrdiff_t>(out.size());
  for (const Capability& c : contributed) {
    std::string trimmed(strings::Trim(c.name));
    if (trimmed.empty()) continue;
    if (std::find(out.begin() + builtin, out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> CapabilitiesOf(const CapabilityList& capabilities) {
  return capabilities ? capabilities() : AdvertisedCapabilities({});
}

std::string VersionCapability(std::string_view version) {
  // The catalog keeps the words as one comma-separated text: a release is kept to characters
  // that cannot split or pad it.
  std::string word;
  for (char c : strings::Trim(version)) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    word += plain || std::string_view("._+-~").find(c) != std::string_view::npos ? c : '_';
  }
  return word.empty() ? word : std::string(kVersionPrefix) + word;
}

std::string VersionIn(const std::vector<std::string>& capabilities) {
  for (const std::string& word : capabilities) {
    if (word.starts_with(kVersionPrefix)) return word.substr(kVersionPrefix.size());
  }
  return "";
}

}  // namespace keldra::cluster::raft
