#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/db/schema.h"
#include "lib/record/field.h"

// The connector registry: one row per outside system the server watches or uses, the same on
// every node, keyed across the cluster by the fingerprint of the remote system (never by the
// URL used to reach it, which may differ between nodes and over time).
namespace keldra::connectors::registry {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTypeProxmox = "proxmox";
inline constexpr std::string_view kTypePBS = "pbs";
inline constexpr std::string_view kTypeNetBird = "netbird";
inline constexpr std::string_view kTypePexels = "pexels";
inline constexpr std::string_view kTypeAppBackup = "appbackup";

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusAuthFailed = "auth_failed";
inline constexpr std::string_view kStatusUnreachable = "unreachable";
inline constexpr std::string_view kStatusDisabled = "disabled";

// The longest node id a connector may be pinned to (the column's width).
inline constexpr std::size_t kMaxPollerNodeLength = 64;

// Every prober wraps this when the remote system refuses a credential, so that callers can tell a
// wrong token from an unreachable system however the message reads.
inline const Sentinel kErrAuthFailed{"connector authentication failed"};
// And this when it gave no answer at all (refused, timed out, no TLS agreement, unreadable): the
// cause is for the log, the administrator's answer says no more than that.
inline const Sentinel kErrUnreachable{"could not reach the server"};

// The sealed credential: raw bytes in memory, standard base64 text in its column so that both
// database dialects store it alike. It never appears in JSON.
struct SealedColumn : record::Codec<std::string> {
  static std::string Store(const std::string& v);
  static void Load(const soci::row& r, std::size_t i, std::string_view column, std::string& out);
};

// One row of table connectors.
struct Connector {
  std::uint64_t ID = 0;
  std::string Type;
  std::string Endpoint;
  std::string TokenID;
  std::string SecretEnc;  // sealed by the Cipher; never serialised
  bool SkipTLSVerify = false;
  std::string Fingerprint;
  std::string PollerNode;
  std::string PolledBy;  // filled for the list view only
  std::string Config;    // a JSON object, or empty
  bool Enabled = false;
  // Node-local: only the polling node learns them first hand.
  std::string Status;
  TimePoint LastSyncAt{};
  std::string LastError;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "connectors"; }
};

constexpr auto Fields(record::Of<Connector>) {
  using C = Connector;
  using record::ColumnOnly;
  using record::F;
  using record::JsonOnly;
  using record::kOmitEmpty;
  return std::tuple{
      F("id", &C::ID, record::kKey | record::kNotNull | record::kAutoIncrement),
      F("type", &C::Type, record::kNotNull),
      F("endpoint", &C::Endpoint),
      F("token_id", &C::TokenID),
      ColumnOnly<SealedColumn>("secret_enc", &C::SecretEnc),
      F("skip_tls_verify", &C::SkipTLSVerify),
      F("fingerprint", &C::Fingerprint, record::kNotNull),
      F("poller_node", &C::PollerNode),
      JsonOnly("polled_by", &C::PolledBy, kOmitEmpty),
      F("config", &C::Config, kOmitEmpty),
      F("enabled", &C::Enabled),
      F("status", &C::Status),
      F("last_sync_at", &C::LastSyncAt),
      F("last_error", &C::LastError),
      F("created_at", &C::CreatedAt, record::kInsertOnly),
      F("updated_at", &C::UpdatedAt),
  };
}

db::Table ConnectorsTable();
nlohmann::ordered_json ToJson(const Connector& c);

// One connector's status as the polling node reports it to the others.
struct StatusReport {
  std::string Type;
  std::string Fingerprint;
  std::string Status;
  std::string LastError;
  TimePoint LastSyncAt{};

  bool operator==(const StatusReport&) const = default;
};

constexpr auto Fields(record::Of<StatusReport>) {
  using R = StatusReport;
  using record::F;
  return std::tuple{F("type", &R::Type), F("fingerprint", &R::Fingerprint), F("status", &R::Status),
                    F("last_error", &R::LastError, record::kOmitEmpty),
                    F("last_sync_at", &R::LastSyncAt)};
}

// What a node knows of its cluster when it decides who polls a connector.
struct PollerView {
  bool Standalone = false;
  std::string Self;
  std::string Leader;
  std::vector<std::string> Members;
  std::function<bool(std::string_view)> Alive;  // may be empty
  // When a node's batches last reached this node, if ever; may be empty. A node seen less
  // than `AliveWindow` ago is alive.
  std::function<std::optional<TimePoint>(std::string_view)> SeenAt;
  std::chrono::seconds AliveWindow{0};
};

// The node that polls the connector, as this view sees it.
std::string PollerOf(const PollerView& view, const Connector& c);

// The status to show for a connector: "stale" in place of "ok" while the status is still the
// report of a pinned node that has been away for the liveness window, until the node that
// polls in its place has synced.
inline constexpr std::string_view kStatusStale = "stale";
std::string ShownStatus(const PollerView& view, const Connector& c);

// Keeps unchanged status reports out of most metric batches: an unchanged list goes out once a
// minute, a changed one at once. One per process.
class StatusGate {
 public:
  std::vector<StatusReport> Next(const std::vector<StatusReport>& reports, TimePoint now);

 private:
  std::mutex mu_;
  std::string last_;
  TimePoint at_{};
};

// An environment hint of the list view: this server seems to run as a hypervisor guest.
struct DiscoveredHint {
  std::string Type;
  std::string Confidence;
  std::string GuestKind;
  std::int64_t VMIDHint = 0;
  std::string SuggestedEndpoint;
  std::vector<std::string> Evidence;

  bool operator==(const DiscoveredHint&) const = default;
};

constexpr auto Fields(record::Of<DiscoveredHint>) {
  using H = DiscoveredHint;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("type", &H::Type),
                    F("confidence", &H::Confidence),
                    F("guest_kind", &H::GuestKind),
                    F("vmid_hint", &H::VMIDHint, kOmitEmpty),
                    F("suggested_endpoint", &H::SuggestedEndpoint, kOmitEmpty),
                    F("evidence", &H::Evidence)};
}

// What a prober learns of a remote system. The MACs and UUIDs only serve the preview's count.
struct ProbeResult {
  std::string Fingerprint;
  std::string ClusterName;
  std::string Version;
  std::vector<std::string> Nodes;
  std::int64_t GuestCount = 0;
  std::vector<std::string> GuestMACs;
  std::vector<std::string> GuestUUIDs;
};

constexpr auto Fields(record::Of<ProbeResult>) {
  using P = ProbeResult;
  using record::F;
  return std::tuple{F("fingerprint", &P::Fingerprint), F("cluster_name", &P::ClusterName),
                    F("version", &P::Version), F("nodes", &P::Nodes),
                    F("guest_count", &P::GuestCount)};
}

// A probe result with the number of known hosts the connector would merge with.
struct Preview {
  ProbeResult Probe;
  std::int64_t MatchedHosts = 0;
};

nlohmann::ordered_json ToJson(const StatusReport& r);
nlohmann::ordered_json ToJson(const DiscoveredHint& h);
nlohmann::ordered_json ToJson(const Preview& p);

}  // namespace keldra::connectors::registry
