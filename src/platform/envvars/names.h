#pragma once

// The environment variables that code outside the configuration names: the .env writers, and
// messages that tell the operator which variable to set. The configuration's settings table
// declares each of them through these constants, so that a name is spelled once; everything else
// about a variable (its type, default and meaning) lives in its row of that table. Here, below
// the subsystems, so that their messages can name a variable too. Character arrays, so that they
// become a std::string (a key of the writers' maps) as readily as a string_view.
namespace keldra::platform::envvars {

inline constexpr char kAddr[] = "ADDR";
inline constexpr char kTLS[] = "KELDRA_TLS";
inline constexpr char kTestTLSCert[] = "KELDRA_TEST_TLS_CERT";
inline constexpr char kDataDir[] = "KELDRA_DATA_DIR";
inline constexpr char kGinMode[] = "GIN_MODE";
inline constexpr char kDebug[] = "DEBUG";
inline constexpr char kPrometheusEnabled[] = "PROMETHEUS_ENABLED";
inline constexpr char kPrometheusAuth[] = "PROMETHEUS_AUTH";
inline constexpr char kPrometheusToken[] = "PROMETHEUS_TOKEN";
inline constexpr char kDBType[] = "DB_TYPE";
inline constexpr char kDBDSN[] = "DB_DSN";
inline constexpr char kJWTSecret[] = "JWT_SECRET";
inline constexpr char kRefreshSecret[] = "REFRESH_SECRET";
inline constexpr char kHostProc[] = "HOST_PROC";
inline constexpr char kHostSys[] = "HOST_SYS";
inline constexpr char kHostEtc[] = "HOST_ETC";
inline constexpr char kHostRoot[] = "HOST_ROOT";
inline constexpr char kDockerHost[] = "DOCKER_HOST";
inline constexpr char kHostname[] = "KELDRA_HOSTNAME";
inline constexpr char kIPv4[] = "KELDRA_IPV4";
inline constexpr char kNetBirdProbeCAFile[] = "KELDRA_NETBIRD_PROBE_CA_FILE";
inline constexpr char kRaftEnabled[] = "RAFT_ENABLED";
inline constexpr char kRaftClusterID[] = "RAFT_CLUSTER_ID";
inline constexpr char kRaftNodeID[] = "RAFT_NODE_ID";
inline constexpr char kRaftBindAddr[] = "RAFT_BIND_ADDR";
inline constexpr char kRaftAdvertiseAddr[] = "RAFT_ADVERTISE_ADDR";
inline constexpr char kRaftDataDir[] = "RAFT_DATA_DIR";
inline constexpr char kRaftBootstrap[] = "RAFT_BOOTSTRAP";
inline constexpr char kRaftTransportKey[] = "RAFT_TRANSPORT_KEY";
inline constexpr char kRaftAdvertisePublicURL[] = "RAFT_ADVERTISE_PUBLIC_URL";
inline constexpr char kRaftBridgeEnabled[] = "RAFT_BRIDGE_ENABLED";
inline constexpr char kRaftBridgeMode[] = "RAFT_BRIDGE_MODE";
inline constexpr char kRaftBridgeSharedSecret[] = "RAFT_BRIDGE_SHARED_SECRET";
inline constexpr char kRaftBridgeRemoteSeeds[] = "RAFT_BRIDGE_REMOTE_SEEDS";
inline constexpr char kAutoUpdate[] = "AUTO_UPDATE";
inline constexpr char kReleaseChannel[] = "KELDRA_RELEASE_CHANNEL";
inline constexpr char kDeployWebhookURL[] = "KELDRA_DEPLOY_WEBHOOK_URL";

}  // namespace keldra::platform::envvars
