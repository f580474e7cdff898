#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/model/payloads.h"
#include "lib/base/result.h"
#include "lib/db/schema.h"
#include "lib/record/field.h"

// The gateway's records: the routes it publishes, the client ranges it blocks, and the two
// cluster-wide settings documents (the gateway configuration and the automatic-blocking policy).
// Routes and blocks are rows replicated to every node and keyed across the cluster by their
// route and block ids; the local row number never leaves its node. Everything here is a pure
// function of a record: storage is the repositories', rendering the files package's.
namespace keldra::gateway {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kModeHTTP = "http";
inline constexpr std::string_view kModePassthrough = "passthrough";
inline constexpr std::string_view kModeRedirect = "redirect";
inline constexpr std::string_view kModeStream = "stream";

inline constexpr std::string_view kExposureGateway = "gateway";
inline constexpr std::string_view kExposureNetBird = "netbird";
inline constexpr std::string_view kExposureBoth = "both";

inline constexpr std::string_view kGatewayManaged = "managed";
inline constexpr std::string_view kGatewayExternal = "external";

// The cluster configuration keys of the two settings documents.
inline constexpr std::string_view kConfigKey = "gateway_config";
inline constexpr std::string_view kAutoBlockKey = "gateway_autoblock";
inline constexpr std::string_view kAutoBlockExemptKey = "gateway_autoblock_exempt";

struct Config;

// One published route (table gateway_routes).
struct Route {
  std::uint64_t ID = 0;
  std::string RouteID;
  std::string Name;
  std::string Mode;
  std::string Domain;
  std::string PathPrefix;
  std::string TargetScheme;
  std::string TargetHost;
  std::int64_t TargetPort = 0;
  std::int64_t TargetHTTPSPort = 0;
  std::string TargetHostMAC;
  std::string TargetLabel;
  bool TargetInsecureSkipVerify = false;
  bool TLS = false;
  // "user:hash" lines; never in JSON.
  std::string BasicAuthUsers;
  std::string IPAllowList;
  std::int64_t MaxConnsPerIP = 0;
  std::int64_t RateLimitRPS = 0;
  bool ReadOnly = false;
  std::int64_t UpstreamTimeoutSeconds = 0;
  std::int64_t MaxBodyBytes = 0;
  std::string Aliases;
  bool StripPrefix = false;
  std::string AddPrefix;
  std::string HostHeaderMode;
  std::string HostHeaderValue;
  std::string TargetServerName;
  std::string ExtraTargets;
  std::string HealthCheckPath;
  std::int64_t HealthCheckIntervalSeconds = 0;
  bool Sticky = false;
  std::int64_t RetryAttempts = 0;
  std::string RequestHeaders;
  std::string ResponseHeaders;
  std::string ForwardAuthURL;
  std::string ForwardAuthResponseHeaders;
  bool ForwardAuthTrustForwardHeader = false;
  bool SecurityHeaders = false;
  bool HSTS = false;
  bool HSTSIncludeSubdomains = false;
  bool Compress = false;
  std::string RedirectURL;
  bool RedirectPermanent = false;
  bool RedirectPreservePath = false;
  std::string Protocol;
  std::int64_t ListenPort = 0;
  std::string Exposure;
  std::optional<NetBirdOptions> NetBird;
  std::string NetBirdPasswordEnc;  // sealed; never in JSON
  std::string NetBirdPinEnc;       // sealed; never in JSON
  std::optional<NetBirdState> NetBirdStateRecord;
  bool NetBirdDeleting = false;
  bool Enabled = false;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "gateway_routes"; }

  bool IsRedirect() const { return Mode == kModeRedirect; }
  bool IsStream() const { return Mode == kModeStream; }
  bool IsPassthrough() const { return Mode == kModePassthrough; }
  bool IsWildcard() const { return Domain.size() >= 2 && Domain.starts_with("*."); }
  bool ExposesGateway() const;
  bool ExposesNetBird() const;
  std::string NetBirdServiceID() const;
  // The domain, then the aliases: trimmed, lower case, empty ones and repeats dropped.
  std::vector<std::string> Hostnames() const;
  // The path prefixes without the bare "/" (which means none).
  std::vector<std::string> PathPrefixes() const;
  std::string FirstPathPrefix() const;
  // The further upstreams, "host:port" each, split at line feeds and commas.
  std::vector<std::string> ExtraServers() const;
  // Seconds between health checks; 0 when the route has none.
  std::int64_t EffectiveHealthCheckInterval() const;
  bool HasLimits() const;
  bool Protected() const;
  std::string PublicURL(const Config& cfg) const;
};

