/*
 * Decides which bridge settings a node publishes to its cluster's configuration and which it takes
 * over from there. The functions compare the node's own settings with the stored ones and return
 * pairs to write or a configuration to run; reading, storing and applying are the caller's work.
 * Modes passed in are expected to be normalised already, while stored modes are normalised here.
 * The rest seals the shared secret for storage and compares a hub's key with the one remembered
 * for it.
 */
#include "cluster/bridge/uplink.h"

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::cluster::bridge {

namespace {

// Sealed uplink secrets live in replicated configuration: this label never changes.
constexpr platform::secretbox::SecretPurpose kPurposeUplinkSecret = "bridge-uplink-secret-v1";

// Order counts: the same seeds listed the other way round are a difference.
bool SameSeeds(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return strings::Join(a, ",") == strings::Join(b, ",");
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string word = strings::ToLower(strings::Trim(mode));
  if (word == "push" || word == "send" || word == "uplink") return "push";
  if (word == "receive" || word == "hub") return "receive";
  return "both";
}

// "both" is also what a node without a mode gets, so the secret and the seeds are what tell a
// configured uplink from no settings.
bool Ships(std::string_view mode, const raft::RaftBridgeConfig& local) {
  return (mode == "push" || mode == "both") && !local.SharedSecret.empty() &&
         !local.RemoteSeeds.empty();
}

std::vector<std::pair<std::string, std::string>> UplinkToPublish(
    const raft::RaftBridgeConfig& local, const StoredUplink& stored) {
  std::vector<std::pair<std::string, std::string>> out;
  if (local.SharedSecret != stored.Secret) {
    out.emplace_back("bridge_shared_secret", local.SharedSecret);
  }
  // Compared as text: stored seeds "a, b" differ from the joined "a,b" and are published again in
  // the joined form.
  if (std::string joined = strings::Join(local.RemoteSeeds, ","); joined != stored.Seeds) {
    out.emplace_back("bridge_remote_seeds", joined);
  }
  // Normalised first, so a stored "uplink" or "send" is left as it is.
  if (NormalizeMode(stored.Mode) != "push") out.emplace_back("bridge_mode", "push");
  return out;
}

bool Hosts(std::string_view mode, const raft::RaftBridgeConfig& local) {
  return mode == "receive" && !local.SharedSecret.empty();
}

bool StoredShips(const StoredUplink& stored) {
  return NormalizeMode(stored.Mode) == "push" && !stored.Secret.empty() &&
         !strings::Trim(stored.Seeds).empty();
}

std::vector<std::pair<std::string, std::string>> HubToPublish(const raft::RaftBridgeConfig& local,
                                                              const StoredUplink& stored,
                                                              bool forced) {
  std::vector<std::pair<std::string, std::string>> out;
  // Returns before any pair is added, so a site's uplink is left whole and never half turned into
  // a hub's settings.
  if (!forced && StoredShips(stored)) return out;
  if (!stored.Seeds.empty()) out.emplace_back("bridge_remote_seeds", "");
  if (NormalizeMode(stored.Mode) != "receive") out.emplace_back("bridge_mode", "receive");
  if (local.SharedSecret != stored.Secret) {
    out.emplace_back("bridge_shared_secret", local.SharedSecret);
  }
  return out;
}

std::optional<raft::RaftBridgeConfig> SettingsToAdopt(std::string_view mode,
                                                      const raft::RaftBridgeConfig& local,
                                                      bool adopted, const StoredUplink& stored) {
  // Settings of the node's own win over the stored ones; adopted settings skip this check, so they
  // can still change role.
  if (!adopted && (mode == "receive" || Ships(mode, local))) return std::nullopt;
  if (stored.Secret.empty()) return std::nullopt;
  if (NormalizeMode(stored.Mode) == "receive") {
    if (mode == "receive" && local.SharedSecret == stored.Secret) return std::nullopt;
    return raft::RaftBridgeConfig{
        .Enabled = true, .SharedSecret = stored.Secret, .Mode = "receive"};
  }
  if (stored.Seeds.empty()) return std::nullopt;
  raft::RaftBridgeConfig wanted{.Enabled = true,
                                .RemoteSeeds = strings::SplitList(stored.Seeds, ","),
                                .SharedSecret = stored.Secret,
                                .Mode = "push"};
  for (auto& s : wanted.RemoteSeeds) s = std::string(strings::Trim(s));
  std::erase_if(wanted.RemoteSeeds, [](const std::string& s) { return s.empty(); });
  if (wanted.RemoteSeeds.empty()) return std::nullopt;
  // Compared after the clean-up; against the raw text, stray blanks would look like a change on
  // each call.
  if (local.SharedSecret == wanted.SharedSecret && mode == "push" &&
      SameSeeds(local.RemoteSeeds, wanted.RemoteSeeds)) {
    return std::nullopt;
  }
  return wanted;
}

Result<std::string> SealUplinkSecret(std::string_view cluster_secret, std::string_view secret) {
  return platform::secretbox::Seal(kPurposeUplinkSecret, cluster_secret, secret);
}

Result<std::string> OpenUplinkSecret(const std::vector<std::string>& keys,
                                     std::string_view sealed) {
  // Returned when the list is empty or holds only empty keys; otherwise the caller gets the error
  // of the last key tried.
  Error last("no key to open the uplink secret with");
  for (const auto& key : keys) {
    if (key.empty()) continue;
    auto opened = platform::secretbox::Open(kPurposeUplinkSecret, key, sealed);
    if (opened) return opened;
    last = opened.error();
  }
  return Fail(last);
}

namespace {
// Parses without exceptions: text that is not JSON, or not an object, counts as an empty set of
// keys.
nlohmann::json TrustedKeys(std::string_view trusted) {
  auto j = nlohmann::json::parse(trusted, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}
}  // namespace

HubKey JudgeHubKey(std::string_view trusted, const std::string& hub_cluster_id,
                   const std::string& key) {
  auto j = TrustedKeys(trusted);
  auto it = j.find(hub_cluster_id);
  // An entry that is not a string counts as no key at all.
  if (it == j.end() || !it->is_string()) return HubKey::kTrustNew;
  return it->get<std::string>() == key ? HubKey::kKnown : HubKey::kChanged;
}

std::string TrustHubKey(std::string_view trusted, const std::string& hub_cluster_id,
                        const std::string& key) {
  auto j = TrustedKeys(trusted);
  // Replaces a key already held under this id, so a caller has to ask JudgeHubKey first for a
  // changed key to be refused.
  j[hub_cluster_id] = key;
  return j.dump();
}

}  // namespace keldra::cluster::bridge
