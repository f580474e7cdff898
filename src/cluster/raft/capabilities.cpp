#include "cluster/raft/capabilities.h"

#include <algorithm>
#include <mutex>

#include "lib/base/strings.h"

namespace keldra::cluster::raft {

namespace {

// What every node of this build speaks; peers look for them before relying on either.
constexpr std::string_view kBuiltIn[] = {"fwd-hmac", "federation", "fwd-node", "ctl-node"};

constexpr std::string_view kVersionPrefix = "version=";

// Process-wide: subsystems register what they serve while the server starts, and the
// self-advertising loop reads the list for the peer catalog.
struct Registry {
  std::mutex mu;
  std::vector<std::string> names;
};

Registry& Registered() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterCapability(std::string_view name) {
  std::string trimmed(strings::Trim(name));
  if (trimmed.empty()) return;
  Registry& r = Registered();
  std::lock_guard lock(r.mu);
  if (std::find(r.names.begin(), r.names.end(), trimmed) != r.names.end()) return;
  r.names.push_back(std::move(trimmed));
}

std::vector<std::string> AdvertisedCapabilities() {
  std::vector<std::string> out(std::begin(kBuiltIn), std::end(kBuiltIn));
  Registry& r = Registered();
  std::lock_guard lock(r.mu);
  out.insert(out.end(), r.names.begin(), r.names.end());
  return out;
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
