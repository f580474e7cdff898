#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/options.h"
#include "lib/base/result.h"

namespace keldra::app::config {

enum class DatabaseType { kSQLite, kPostgres };

// "sqlite" or "postgres".
std::string_view DatabaseTypeName(DatabaseType type);

struct DatabaseConfig {
  DatabaseType Type = DatabaseType::kSQLite;
  // A file path for SQLite, a connection string for PostgreSQL.
  std::string DSN;
};

// The consensus layer owns its options; this package fills them from the environment.
using RaftPeer = cluster::raft::RaftPeer;
using RaftBridgeConfig = cluster::raft::RaftBridgeConfig;
using RaftConfig = cluster::raft::RaftConfig;

struct Config {
  std::string Addr;
  std::string GinMode;
  bool Debug = false;
  DatabaseConfig Database;
  std::string JWTSecret;
  std::string RefreshSecret;
  bool CookieSecure = false;
  std::string AllowOrigin;
  int RetentionDays = 30;
  std::chrono::nanoseconds MetricsInterval{};
  std::chrono::nanoseconds MetricsPersistInterval{};
  bool PrometheusEnabled = false;
  bool PrometheusAuth = false;
  std::string PrometheusToken;
  std::vector<std::string> TrustedProxies;
  std::vector<std::string> TraefikDynamicDirs;
  std::vector<std::string> NginxDynamicDirs;
  RaftConfig Raft;

  // Both token secrets must be set once an installation has users.
  Status RequireAuthSecrets() const;
};

// Loads the env file (without overriding the environment), applies the host-proc default and
// reads every variable. The only failure is an unsupported DB_TYPE.
Result<Config> Load();
// The same with the file system root used for the container and bind-mount checks, so that
// tests can answer them from a fixture tree.
Result<Config> LoadWithRoot(const std::string& root);

// KELDRA_ENV_FILE trimmed, else ".env".
std::string EnvFilePath();
// KELDRA_DATA_DIR/raft, else /app/data/raft inside a container, else ./data/raft.
std::string DefaultRaftDataDir(const std::string& root = "/");
// Maps a bridge-mode word to "push", "receive" or "both".
std::string NormalizeBridgeMode(std::string_view mode);
// The DSN with any password replaced by "***", fit for the log.
std::string MaskDSN(std::string_view dsn);

// Lifetimes of access and refresh tokens from AUTH_ACCESS_TTL (default 1 h) and
// AUTH_REFRESH_TTL (default 2160 h): duration text only, taken when greater than zero.
std::chrono::nanoseconds AuthAccessTTL();
std::chrono::nanoseconds AuthRefreshTTL();

// The value rules shared by the variables, exposed for the few callers outside Load.
namespace rules {
// True only for "true" or "1" after lower-casing (no trimming).
bool Bool(std::string_view value);
// Duration text greater than zero, else a whole number of seconds greater than zero, else def.
std::chrono::nanoseconds DurationOrSeconds(std::string_view value, std::chrono::nanoseconds def);
}  // namespace rules

}  // namespace keldra::app::config
