#include "cluster/hosts/identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"

namespace keldra::cluster::hosts {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsWellFormedMAC(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Separators belong at indexes 2, 5, 8, 11 and 14. With the length fixed at 17, the string
    // must then end in a full pair.
    bool separator = i % 3 == 2;
    if (separator ? mac[i] != ':' : !IsHexDigit(mac[i])) return false;
  }
  return true;
}

std::string CanonicalMAC(std::string_view mac) { return strings::ToLower(mac); }

std::string MACTail(std::string_view mac) {
  // The size test comes first because size() - 5 is unsigned and would wrap for a shorter string.
  return std::string(mac.size() <= 5 ? mac : mac.substr(mac.size() - 5));
}

std::string SyntheticMAC(const std::vector<std::string>& parts) {
  auto digest = crypto::Sha256(strings::Join(parts, "|"));
  return fmt::format("b2:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", digest[0], digest[1], digest[2],
                     digest[3], digest[4]);
}

std::string AgentSyntheticMAC(const HostInfo& info) {
  std::string id = !info.HostID.empty()         ? info.HostID
                   : !info.HardwareUUID.empty() ? info.HardwareUUID
                                                : info.Name;
  return SyntheticMAC({"agent", id, info.OriginCluster});
}

std::string ConnectorSyntheticMAC(std::string_view origin_cluster, std::string_view external_id,
                                  std::string_view name) {
  return SyntheticMAC({std::string(origin_cluster), std::string(external_id), std::string(name)});
}

bool IsPlaceholderMAC(const Host* host) {
  if (host == nullptr) return false;
  // SyntheticMAC prints lower-case digits, so the stored MAC is lowered before it is compared with
  // a recomputed one.
  std::string mac = CanonicalMAC(host->MacAddress);
  if (!IsWellFormedMAC(mac)) return true;
  if (!mac.starts_with("b2:") || host->ExternalID.empty()) return false;
  std::vector<std::string_view> names = {host->Name};
  // The synthetic MAC may have been computed before the name gained its suffix, so "web01
  // [lab/qemu/101]" is also tried as "web01".
  if (auto cut = host->Name.find(" ["); cut != std::string::npos) {
    names.push_back(std::string_view(host->Name).substr(0, cut));
  }
  for (std::string_view name : names) {
    if (ConnectorSyntheticMAC(host->OriginCluster, host->ExternalID, name) == mac) return true;
  }
  return false;
}

std::string ExternalIDSuffix(std::string_view external_id) {
  std::string_view rest = external_id;
  // Only the first colon and then the first slash after it are cut: "x:y:z/w" becomes "y:z/w",
  // then "w".
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  return std::string(rest);
}

std::string MergeSource(std::string_view stored, std::string_view reporter) {
  std::string_view source = stored.empty() ? kSourceAgent : stored;
  if (source == reporter || source == kSourceAgentConnector) return std::string(source);
  return std::string(kSourceAgentConnector);
}

bool IsConnectorOnly(const Host& host) {
  return MergeSource(host.Source, kSourceConnector) == kSourceConnector;
}

bool IsAliveGuestStatus(std::string_view status) {
  return status == "running" || status == "online";
}

std::int64_t ApplyBootTime(std::int64_t stored, std::int64_t reported) {
  if (reported <= 0) return stored;
  if (stored <= 0) return reported;
  // Subtracting two positive 64-bit values cannot overflow.
  std::int64_t drift = reported > stored ? reported - stored : stored - reported;
  // Drift is measured from the stored value, which small drifts leave alone, so they add up: after
  // 1000, a report of 1002 is ignored but a later 1003 is taken.
  return drift > 2 ? reported : stored;
}

bool HasIdentity(const HostInfo& info) {
  return !info.HostID.empty() || !info.HardwareUUID.empty();
}

bool HasIdentity(const Host& host) {
  return !host.SystemHostID.empty() || !host.HardwareUUID.empty();
}

bool IsSameMachine(const HostInfo& info, const Host& host) {
  return (!info.HostID.empty() && info.HostID == host.SystemHostID) ||
         (!info.HardwareUUID.empty() && info.HardwareUUID == host.HardwareUUID);
}

std::string PendingChangeID(std::string_view mac, std::string_view source) {
  auto digest = crypto::Sha256(CanonicalMAC(mac) + "|" + std::string(source));
  return crypto::HexLower(digest.data(), digest.size()).substr(0, 16);
}

std::string PendingChangesFingerprint(const std::vector<PendingFieldChange>& changes) {
  std::vector<PendingFieldChange> sorted = changes;
  // Sorting a copy by field makes the digest independent of the caller's order; entries with the
  // same field keep their relative order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.Field < b.Field; });
  std::string joined;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // The NUL byte keeps the end of one value apart from the next field name.
    if (i > 0) joined.push_back('\0');
    joined += sorted[i].Field + "=" + sorted[i].New;
  }
  auto digest = crypto::Sha256(joined);
  return crypto::HexLower(digest.data(), digest.size());
}

FrozenIdentity FreezeIdentity(const Host* stored, TimePoint now,
                              const ConnectorHostInfo& incoming) {
  FrozenIdentity out{.Info = incoming, .Changes = {}};
  if (stored == nullptr || !IsConnectorOnly(*stored)) return out;
  bool settled = now - stored->CreatedAt >= kSettlePeriod;

  const std::string& mac = incoming.MacAddress;
  if (!mac.empty() && CanonicalMAC(mac) != CanonicalMAC(stored->MacAddress)) {
    // The stored MAC is the default here, so a malformed report is dropped without recording a
    // change.
    out.Info.MacAddress = stored->MacAddress;
    if (IsWellFormedMAC(mac)) {
      if (IsPlaceholderMAC(stored) || !settled) {
        out.Info.MacAddress = mac;
      } else {
        // The new value is recorded in lower case, so the letter case of a report does not alter
        // the fingerprint of the changes.
        out.Changes.push_back(
            {.Field = "mac_address", .Old = stored->MacAddress, .New = CanonicalMAC(mac)});
      }
    }
  }

  const std::string& name = incoming.Name;
  // A name that the free-name rule made unique ("web01 [lab/qemu/101]") is not a rename.
  if (settled && !name.empty() && name != stored->Name && !stored->Name.starts_with(name + " [")) {
    out.Changes.push_back({.Field = "name", .Old = stored->Name, .New = name});
    out.Info.Name = stored->Name;
  }
  return out;
}

}  // namespace keldra::cluster::hosts