// One blocked client range (table gateway_blocks).
struct Block {
  std::uint64_t ID = 0;
  std::string BlockID;
  std::string CIDR;
  std::string Reason;
  std::string Source;
  std::string CreatedBy;
  std::optional<TimePoint> ExpiresAt;  // absent: permanent
  std::string OriginSite;              // the federated site it came from; empty for our own
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "gateway_blocks"; }

  // Whether `now` lies strictly after a set expiry.
  bool Expired(TimePoint now) const;
  // Whether the address lies inside the range; false for what does not parse.
  bool Contains(std::string_view ip) const;
};

// The cluster-wide gateway settings (JSON under kConfigKey).
struct Config {
  bool Enabled = false;
  std::string Mode;
  std::string NodeMAC;
  std::string NodeName;
  std::string NodeSystemID;
  std::uint64_t NodeHostID = 0;
  std::string DynamicDir;
  std::int64_t HTTPPort = 0;
  std::int64_t HTTPSPort = 0;
  bool ACMEEnabled = false;
  std::string ACMEEmail;
  std::int64_t RequestReadTimeoutSeconds = 0;
  std::string AliasHeadersStrategy;
  std::string EncodedPathPolicy;
  std::vector<std::string> DockerNetworks;

  std::string EffectiveAliasHeadersStrategy() const;
  std::string EffectiveEncodedPathPolicy() const;
  std::int64_t EffectiveRequestReadTimeoutSeconds() const;
  bool IsNode(std::string_view mac, std::string_view system_host_id,
              std::string_view hardware_uuid) const;
};

struct AutoBlockExempt {
  std::string CIDR;
  std::string Note;
  std::string CreatedBy;
  TimePoint CreatedAt{};
};

// The automatic-blocking policy (kAutoBlockKey without its exemptions, which live under
// kAutoBlockExemptKey).
struct AutoBlockConfig {
  bool Enabled = false;
  std::int64_t Threshold = 0;
  double TTLHours = 0;
  std::vector<AutoBlockExempt> Exempt;

  std::int64_t EffectiveThreshold() const;
  std::chrono::nanoseconds EffectiveTTL() const;
  bool IsExempt(std::string_view ip) const;
  // Adds one exemption; false without error when the range is already listed.
  Result<bool> AddExempt(std::string_view cidr, std::string_view note, std::string_view created_by,
                         TimePoint at);
  // Checks and canonicalises the policy; on failure the record is unchanged. `now` stamps
  // exemptions that carry no time.
  Status Normalize(TimePoint now);
};

// One stream entry point of the managed proxy.
struct StreamPort {
  std::string Protocol;
  std::int64_t Port = 0;

  bool operator==(const StreamPort&) const = default;
};

// Comma and line lists of the route's text fields: pieces trimmed, empty ones dropped, order and
// repeats kept.
std::vector<std::string> SplitCSV(std::string_view text);
std::vector<std::string> SplitLines(std::string_view text);

// The distinct stream ports of the enabled stream routes, by port then protocol.
std::vector<StreamPort> StreamPorts(const std::vector<Route>& routes);

// Whether two publishing states agree in everything but the time they were written.
bool Same(const std::optional<NetBirdState>& a, const std::optional<NetBirdState>& b);

// ---- field tables -------------------------------------------------------------------------

namespace detail {

// A nested record kept as the JSON text of its wire form in one text column; NULL when absent.
// A stored text that no longer reads is taken as absent rather than failing the whole list.
template <typename T>
struct JsonTextColumn : record::Base {
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static nlohmann::ordered_json Json(const std::optional<T>& v) {
    return v ? ToJson(*v) : nlohmann::ordered_json(nullptr);
  }
  static void Append(std::string& out, const std::optional<T>& v) { out += Json(v).dump(); }
  template <typename J>
  static void Get(const J& j, std::optional<T>& out, std::string_view) {
    T value{};
    FromJson(nlohmann::ordered_json(j), value);
    out = std::move(value);
  }
  static void Missing(std::optional<T>& out, std::string_view) { out.reset(); }
  static constexpr db::ColumnType ColumnType() { return db::ColumnType::kText; }
  static std::string Store(const std::optional<T>& v) {
    return v ? ToJson(*v).dump() : std::string();
  }
  static bool IsNull(const std::optional<T>& v) { return !v.has_value(); }
  static void Load(const auto& r, std::size_t i, std::string_view column, std::optional<T>& out);
};

std::optional<nlohmann::ordered_json> ParseStoredJson(const std::optional<std::string>& text);

template <typename T>
void JsonTextColumn<T>::Load(const auto& r, std::size_t i, std::string_view column,
                             std::optional<T>& out) {
  out.reset();
  auto j = ParseStoredJson(db::OptText(r, i, column));
  if (!j || !j->is_object()) return;
  try {
    T value{};
    FromJson(*j, value);
    out = std::move(value);
  } catch (const std::exception&) {
  }
}

}  // namespace detail

