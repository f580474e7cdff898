#include "app/config/settings.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "app/config/config.h"
#include "app/config/names.h"
#include "cluster/bridge/uplink.h"
#include "lib/base/duration.h"
#include "lib/base/strings.h"
#include "netbird/monitor/poller.h"
#include "netbird/probe/settings.h"
#include "version/version.h"

namespace keldra::app::config {

namespace {

using namespace std::chrono_literals;
using enum Type;
using enum HelpSection;

// Bindings. A path of member pointers leads from Config to the member a row fills, so that a
// row can fill a member of a record inside Config (Into<&Config::Raft, &RaftConfig::Enabled>).

template <auto First, auto... Rest>
auto& MemberAt(auto& record) {
  if constexpr (sizeof...(Rest) == 0) {
    return record.*First;
  } else {
    return MemberAt<Rest...>(record.*First);
  }
}

template <class Member>
struct RecordOfMember;
template <class Record, class T>
struct RecordOfMember<T Record::*> {
  using type = Record;
};
// The record a path of members starts from.
template <auto First, auto...>
struct FirstRecord {
  using type = typename RecordOfMember<decltype(First)>::type;
};
template <auto... Path>
using RecordOf = typename FirstRecord<Path...>::type;

template <auto... Path>
void Store(void* record, Value value) {
  auto& member = MemberAt<Path...>(*static_cast<RecordOf<Path...>*>(record));
  member = std::get<std::remove_reference_t<decltype(member)>>(std::move(value));
}

template <auto... Path>
constexpr Binding Into() {
  return {.record = &kRecordTag<RecordOf<Path...>>, .store = &Store<Path...>};
}

template <auto... Path>
constexpr Binding AsSet() {
  return {.record = &kRecordTag<RecordOf<Path...>>, .store = &Store<Path...>, .as_set = true};
}

// For members whose owner reads the setting's text its own way.
template <auto Convert, auto... Path>
void StoreConverted(void* record, Value value) {
  MemberAt<Path...>(*static_cast<RecordOf<Path...>*>(record)) =
      Convert(std::get<std::string>(value));
}

template <auto Convert, auto... Path>
constexpr Binding Converted() {
  return {.record = &kRecordTag<RecordOf<Path...>>, .store = &StoreConverted<Convert, Path...>};
}

// Read by config.cpp itself: see Binding.
constexpr Binding kUnbound{};

using platform::setup::ConfigValues;
using DockerSettings = metrics::docker::Settings;
using GatewaySettings = ::keldra::gateway::engine::Settings;
// The cluster's settings read empty from the file until they are set.
constexpr bool kUnsetEmpty = true;

std::chrono::nanoseconds NetBirdPollInterval(std::string_view text) {
  return netbird::PollInterval(text);
}
bool NetBirdNetstack(std::string_view text) { return netbird::mesh::NetstackSetting(text); }
std::chrono::nanoseconds ProbeInfraInterval(std::string_view text) {
  return netbird::probe::DurationSetting(text, netbird::probe::kDefaultInfraInterval);
}
std::chrono::nanoseconds ProbeServicesInterval(std::string_view text) {
  return netbird::probe::DurationSetting(text, netbird::probe::kDefaultServiceInterval);
}

// The order within a help section is the order on the help screen.
constexpr std::array kSettings = std::to_array<Setting>({
    // Server.
    {var::kAddr, kText, ":8080", Into<&Config::Addr>().InFile(&ConfigValues::Addr),
     "Address the HTTP server listens on", kServer,
     "Default: \":8080\"\n"
     "Examples: \":8080\", \"0.0.0.0:3000\""},
    {var::kTLS, kSwitch, "on", Into<&Config::TLS>(),
     "Answer HTTPS and plain HTTP alike on the one port", kServer,
     "\"0\", \"no\", \"off\" or \"false\" serves plain HTTP only\n"
     "Default: on"},
    {var::kGinMode, kText, "release", Into<&Config::GinMode>().InFile(&ConfigValues::GinMode),
     "Server mode: \"debug\" or \"release\"", kServer, "Default: \"release\""},
    {var::kDebug, kBool, "false", Into<&Config::Debug>().InFile(&ConfigValues::Debug),
     "Verbose debug logging: \"true\", \"1\", \"false\" or \"0\"", kServer, "Default: \"false\""},
    {var::kPrometheusEnabled, kBool, "false",
     Into<&Config::PrometheusEnabled>().InFile(&ConfigValues::PrometheusEnabled),
     "Expose Prometheus metrics at /api/v1/metrics", kServer,
     "\"true\", \"1\", \"false\" or \"0\"\n"
     "Exports HTTP request metrics, runtime metrics and system metrics\n"
     "Default: \"false\""},
    {var::kPrometheusAuth, kBool, "false",
     Into<&Config::PrometheusAuth>().InFile(&ConfigValues::PrometheusAuth),
     "require a bearer token at the Prometheus endpoint"},
    {var::kPrometheusToken, kText, "",
     Into<&Config::PrometheusToken>().InFile(&ConfigValues::PrometheusToken),
     "the bearer token the Prometheus endpoint requires"},
    {"COOKIE_SECURE", kBool, "false", Into<&Config::CookieSecure>(),
     "mark the sign-in cookies Secure"},
    {"ALLOW_ORIGIN", kText, "*", Into<&Config::AllowOrigin>(),
     "allowed CORS origin; when not set at all, only the cluster's own nodes may call across "
     "origins"},
    {"TRUSTED_PROXIES", kCommaList, "", Into<&Config::TrustedProxies>(),
     "proxy addresses whose forwarding headers are trusted"},
    {"TRAEFIK_DYNAMIC_DIR", kColonList, "", Into<&Config::TraefikDynamicDirs>(),
     "directories of Traefik configuration to read; any marks the stack as run from outside"},
    {"NGINX_DYNAMIC_DIR", kColonList, "", Into<&Config::NginxDynamicDirs>(),
     "directories of nginx configuration to read"},
    {"METRICS_INTERVAL", kInterval, "10s", Into<&Config::MetricsInterval>(),
     "collection period; at least 1 s"},
    {"METRICS_PERSIST_INTERVAL", kInterval, "30s", Into<&Config::MetricsPersistInterval>(),
     "how often samples are stored; never below the collection period"},
    {"METRICS_RETENTION_DAYS", kCount, "30", Into<&Config::RetentionDays>(),
     "days metric rows are kept"},
    {"KELDRA_ENV_FILE", kTrimmed, ".env",
     Into<&Config::Setup, &Config::SetupSettings::env_file>().BeforeEnvFile(),
     "the env file whose lines fill in what the environment does not set"},
    {"KELDRA_BUILD_VERSION", kVersion, "", Into<&Config::BuildVersion>().BeforeEnvFile(),
     "version to report instead of the built-in one; read from the process environment only"},

    // Database.
    {var::kDBType, kDBType, "sqlite", kUnbound.InFile(&ConfigValues::DBType),
     "Database type: \"sqlite\" or \"postgres\"", kDatabase, "Default: \"sqlite\""},
    {var::kDBDSN, kText, "stats.db",
     Into<&Config::Database, &DatabaseConfig::DSN>().InFile(&ConfigValues::DBDSN),
     "Path of the SQLite database file, or the PostgreSQL connection string", kDatabase,
     "Default: \"stats.db\"\n"
     "Example: \"./data/stats.db\"\n"
     "Example: \"postgres://keldra:secret@db:5432/keldra?sslmode=disable\""},
    {var::kDataDir, kText, "", AsSet<&Config::DataDir>(), "Directory of the server's files",
     kDatabase,
     "Default: \"/app/data\" inside a container, else \"./data\"\n"
     "A relative DB_DSN lies in it when it is set (else in /app/data inside\n"
     "a container, else in the working directory)"},

    // Authentication.
    {var::kJWTSecret, kText, "", Into<&Config::JWTSecret>().InFile(&ConfigValues::JWTSecret),
     "Secret that signs access tokens", kAuthentication,
     "Optional on first boot: the setup wizard writes it to .env\n"
     "Required once at least one user exists: set it or complete\n"
     "setup, then restart\n"
     "Example: \"zqxv-access-sign-phrase-placeholder-9481\""},
    {var::kRefreshSecret, kText, "",
     Into<&Config::RefreshSecret>().InFile(&ConfigValues::RefreshSecret),
     "Secret that signs refresh tokens", kAuthentication,
     "Optional on first boot: the setup wizard writes it to .env\n"
     "Required once at least one user exists: set it or complete\n"
     "setup, then restart\n"
     "Example: \"zqxv-renewal-sign-phrase-placeholder-7730651\""},
    {"AUTH_ACCESS_TTL", kDuration, "1h", Into<&Config::AccessTTL>(), "lifetime of access tokens"},
    {"AUTH_REFRESH_TTL", kDuration, "2160h", Into<&Config::RefreshTTL>(),
     "lifetime of refresh tokens"},
    {"KELDRA_RESTIC_BINARY", kTrimmed, "", Into<&appbackup::AppJobSettings::restic>(),
     "an installed restic for application backup jobs to run instead of the pinned bin/restic"},
    {"KELDRA_RESTIC_RELEASE_URL", kTrimmed, "",
     Into<&appbackup::AppJobSettings::restic_release_url>(),
     "where the pinned restic release (SHA256SUMS and the .bz2 assets) is fetched from"},
    {"KELDRA_NEW_PASSWORD", kText, "", Into<&auth::handlers::ResetPasswordSettings::new_password>(),
     "the new password for keldra reset-password when none is given on the command line"},

    // This machine, and the host seen from a container.
    {var::kHostProc, kText, "/proc", Into<&Config::Roots, &metrics::kind::Roots::proc>(),
     "Host proc file system", kHost, "Default: \"/proc\""},
    {var::kHostSys, kText, "/sys", Into<&Config::Roots, &metrics::kind::Roots::sys>(),
     "Host sys file system", kHost, "Default: \"/sys\""},
    {var::kHostEtc, kText, "/etc", AsSet<&Config::Setup, &Config::SetupSettings::host_etc>(),
     "Host etc directory, read for the host name file", kHost, "Example: \"/host/etc\""},
    {var::kHostRoot, kText, "", AsSet<&Config::HostRoot>(),
     "Host root file system, used for disk totals", kHost, "Example: \"/host\""},
    {"KELDRA_STACK_HOST_DIR", kTrimmed, "", Into<&Config::StackHostDir>(),
     "the stack's directory on the host; a filesystem backup repository is proposed below it"},
    {var::kHostname, kTrimmed, "", kUnbound.InFile(&ConfigValues::KeldraHostname),
     "Host name to show; otherwise the container id is shown", kHost},
    {var::kIPv4, kTrimmed, "",
     AsSet<&Config::Setup, &Config::SetupSettings::pinned_ipv4>().InFile(&ConfigValues::KeldraIPv4),
     "IPv4 address to show; otherwise the bridge address is shown", kHost},
    {var::kDockerHost, kText, "unix:///var/run/docker.sock",
     Into<&DockerSettings::daemon, &dockerclient::Options::Host>(),
     "the Docker Engine to read containers from (unix:// or plain tcp://)"},
    {"DOCKER_API_VERSION", kText, "",
     Into<&DockerSettings::daemon, &dockerclient::Options::APIVersion>(),
     "Docker Engine API version; empty: negotiated"},
    {"DOCKER_TLS_VERIFY", kPresence, "", kUnbound,
     "set: the Docker Engine wants TLS, which is not supported"},
    {"DOCKER_CERT_PATH", kPresence, "", kUnbound,
     "set: the Docker Engine wants client certificates, which are not supported"},
    {"KELDRA_REGISTRY_HUB", kTrimmed, "registry-1.docker.io",
     Into<&DockerSettings::registry, &metrics::docker::RegistryOptions::hub>(),
     "registry host of image references that name none, for image update checks"},
    {"KELDRA_REGISTRY_CA_FILE", kTrimmed, "",
     Into<&DockerSettings::registry, &metrics::docker::RegistryOptions::ca_file>(),
     "PEM file of the authorities trusted for container registries; empty: the system's"},
    {"KELDRA_ICONS_DASHBOARD_URL", kTrimmed,
     "https://cdn.jsdelivr.net/gh/homarr-labs/dashboard-icons",
     Into<&DockerSettings::icons, &platform::appicons::Options::dashboard_icons_url>(),
     "base URL of the dashboard-icons set (svg/ and webp/ below it)"},
    {"KELDRA_ICONS_INDEXED_URL", kTrimmed, "https://cdn.jsdelivr.net/gh/selfhst/icons",
     Into<&DockerSettings::icons, &platform::appicons::Options::indexed_icons_url>(),
     "base URL of the indexed icon set (svg/ and png/ below it)"},
    {"KELDRA_ICONS_SIMPLE_URL", kTrimmed, "https://cdn.jsdelivr.net/npm/simple-icons@latest/icons",
     Into<&DockerSettings::icons, &platform::appicons::Options::simple_icons_url>(),
     "base URL of the simple-icons set"},
    {"KELDRA_ICONS_INDEX_URL", kTrimmed,
     "https://data.jsdelivr.com/v1/packages/gh/selfhst/icons@main?structure=flat",
     Into<&DockerSettings::icons, &platform::appicons::Options::index_url>(),
     "file listing of the indexed icon set"},
    {"KELDRA_FAVICON_SERVICE_URL", kTrimmed, "https://icons.duckduckgo.com/ip3/",
     Into<&DockerSettings::icons, &platform::appicons::Options::favicon_service_url>(),
     "favicon service, followed by a host name and .ico"},
    {"KELDRA_APP_PREFIX_GROUPING", kSwitch, "on", Into<&DockerSettings::prefix_grouping>(),
     "\"0\", \"no\", \"off\" or \"false\" stop merging applications and stacks that share a name "
     "prefix"},

    // Infrastructure connectors.
    {"PROXMOX_AUTOCONNECT", kSwitch, "on",
     Into<&Config::ProxmoxAutoConnect, &connectors::registry::AutoConnectSettings::enabled>(),
     "\"0\", \"no\", \"off\" or \"false\" stop attaching the hypervisor below at start"},
    {"KELDRA_PROXMOX_URL", kTrimmed, "",
     Into<&Config::ProxmoxAutoConnect, &connectors::registry::AutoConnectSettings::url>(),
     "Proxmox VE API URL to attach at start"},
    {"KELDRA_PROXMOX_TOKEN_ID", kTrimmed, "",
     Into<&Config::ProxmoxAutoConnect, &connectors::registry::AutoConnectSettings::token_id>(),
     "its API token id (user@realm!name)"},
    {"KELDRA_PROXMOX_TOKEN_SECRET", kTrimmed, "",
     Into<&Config::ProxmoxAutoConnect, &connectors::registry::AutoConnectSettings::token_secret>(),
     "its API token secret"},
    {"KELDRA_PROXMOX_SKIP_TLS_VERIFY", kTrueWord, "false",
     Into<&Config::ProxmoxAutoConnect,
          &connectors::registry::AutoConnectSettings::skip_tls_verify>(),
     "\"true\" accepts any certificate from that hypervisor; any other value checks it"},
    {"KELDRA_NETBIRD_POLL_INTERVAL", kTrimmed, "60s",
     Converted<&NetBirdPollInterval, &Config::NetBirdPollInterval>(),
     "how often the NetBird account is read (a duration; at least 2s)"},
    {"KELDRA_NETBIRD_PROBE_INFRA_INTERVAL", kTrimmed, "60s",
     Converted<&ProbeInfraInterval, &Config::NetBirdProbes,
               &netbird::probe::Options::infra_every>(),
     "how often each node checks NetBird's signal, STUN and relay servers (a duration; at least "
     "2s)"},
    {"KELDRA_NETBIRD_PROBE_SERVICES_INTERVAL", kTrimmed, "5m",
     Converted<&ProbeServicesInterval, &Config::NetBirdProbes,
               &netbird::probe::Options::service_every>(),
     "how often the polling node checks the services the NetBird account publishes (a duration; "
     "at least 2s)"},
    {var::kNetBirdProbeCAFile, kTrimmed, "",
     Into<&Config::NetBirdProbes, &netbird::probe::Options::ca_file>(),
     "PEM file of extra certificate authorities trusted by the NetBird probes"},
    {"KELDRA_NETBIRD_CLOUD_MANAGEMENT_HOST", kTrimmed, "api.netbird.io",
     Into<&Config::NetBirdProbes, &netbird::probe::Options::cloud,
          &netbird::probe::CloudHosts::Management>(),
     "management host of NetBird's hosted service"},
    {"KELDRA_NETBIRD_CLOUD_SIGNAL_HOST", kTrimmed, "signal.netbird.io",
     Into<&Config::NetBirdProbes, &netbird::probe::Options::cloud,
          &netbird::probe::CloudHosts::Signal>(),
     "signal host of NetBird's hosted service (probed on port 443)"},
    {"KELDRA_NETBIRD_CLOUD_STUN_HOST", kTrimmed, "stun.netbird.io",
     Into<&Config::NetBirdProbes, &netbird::probe::Options::cloud,
          &netbird::probe::CloudHosts::STUN>(),
     "STUN host of NetBird's hosted service (probed on port 5555)"},
    {"KELDRA_NETBIRD_CLOUD_DASHBOARD", kTrimmed, "https://app.netbird.io",
     Into<&Config::NetBirdDashboard>(),
     "dashboard origin of NetBird's hosted service, for links to its peers"},
    {"KELDRA_ACME_STAGING", kOnFlag, "false",
     Into<&Config::Gateway, &GatewaySettings::acme_staging>(),
     "certificates of the gateway from Let's Encrypt's staging authority (for trials)"},
    {"KELDRA_GATEWAY_ACCESSLOG", kTrimmed, "",
     Into<&Config::Gateway, &GatewaySettings::access_log>(),
     "the JSON access log an external proxy writes, for the gateway's connection tracking"},
    {"KELDRA_GATEWAY_IP_ECHO", kCommaList,
     "https://check-host.net/ip,https://api.ipify.org,https://icanhazip.com,https://ifconfig.me/ip,"
     "https://checkip.amazonaws.com",
     Into<&Config::Gateway, &GatewaySettings::ip_echo>(),
     "IP-echo services (plain-text answer) whose majority names this node's public address"},
    {"KELDRA_GATEWAY_TCP_PROBE", kTrimmed, "https://check-host.net",
     Into<&Config::Gateway, &GatewaySettings::tcp_probe>(),
     "TCP-probe service that connects to the gateway ports from outside (/check-tcp, "
     "/check-result/)"},
    {"KELDRA_NETBIRD_AGENT_NETSTACK", kText, "",
     Converted<&NetBirdNetstack, &Config::NetBirdMesh, &netbird::mesh::RuntimeOptions::netstack>(),
     "\"1\", \"true\", \"yes\" or \"on\" runs this node's NetBird agent in user space (no tun "
     "device, no host network)"},
    {"KELDRA_NETBIRD_RELEASES_URL", kURL, "https://github.com/netbirdio/netbird/releases/download",
     Into<&Config::NetBirdMesh, &netbird::mesh::RuntimeOptions::release_base>(),
     "where NetBird client releases are downloaded from (https only)"},
    {"PEXELS_API_BASE", kTrimmed, "https://api.pexels.com", Into<&Config::PexelsAPIBase>(),
     "Base address of the photo search API behind the dashboard wallpaper"},

    // Cluster.
    {var::kRaftEnabled, kBool, "false",
     Into<&Config::Raft, &RaftConfig::Enabled>().InFile(&ConfigValues::RaftEnabled, kUnsetEmpty),
     "Join or form a Raft cluster", kRaft, "Default: false"},
    {var::kRaftClusterID, kTrimmed, "",
     Into<&Config::Raft, &RaftConfig::ClusterID>().InFile(&ConfigValues::RaftClusterID,
                                                          kUnsetEmpty),
     "Cluster identifier, typically \"local\" or \"public\"", kRaft},
    {var::kRaftNodeID, kTrimmed, "",
     Into<&Config::Raft, &RaftConfig::NodeID>().InFile(&ConfigValues::RaftNodeID, kUnsetEmpty),
     "Unique identifier of this node", kRaft, "Example: \"local-1\""},
    {var::kRaftBindAddr, kTrimmed, ":7000",
     Into<&Config::Raft, &RaftConfig::BindAddr>().InFile(&ConfigValues::RaftBindAddr, kUnsetEmpty),
     "Address the Raft transport listens on", kRaft, "Default: \":7000\""},
    {var::kRaftAdvertiseAddr, kTrimmed, "",
     Into<&Config::Raft, &RaftConfig::AdvertiseAddr>().InFile(&ConfigValues::RaftAdvertiseAddr,
                                                              kUnsetEmpty),
     "Address other nodes use to reach this one", kRaft, "Default: the bind address"},
    {var::kRaftDataDir, kTrimmed, "",
     Into<&Config::Raft, &RaftConfig::DataDir>().InFile(&ConfigValues::RaftDataDir, kUnsetEmpty),
     "Directory of the Raft log and snapshots", kRaft, "Default: \"./data/raft\""},
    {var::kRaftBootstrap, kBool, "false",
     Into<&Config::Raft, &RaftConfig::Bootstrap>().InFile(&ConfigValues::RaftBootstrap,
                                                          kUnsetEmpty),
     "Bootstrap a new cluster; true on exactly one node", kRaft, "Default: false"},
    {var::kRaftTransportKey, kTrimmed, "", Into<&Config::Raft, &RaftConfig::TransportKey>(),
     "Key of the Raft transport, the same on every node", kRaft,
     "Example: the output of \"openssl rand -hex 32\"; a join hands it over"},
    {"KELDRA_RAFT_PORT", kTrimmed, "7000",
     Into<&Config::Setup, &Config::SetupSettings::raft_port>(),
     "consensus port the setup wizard proposes (and the stack publishes)"},
    {"RAFT_PEERS", kPeers, "", Into<&Config::Raft, &RaftConfig::Peers>(),
     "Optional initial peer list", kRaft, "Example: \"id1@host1:port,id2@host2:port\""},
    {var::kRaftAdvertisePublicURL, kURL, "",
     Into<&Config::Raft, &RaftConfig::AdvertiseURL>().InFile(&ConfigValues::RaftAdvertisePublicURL,
                                                             kUnsetEmpty),
     "URL the cross-cluster bridge advertises for this node", kRaft},
    {var::kRaftBridgeEnabled, kBool, "false",
     Into<&Config::Raft, &RaftConfig::Bridge, &RaftBridgeConfig::Enabled>().InFile(
         &ConfigValues::RaftBridgeEnabled, kUnsetEmpty),
     "Exchange metrics with a peer cluster", kBridge, "Default: false"},
    {var::kRaftBridgeMode, kBridgeMode, "both",
     Into<&Config::Raft, &RaftConfig::Bridge, &RaftBridgeConfig::Mode>().InFile(
         &ConfigValues::RaftBridgeMode, kUnsetEmpty),
     "which way metrics cross the bridge: push, receive or both"},
    {var::kRaftBridgeSharedSecret, kText, "",
     Into<&Config::Raft, &RaftConfig::Bridge, &RaftBridgeConfig::SharedSecret>().InFile(
         &ConfigValues::RaftBridgeSharedSecret, kUnsetEmpty),
     "HMAC-SHA256 secret shared by the instances of both clusters", kBridge},
    {var::kRaftBridgeRemoteSeeds, kSeeds, "",
     Into<&Config::Raft, &RaftConfig::Bridge, &RaftBridgeConfig::RemoteSeeds>().InFile(
         &ConfigValues::RaftBridgeRemoteSeeds, kUnsetEmpty),
     "Comma-separated URLs of the peer cluster", kBridge},

    // Google sign-in: Google's published endpoints unless pointed elsewhere (tests do).
    {"KELDRA_GOOGLE_AUTH_URL", kTrimmed, "https://accounts.google.com/o/oauth2/v2/auth",
     Into<&Config::Google, &auth::google::Endpoints::Auth>(),
     "Google's OAuth 2.0 authorization endpoint"},
    {"KELDRA_GOOGLE_TOKEN_URL", kTrimmed, "https://oauth2.googleapis.com/token",
     Into<&Config::Google, &auth::google::Endpoints::Token>(), "Google's OAuth 2.0 token endpoint"},
    {"KELDRA_GOOGLE_DEVICE_URL", kTrimmed, "https://oauth2.googleapis.com/device/code",
     Into<&Config::Google, &auth::google::Endpoints::Device>(),
     "Google's OAuth 2.0 device authorization endpoint"},
    {"KELDRA_GOOGLE_USERINFO_URL", kTrimmed, "https://openidconnect.googleapis.com/v1/userinfo",
     Into<&Config::Google, &auth::google::Endpoints::UserInfo>(),
     "Google's OpenID Connect user-info endpoint"},

    // Updates.
    {"KELDRA_REPO", kText, "", Into<&Config::Update, &platform::update::Settings::repo>(),
     "the owner/repository releases come from; empty: the project's own"},
    {var::kReleaseChannel, kTrimmed, "stable",
     Into<&Config::Update, &platform::update::Settings::release_channel>().InFile(
         &ConfigValues::ReleaseChannel),
     "release channel: \"stable\" or \"beta\""},
    {var::kAutoUpdate, kTrueWord, "false",
     Into<&Config::Update, &platform::update::Settings::auto_update>().InFile(
         &ConfigValues::AutoUpdate),
     "install new releases by themselves"},
    {var::kDeployWebhookURL, kText, "",
     Into<&Config::Update, &platform::update::Settings::deploy_webhook_url>().InFile(
         &ConfigValues::DeployWebhookURL),
     "webhook that redeploys the stack"},
    {"KELDRA_UPDATE_MIRROR", kText, "", kUnbound,
     "mirror repository (Gitea API) asked before GitHub; empty, \"off\" or \"none\": no mirror"},
    {"KELDRA_UPDATE_TOKEN", kTrimmed, "",
     Into<&Config::Update, &platform::update::Settings::sources,
          &platform::update::SourceSettings::token>(),
     "access token of the mirror, sent to the mirror's host only"},
    {"KELDRA_UPDATE_API_URL", kURL, "https://api.github.com",
     Into<&Config::Update, &platform::update::Settings::sources,
          &platform::update::SourceSettings::api_url>(),
     "GitHub REST API endpoint of the release source"},
    {"KELDRA_UPDATE_WEB_URL", kURL, "https://github.com",
     Into<&Config::Update, &platform::update::Settings::sources,
          &platform::update::SourceSettings::web_url>(),
     "GitHub web address of the release source"},
    {"KELDRA_UPDATE_RAW_URL", kURL, "https://raw.githubusercontent.com",
     Into<&Config::Update, &platform::update::Settings::sources,
          &platform::update::SourceSettings::raw_url>(),
     "GitHub raw-content address of the release source"},
    {"KELDRA_UPDATE_REGISTRY", kTrimmed, "ghcr.io",
     Into<&Config::Update, &platform::update::Settings::sources,
          &platform::update::SourceSettings::registry_host>(),
     "container registry of the release images"},
    {"KELDRA_UPDATE_SIGNING_KEY", kTrimmed, "",
     Into<&Config::Update, &platform::update::Settings::native,
          &platform::update::NativeSettings::signing_key>(),
     "release signing key (base64 Ed25519 public key); empty: the one built in"},
    {"KELDRA_SYSTEMD_UNIT", kTrimmed, "keldra",
     Into<&Config::Update, &platform::update::Settings::native,
          &platform::update::NativeSettings::systemd_unit>(),
     "the systemd unit restarted after a native update"},
    {"INVOCATION_ID", kText, "",
     Into<&Config::Update, &platform::update::Settings::native,
          &platform::update::NativeSettings::invocation_id>(),
     "set by systemd for the processes it starts"},
    {"KELDRA_JOIN_KEY", kTrimmed, "", kUnbound,
     "the join token of `keldra join` when --key is not given"},
    {"KELDRA_MANAGED_EXTERNALLY", kYesFlag, "false",
     Into<&platform::setup::ManagedSettings::declared>(),
     "an outside orchestrator runs the stack, so the server never rewrites it"},
    {"KELDRA_IMAGE", kText, "", Into<&deploy::GenComposeSettings::image>(),
     "the keldra image `keldra gen-compose` writes into the stack file; empty: the build's own"},
    {"KELDRA_STACK_DIR", kTrimmed, "/app/stack", Into<&deploy::controller::Settings::stack_dir>(),
     "the stack directory `keldra controller` manages (compose file, .env)"},
    {"KELDRA_PROJECT", kTrimmed, "keldra", Into<&deploy::controller::Settings::project>(),
     "the compose project name of the stack"},
    {"KELDRA_APP_SERVICE", kTrimmed, "keldra", Into<&deploy::controller::Settings::app_service>(),
     "the compose service of the server in the stack"},
    {"KELDRA_CONTROLLER_SERVICE", kTrimmed, "keldra-controller",
     Into<&deploy::controller::Settings::controller_service>(),
     "the compose service of the deployment controller itself"},

    // Process.
    {"ProgramData", kText, "", kUnbound,
     "the Windows folder of application data, under which the service keeps its files"},
    {var::kTestTLSCert, kText, "", Into<&Config::TestTLSCert>(),
     "test hook: PEM certificate chain that TLS handshakes answer with (with the key below)"},
    {"KELDRA_TEST_UPDATE_ROOT", kTrimmed, "/",
     Into<&Config::Update, &platform::update::Settings::root>(),
     "test hook: the root under which the self-update, application backup and the mesh look "
     "for container and orchestrator markers"},
    {"KELDRA_TEST_TLS_KEY", kText, "", Into<&Config::TestTLSKey>(),
     "test hook: the private key of KELDRA_TEST_TLS_CERT"},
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

platform::setup::FileLayout EnvFileLayout() {
  platform::setup::FileLayout layout{.host_proc = var::kHostProc,
                                     .host_sys = var::kHostSys,
                                     .host_etc = var::kHostEtc,
                                     .host_root = var::kHostRoot};
  for (const Setting& s : kSettings) {
    if (s.bind.file == nullptr) continue;
    layout.variables.push_back(
        {.member = s.bind.file,
         .name = s.name,
         .read_default = s.bind.file_unset_empty ? std::string_view() : s.default_value});
  }
  return layout;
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
    case kOnFlag:
      return "on/yes";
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
    case kOnFlag: {
      const std::string word = strings::ToLower(OrDefault(strings::Trim(raw), def));
      return word == "true" || word == "1" || word == "yes" || word == "on";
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
