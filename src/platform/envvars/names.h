#pragma once

// The server's own environment variables that code besides their rows names: the loader's reads
// of the few it works out from others, the .env writers, and messages that tell the operator which
// variable to set. The configuration's settings table declares each of them through these
// constants, so that a name is spelled once; everything else about a variable (its type, default
// and meaning) lives in its row. A subsystem's variables are named beside its settings record
// instead. Here, below the subsystems, so that their messages can name a variable too. Character
// arrays, so that they become a std::string (a key of the writers' maps) as readily as a
// string_view.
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
inline constexpr char kHostname[] = "KELDRA_HOSTNAME";
inline constexpr char kIPv4[] = "KELDRA_IPV4";
inline constexpr char kAllowOrigin[] = "ALLOW_ORIGIN";
inline constexpr char kTraefikDynamicDir[] = "TRAEFIK_DYNAMIC_DIR";
inline constexpr char kDockerHost[] = "DOCKER_HOST";
inline constexpr char kStackHostDir[] = "KELDRA_STACK_HOST_DIR";
inline constexpr char kRaftPort[] = "KELDRA_RAFT_PORT";
inline constexpr char kPublishedPort[] = "KELDRA_PORT";
inline constexpr char kJoinKey[] = "KELDRA_JOIN_KEY";
inline constexpr char kProgramData[] = "ProgramData";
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

}  // namespace keldra::platform::envvars