constexpr auto Fields(record::Of<Route>) {
  using R = Route;
  using record::ColumnOnly;
  using record::F;
  using record::kOmitEmpty;
  using Options = detail::JsonTextColumn<NetBirdOptions>;
  using State = detail::JsonTextColumn<NetBirdState>;
  return std::tuple{
      F("id", &R::ID, record::kKey | record::kNotNull | record::kAutoIncrement),
      F("route_id", &R::RouteID, record::kNotNull | record::kInsertOnly),
      F("name", &R::Name),
      F("mode", &R::Mode),
      F("domain", &R::Domain, record::kNotNull),
      F("path_prefix", &R::PathPrefix, kOmitEmpty),
      F("target_scheme", &R::TargetScheme, record::kNotNull),
      F("target_host", &R::TargetHost, record::kNotNull),
      F("target_port", &R::TargetPort, record::kNotNull),
      F("target_https_port", &R::TargetHTTPSPort, kOmitEmpty),
      F("target_host_mac", &R::TargetHostMAC, kOmitEmpty),
      F("target_label", &R::TargetLabel, kOmitEmpty),
      F("target_insecure_skip_verify", &R::TargetInsecureSkipVerify),
      F("tls", &R::TLS),
      ColumnOnly("basic_auth_users", &R::BasicAuthUsers),
      F("ip_allow_list", &R::IPAllowList, kOmitEmpty),
      F("max_conns_per_ip", &R::MaxConnsPerIP),
      F("rate_limit_rps", &R::RateLimitRPS),
      F("read_only", &R::ReadOnly),
      F("upstream_timeout_seconds", &R::UpstreamTimeoutSeconds),
      F("max_body_bytes", &R::MaxBodyBytes),
      F("aliases", &R::Aliases, kOmitEmpty),
      F("strip_prefix", &R::StripPrefix),
      F("add_prefix", &R::AddPrefix, kOmitEmpty),
      F("host_header_mode", &R::HostHeaderMode, kOmitEmpty),
      F("host_header_value", &R::HostHeaderValue, kOmitEmpty),
      F("target_server_name", &R::TargetServerName, kOmitEmpty),
      F("extra_targets", &R::ExtraTargets, kOmitEmpty),
      F("health_check_path", &R::HealthCheckPath, kOmitEmpty),
      F("health_check_interval_seconds", &R::HealthCheckIntervalSeconds),
      F("sticky", &R::Sticky),
      F("retry_attempts", &R::RetryAttempts),
      F("request_headers", &R::RequestHeaders, kOmitEmpty),
      F("response_headers", &R::ResponseHeaders, kOmitEmpty),
      F("forward_auth_url", &R::ForwardAuthURL, kOmitEmpty),
      F("forward_auth_response_headers", &R::ForwardAuthResponseHeaders, kOmitEmpty),
      F("forward_auth_trust_forward_header", &R::ForwardAuthTrustForwardHeader),
      F("security_headers", &R::SecurityHeaders),
      F("hsts", &R::HSTS),
      F("hsts_include_subdomains", &R::HSTSIncludeSubdomains),
      F("compress", &R::Compress),
      F("redirect_url", &R::RedirectURL, kOmitEmpty),
      F("redirect_permanent", &R::RedirectPermanent),
      F("redirect_preserve_path", &R::RedirectPreservePath),
      F("protocol", &R::Protocol, kOmitEmpty),
      F("listen_port", &R::ListenPort),
      F("exposure", &R::Exposure, kOmitEmpty),
      F<Options>("netbird", &R::NetBird, kOmitEmpty),
      ColumnOnly("netbird_password_enc", &R::NetBirdPasswordEnc),
      ColumnOnly("netbird_pin_enc", &R::NetBirdPinEnc),
      // Written by the publishing only: an upsert of the route leaves it alone.
      F<State>("netbird_state", &R::NetBirdStateRecord, kOmitEmpty | record::kInsertOnly),
      F("netbird_deleting", &R::NetBirdDeleting, kOmitEmpty),
      F("enabled", &R::Enabled),
      F("created_at", &R::CreatedAt, record::kInsertOnly),
      F("updated_at", &R::UpdatedAt),
  };
}

// The route members the gateway keeps for itself: a client's request sets none of them (it
// sends the enabled flag and the NetBird options too, but they are read apart: an update may
// leave the flag out, and the options are checked as a whole).
inline constexpr std::string_view kServerMembers[] = {
    "id",         "route_id",  "enabled", "netbird", "netbird_state", "netbird_deleting",
    "created_at", "updated_at"};

// Calls fn(field) for each member of the route's field table that a client's request sets, in
// table order: its texts, numbers and flags.
template <typename Fn>
void ForEachRequestMember(Fn&& fn) {
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    using M = typename F::Member;
    if constexpr (F::kInJson && (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                                 std::is_same_v<M, std::int64_t>)) {
      if (std::ranges::find(kServerMembers, f.name) == std::end(kServerMembers)) fn(f);
    }
  });
}

