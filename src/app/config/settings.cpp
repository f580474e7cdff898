#include "app/config/settings.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "cluster/bridge/uplink.h"
#include "lib/base/duration.h"
#include "lib/base/strings.h"
#include "version/version.h"

namespace keldra::app::config {

namespace {

using namespace std::chrono_literals;
using enum Type;
using enum HelpSection;

// The order within a help section is the order on the help screen.
constexpr std::array kSettings = std::to_array<Setting>({
    // Server.
    {"ADDR", kText, ":8080", "Address the HTTP server listens on", kServer,
     "Default: \":8080\"\n"
     "Examples: \":8080\", \"0.0.0.0:3000\""},
    {"KELDRA_TLS", kSwitch, "on",
     "\"0\", \"no\", \"off\" or \"false\" serves plain HTTP only; otherwise the one port answers "
     "HTTPS and plain HTTP alike"},
    {"GIN_MODE", kText, "release", "Server mode: \"debug\" or \"release\"", kServer,
     "Default: \"release\""},
    {"DEBUG", kBool, "false", "Verbose debug logging: \"true\", \"1\", \"false\" or \"0\"", kServer,
     "Default: \"false\""},
    {"PROMETHEUS_ENABLED", kBool, "false",
     "Expose Prometheus metrics at /metrics: \"true\", \"1\", \"false\" or \"0\"", kServer,
     "Exports HTTP request metrics, runtime metrics and system metrics\n"
     "Default: \"false\""},
    {"PROMETHEUS_AUTH", kBool, "false", "require a bearer token at the Prometheus endpoint"},
    {"PROMETHEUS_TOKEN", kText, "", "the bearer token the Prometheus endpoint requires"},
    {"COOKIE_SECURE", kBool, "false", "mark the sign-in cookies Secure"},
    {"ALLOW_ORIGIN", kText, "*",
     "allowed CORS origin; when not set at all, only the cluster's own nodes may call across "
     "origins"},
    {"TRUSTED_PROXIES", kCommaList, "", "proxy addresses whose forwarding headers are trusted"},
    {"TRAEFIK_DYNAMIC_DIR", kColonList, "",
     "directories of Traefik configuration to read; any marks the stack as run from outside"},
    {"NGINX_DYNAMIC_DIR", kColonList, "", "directories of nginx configuration to read"},
    {"METRICS_INTERVAL", kInterval, "10s", "collection period; at least 1 s"},
    {"METRICS_PERSIST_INTERVAL", kInterval, "30s",
     "how often samples are stored; never below the collection period"},
    {"METRICS_RETENTION_DAYS", kCount, "30", "days metric rows are kept"},
    {"KELDRA_ENV_FILE", kTrimmed, ".env",
     "the env file whose lines fill in what the environment does not set"},
    {"KELDRA_BUILD_VERSION", kVersion, "",
     "version to report instead of the built-in one; read from the process environment only"},

    // Database.
    {"DB_TYPE", kDBType, "sqlite", "Database type: \"sqlite\"", kDatabase, "Default: \"sqlite\""},
    {"DB_DSN", kText, "stats.db", "Path of the SQLite database file", kDatabase,
     "Default: \"stats.db\"\n"
     "Example: \"./data/stats.db\""},
    {"KELDRA_DATA_DIR", kText, "",
     "data directory; else /app/data inside a container, else data in the working directory"},

    // Authentication.
    {"JWT_SECRET", kText, "", "Secret that signs access tokens", kAuthentication,
     "Optional on first boot: the setup wizard writes it to .env\n"
     "Required once at least one user exists: set it or complete\n"
     "setup, then restart\n"
     "Example: \"zqxv-access-sign-phrase-placeholder-9481\""},
    {"REFRESH_SECRET", kText, "", "Secret that signs refresh tokens", kAuthentication,
     "Optional on first boot: the setup wizard writes it to .env\n"
     "Required once at least one user exists: set it or complete\n"
     "setup, then restart\n"
     "Example: \"zqxv-renewal-sign-phrase-placeholder-7730651\""},
    {"AUTH_ACCESS_TTL", kDuration, "1h", "lifetime of access tokens"},
    {"AUTH_REFRESH_TTL", kDuration, "2160h", "lifetime of refresh tokens"},
    {"KELDRA_NEW_PASSWORD", kText, "",
     "the new password for keldra reset-password when none is given on the command line"},

    // This machine, and the host seen from a container.
    {"HOST_PROC", kText, "/proc", "Host proc file system", kHost, "Default: \"/proc\""},
    {"HOST_SYS", kText, "/sys", "Host sys file system", kHost, "Default: \"/sys\""},
    {"HOST_ETC", kText, "/etc", "Host etc directory, read for the host name file", kHost,
     "Example: \"/host/etc\""},
    {"HOST_ROOT", kText, "", "Host root file system, used for disk totals", kHost,
     "Example: \"/host\""},
    {"KELDRA_HOSTNAME", kTrimmed, "", "Host name to show; otherwise the container id is shown",
     kHost},
    {"KELDRA_IPV4", kTrimmed, "", "IPv4 address to show; otherwise the bridge address is shown",
     kHost},
    {"DOCKER_HOST", kText, "unix:///var/run/docker.sock",
     "the Docker Engine to read containers from (unix:// or plain tcp://)"},
    {"DOCKER_API_VERSION", kText, "", "Docker Engine API version; empty: negotiated"},
    {"DOCKER_TLS_VERIFY", kPresence, "",
     "set: the Docker Engine wants TLS, which is not supported"},
    {"DOCKER_CERT_PATH", kPresence, "",
     "set: the Docker Engine wants client certificates, which are not supported"},
    {"KELDRA_REGISTRY_HUB", kTrimmed, "registry-1.docker.io",
     "registry host of image references that name none, for image update checks"},
    {"KELDRA_REGISTRY_CA_FILE", kTrimmed, "",
     "PEM file of the authorities trusted for container registries; empty: the system's"},
    {"KELDRA_ICONS_DASHBOARD_URL", kTrimmed,
     "https://cdn.jsdelivr.net/gh/homarr-labs/dashboard-icons",
     "base URL of the dashboard-icons set (svg/ and webp/ below it)"},
    {"KELDRA_ICONS_INDEXED_URL", kTrimmed, "https://cdn.jsdelivr.net/gh/selfhst/icons",
     "base URL of the indexed icon set (svg/ and png/ below it)"},
    {"KELDRA_ICONS_SIMPLE_URL", kTrimmed, "https://cdn.jsdelivr.net/npm/simple-icons@latest/icons",
     "base URL of the simple-icons set"},
    {"KELDRA_ICONS_INDEX_URL", kTrimmed,
     "https://data.jsdelivr.com/v1/packages/gh/selfhst/icons@main?structure=flat",
     "file listing of the indexed icon set"},
    {"KELDRA_FAVICON_SERVICE_URL", kTrimmed, "https://icons.duckduckgo.com/ip3/",
     "favicon service, followed by a host name and .ico"},
    {"KELDRA_APP_PREFIX_GROUPING", kSwitch, "on",
     "\"0\", \"no\", \"off\" or \"false\" stop merging applications and stacks that share a name "
     "prefix"},

    // Infrastructure connectors.
    {"PROXMOX_AUTOCONNECT", kSwitch, "on",
     "\"0\", \"no\", \"off\" or \"false\" stop attaching the hypervisor below at start"},
    {"KELDRA_PROXMOX_URL", kTrimmed, "", "Proxmox VE API URL to attach at start"},
    {"KELDRA_PROXMOX_TOKEN_ID", kTrimmed, "", "its API token id (user@realm!name)"},
    {"KELDRA_PROXMOX_TOKEN_SECRET", kTrimmed, "", "its API token secret"},
    {"KELDRA_PROXMOX_SKIP_TLS_VERIFY", kTrueWord, "false",
     "\"true\" accepts any certificate from that hypervisor; any other value checks it"},
    {"KELDRA_NETBIRD_POLL_INTERVAL", kTrimmed, "60s",
     "how often the NetBird account is read (a duration; at least 2s)"},
    {"KELDRA_NETBIRD_PROBE_INFRA_INTERVAL", kTrimmed, "60s",
     "how often each node checks NetBird's signal, STUN and relay servers (a duration; at least "
     "2s)"},
    {"KELDRA_NETBIRD_PROBE_SERVICES_INTERVAL", kTrimmed, "5m",
     "how often the polling node checks the services the NetBird account publishes (a duration; "
     "at least 2s)"},
    {"KELDRA_NETBIRD_PROBE_CA_FILE", kTrimmed, "",
     "PEM file of extra certificate authorities trusted by the NetBird probes"},
    {"KELDRA_NETBIRD_CLOUD_MANAGEMENT_HOST", kTrimmed, "api.netbird.io",
     "management host of NetBird's hosted service"},
    {"KELDRA_NETBIRD_CLOUD_SIGNAL_HOST", kTrimmed, "signal.netbird.io",
     "signal host of NetBird's hosted service (probed on port 443)"},
    {"KELDRA_NETBIRD_CLOUD_STUN_HOST", kTrimmed, "stun.netbird.io",
     "STUN host of NetBird's hosted service (probed on port 5555)"},
    {"KELDRA_NETBIRD_CLOUD_DASHBOARD", kTrimmed, "https://app.netbird.io",
     "dashboard origin of NetBird's hosted service, for links to its peers"},
    {"PEXELS_API_BASE", kTrimmed, "https://api.pexels.com",
     "Base address of the photo search API behind the dashboard wallpaper"},

    // Cluster.
    {"RAFT_ENABLED", kBool, "false", "Join or form a Raft cluster", kRaft, "Default: false"},
    {"RAFT_CLUSTER_ID", kTrimmed, "", "Cluster identifier, typically \"local\" or \"public\"",
     kRaft},
    {"RAFT_NODE_ID", kTrimmed, "", "Unique identifier of this node", kRaft, "Example: \"local-1\""},
    {"RAFT_BIND_ADDR", kTrimmed, ":7000", "Address the Raft transport listens on", kRaft,
     "Default: \":7000\""},
    {"RAFT_ADVERTISE_ADDR", kTrimmed, "", "Address other nodes use to reach this one", kRaft,
     "Default: the bind address"},
    {"RAFT_DATA_DIR", kTrimmed, "", "Directory of the Raft log and snapshots", kRaft,
     "Default: \"./data/raft\""},
    {"RAFT_BOOTSTRAP", kBool, "false", "Bootstrap a new cluster; true on exactly one node", kRaft,
     "Default: false"},
    {"KELDRA_RAFT_PORT", kTrimmed, "7000",
     "consensus port the setup wizard proposes (and the stack publishes)"},
    {"RAFT_PEERS", kPeers, "", "Optional initial peer list", kRaft,
     "Example: \"id1@host1:port,id2@host2:port\""},
    {"RAFT_ADVERTISE_PUBLIC_URL", kURL, "", "URL the cross-cluster bridge advertises for this node",
     kRaft},
    {"RAFT_BRIDGE_ENABLED", kBool, "false", "Exchange metrics with a peer cluster", kBridge,
     "Default: false"},
    {"RAFT_BRIDGE_MODE", kBridgeMode, "both",
     "which way metrics cross the bridge: push, receive or both"},
    {"RAFT_BRIDGE_SHARED_SECRET", kText, "",
     "HMAC-SHA256 secret shared by the instances of both clusters", kBridge},
    {"RAFT_BRIDGE_REMOTE_SEEDS", kSeeds, "", "Comma-separated URLs of the peer cluster", kBridge},

    // Google sign-in: Google's published endpoints unless pointed elsewhere (tests do).
    {"KELDRA_GOOGLE_AUTH_URL", kTrimmed, "https://accounts.google.com/o/oauth2/v2/auth",
     "Google's OAuth 2.0 authorization endpoint"},
    {"KELDRA_GOOGLE_TOKEN_URL", kTrimmed, "https://oauth2.googleapis.com/token",
     "Google's OAuth 2.0 token endpoint"},
    {"KELDRA_GOOGLE_DEVICE_URL", kTrimmed, "https://oauth2.googleapis.com/device/code",
     "Google's OAuth 2.0 device authorization endpoint"},
    {"KELDRA_GOOGLE_USERINFO_URL", kTrimmed, "https://openidconnect.googleapis.com/v1/userinfo",
     "Google's OpenID Connect user-info endpoint"},

    // Updates.
    {"KELDRA_REPO", kText, "", "the owner/repository releases come from; empty: the project's own"},
    {"KELDRA_RELEASE_CHANNEL", kTrimmed, "stable", "release channel: \"stable\" or \"beta\""},
    {"AUTO_UPDATE", kTrueWord, "false", "install new releases by themselves"},
    {"KELDRA_DEPLOY_WEBHOOK_URL", kText, "", "webhook that redeploys the stack"},
    {"KELDRA_MANAGED_EXTERNALLY", kYesFlag, "false",
     "an outside orchestrator runs the stack, so the server never rewrites it"},

    // Process.
    {"ProgramData", kText, "",
     "the Windows folder of application data, under which the service keeps its files"},
    {"KELDRA_TEST_TLS_CERT", kText, "",
     "test hook: PEM certificate chain that TLS handshakes answer with (with the key below)"},
    {"KELDRA_TEST_TLS_KEY", kText, "", "test hook: the private key of KELDRA_TEST_TLS_CERT"},
});

constexpr std::array kHelpSections = {kServer, kDatabase, kAuthentication, kHost, kRaft, kBridge};

std::string OrDefault(std::string_view value, std::string_view def) {
  return std::string(value.empty() ? def : value);
}

// A whole decimal number with an optional sign and nothing around it.
std::optional<long long> WholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string RemoveOneTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool Bool(std::string_view value) {
  std::string lower = strings::ToLower(value);
  return lower == "true" || lower == "1";
}

bool OffWord(std::string_view value) {
  const std::string v = strings::ToLower(strings::Trim(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::optional<std::chrono::nanoseconds> PositiveDuration(std::string_view value) {
  auto parsed = ParseDuration(strings::Trim(value));
  if (parsed && *parsed > 0ns) return *parsed;
  return std::nullopt;
}

std::chrono::nanoseconds DurationOrSeconds(std::string_view value, std::chrono::nanoseconds def) {
  value = strings::Trim(value);
  if (value.empty()) return def;
  if (auto d = ParseDuration(value); d && *d > 0ns) return *d;
  if (auto n = WholeNumber(value); n && *n > 0) {
    constexpr long long kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (*n <= kMaxSeconds) return std::chrono::seconds(*n);
  }
  return def;
}

std::optional<int> PositiveCount(std::string_view value) {
  auto n = WholeNumber(value);
  if (n && *n > 0 && *n <= std::numeric_limits<int>::max()) return static_cast<int>(*n);
  return std::nullopt;
}

std::vector<cluster::raft::RaftPeer> ParsePeers(std::string_view value) {
  std::vector<cluster::raft::RaftPeer> peers;
  for (const std::string& item : strings::SplitList(value, ",")) {
    auto at = item.find('@');
    if (at == std::string::npos) continue;
    cluster::raft::RaftPeer peer{std::string(strings::Trim(std::string_view(item).substr(0, at))),
                                 std::string(strings::Trim(std::string_view(item).substr(at + 1)))};
    if (peer.ID.empty() || peer.Addr.empty()) continue;
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::vector<std::string> ParseSeeds(std::string_view value) {
  std::vector<std::string> seeds;
  for (std::string_view item : strings::Split(strings::Trim(value), ",")) {
    std::string seed = RemoveOneTrailingSlash(std::string(strings::Trim(item)));
    if (!seed.empty()) seeds.push_back(std::move(seed));
  }
  return seeds;
}

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

const Setting* Find(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::span<const HelpSection> HelpSections() { return kHelpSections; }

std::string_view HelpTitle(HelpSection section) {
  switch (section) {
    case kServer:
      return "Server Configuration";
    case kDatabase:
      return "Database Configuration";
    case kAuthentication:
      return "Authentication Configuration";
    case kHost:
      return "Docker / host metrics (when the host is bind-mounted at /host)";
    case kRaft:
      return "Raft cluster sync (opt in with RAFT_ENABLED=true)";
    case kBridge:
      return "Cross-cluster bridge";
    case kNone:
      break;
  }
  return "";
}

std::string_view TypeName(Type type) {
  switch (type) {
    case kText:
      return "text";
    case kTrimmed:
      return "trimmed text";
    case kURL:
      return "URL";
    case kVersion:
      return "release number";
    case kDBType:
      return "database type";
    case kBool:
      return "boolean";
    case kTrueWord:
      return "\"true\"";
    case kYesFlag:
      return "yes/no";
    case kSwitch:
      return "on/off";
    case kPresence:
      return "set or not";
    case kDuration:
      return "duration";
    case kInterval:
      return "duration or seconds";
    case kCount:
      return "whole number";
    case kCommaList:
      return "comma list";
    case kColonList:
      return "colon list";
    case kPeers:
      return "peer list";
    case kSeeds:
      return "URL list";
    case kBridgeMode:
      return "bridge mode";
  }
  return "";
}

std::string NormalizeBridgeMode(std::string_view mode) {
  return cluster::bridge::NormalizeMode(mode);
}

bool Unreadable(const Setting& setting, std::optional<std::string_view> text) {
  if (!text || strings::Trim(*text).empty()) return false;
  switch (setting.type) {
    case kDuration:
      return !PositiveDuration(*text);
    case kInterval:
      return DurationOrSeconds(*text, 0ns) == 0ns;
    case kCount:
      return !PositiveCount(*text);
    default:
      return false;
  }
}

Value Parse(const Setting& setting, std::optional<std::string_view> text) {
  const std::string_view def = setting.default_value;
  const std::string_view raw = text.value_or("");
  const std::string_view given = raw.empty() ? def : raw;
  switch (setting.type) {
    case kText:
    case kDBType:
      return std::string(given);
    case kTrimmed:
      return OrDefault(strings::Trim(raw), def);
    case kURL:
      return RemoveOneTrailingSlash(OrDefault(strings::Trim(raw), def));
    case kVersion:
      return version::Resolve(text ? std::string(*text).c_str() : nullptr);
    case kBool:
      return Bool(given);
    case kTrueWord:
      return strings::ToLower(given) == "true";
    case kYesFlag: {
      const std::string word = strings::ToLower(OrDefault(strings::Trim(raw), def));
      return word == "true" || word == "1" || word == "yes";
    }
    case kSwitch:
      return !OffWord(OrDefault(strings::Trim(raw), def));
    case kPresence:
      return !raw.empty();
    case kDuration:
      return PositiveDuration(raw).value_or(PositiveDuration(def).value_or(0ns));
    case kInterval:
      return DurationOrSeconds(raw, DurationOrSeconds(def, 0ns));
    case kCount:
      return PositiveCount(raw).value_or(PositiveCount(def).value_or(0));
    case kCommaList:
      return strings::SplitList(given, ",");
    case kColonList:
      return strings::SplitList(given, ":");
    case kPeers:
      return ParsePeers(given);
    case kSeeds:
      return ParseSeeds(given);
    case kBridgeMode:
      return NormalizeBridgeMode(given);
  }
  return std::string(given);
}

}  // namespace keldra::app::config