// The route members that stay on their node: the row number and the row's own times (each node
// stamps its row with the command's time).
inline constexpr std::string_view kNodeMembers[] = {"id", "created_at", "updated_at"};

// The route as its replicated upsert carries it, between nodes and between clusters of different
// releases: every member of its field table but those of kNodeMembers, the sealed ones included
// (every node stores them), each left out while empty, since a reader takes an absent member for
// zero. The keys are the route's own JSON keys and column names, so the entries of earlier
// releases read alike.
struct GatewayRouteUpsertPayload : Route {};

namespace detail {

template <std::size_t I>
constexpr auto WireField() {
  constexpr auto f = std::get<I>(record::FieldsOf<Route>());
  using F = std::decay_t<decltype(f)>;
  if constexpr (std::ranges::find(kNodeMembers, f.name) != std::end(kNodeMembers)) {
    return std::tuple{};
  } else {
    return std::tuple{record::JsonOnly<typename F::Codec>(f.name, f.member, record::kOmitEmpty)};
  }
}

template <std::size_t... I>
constexpr auto WireFields(std::index_sequence<I...>) {
  return std::tuple_cat(WireField<I>()...);
}

}  // namespace detail

constexpr auto Fields(record::Of<GatewayRouteUpsertPayload>) {
  using Table = std::decay_t<decltype(record::FieldsOf<Route>())>;
  return detail::WireFields(std::make_index_sequence<std::tuple_size_v<Table>>{});
}

// Spelled out so that a payload never writes as the route it derives from (the answers' form).
inline nlohmann::ordered_json ToJson(const GatewayRouteUpsertPayload& p) {
  return record::ToJson(p);
}

constexpr auto Fields(record::Of<Block>) {
  using B = Block;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("id", &B::ID, record::kKey | record::kNotNull | record::kAutoIncrement),
      F("block_id", &B::BlockID, record::kNotNull | record::kInsertOnly),
      F("cidr", &B::CIDR, record::kNotNull),
      F("reason", &B::Reason, kOmitEmpty),
      F("source", &B::Source),
      F("created_by", &B::CreatedBy, kOmitEmpty),
      F("expires_at", &B::ExpiresAt, kOmitEmpty),
      F("origin_site", &B::OriginSite, kOmitEmpty),
      F("created_at", &B::CreatedAt, record::kInsertOnly),
      F("updated_at", &B::UpdatedAt),
  };
}

constexpr auto Fields(record::Of<Config>) {
  using C = Config;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("enabled", &C::Enabled),
      F("mode", &C::Mode),
      F("node_mac", &C::NodeMAC),
      F("node_name", &C::NodeName, kOmitEmpty),
      F("node_system_id", &C::NodeSystemID, kOmitEmpty),
      F("node_host_id", &C::NodeHostID, kOmitEmpty),
      F("dynamic_dir", &C::DynamicDir, kOmitEmpty),
      F("http_port", &C::HTTPPort, kOmitEmpty),
      F("https_port", &C::HTTPSPort, kOmitEmpty),
      F("acme_enabled", &C::ACMEEnabled),
      F("acme_email", &C::ACMEEmail, kOmitEmpty),
      F("request_read_timeout_seconds", &C::RequestReadTimeoutSeconds, kOmitEmpty),
      F("alias_headers_strategy", &C::AliasHeadersStrategy, kOmitEmpty),
      F("encoded_path_policy", &C::EncodedPathPolicy, kOmitEmpty),
      F("docker_networks", &C::DockerNetworks, kOmitEmpty),
  };
}

constexpr auto Fields(record::Of<AutoBlockExempt>) {
  using E = AutoBlockExempt;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("cidr", &E::CIDR), F("note", &E::Note, kOmitEmpty),
                    F("created_by", &E::CreatedBy, kOmitEmpty), F("created_at", &E::CreatedAt)};
}

constexpr auto Fields(record::Of<AutoBlockConfig>) {
  using A = AutoBlockConfig;
  using record::F;
  return std::tuple{F("enabled", &A::Enabled), F("threshold", &A::Threshold),
                    F("ttl_hours", &A::TTLHours), F("exempt", &A::Exempt)};
}

constexpr auto Fields(record::Of<StreamPort>) {
  return std::tuple{record::F("protocol", &StreamPort::Protocol),
                    record::F("port", &StreamPort::Port)};
}

db::Table RoutesTable();
db::Table BlocksTable();

nlohmann::ordered_json ToJson(const Route& r);
nlohmann::ordered_json ToJson(const Block& b);
nlohmann::ordered_json ToJson(const Config& c);

// The stored configuration text: empty means every member zero (the gateway off).
Result<Config> ParseConfig(std::string_view text);

}  // namespace keldra::gateway
