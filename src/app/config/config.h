#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/settings.h"
#include "appbackup/settings.h"
#include "auth/handlers/reset_password_cli.h"
#include "cluster/raft/options.h"
#include "deploy/compose/settings.h"
#include "deploy/controller/settings.h"
#include "lib/base/result.h"
#include "metrics/kind/hostfiles.h"
#include "platform/hostnet/settings.h"
#include "platform/settings/live.h"
#include "platform/setup/envfile.h"
#include "platform/setup/managed.h"
#include "version/version.h"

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

// The whole configuration of one start. The records of other packages are theirs (each package
// owns its options); Load fills them. The sources at the end are asked again by their users while
// the server runs (per request or per collection), so that those reads keep seeing the
// environment as it is at that moment.
struct Config {
  std::string Addr;
  // KELDRA_PORT: in a compose stack, the machine's port that leads to Addr's port in the
  // container; empty elsewhere.
  std::string PublishedPort;
  // The address whose port browsers and the cluster's other nodes reach this server's HTTP at:
  // the published port in a stack, else the listen address.
  std::string ReachAddr() const { return PublishedPort.empty() ? Addr : ":" + PublishedPort; }
  bool TLS = true;  // KELDRA_TLS: false serves plain HTTP only
  std::string GinMode;
  bool Debug = false;
  DatabaseConfig Database;
  std::string JWTSecret;
  std::string RefreshSecret;
  bool CookieSecure = false;
  std::string AllowOrigin;
  // ALLOW_ORIGIN is in the environment at all (even empty, which means "*").
  bool AllowOriginSet = false;
  std::chrono::nanoseconds MetricsInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds MetricsPersistInterval = std::chrono::seconds(30);
  bool PrometheusEnabled = false;
  bool PrometheusAuth = false;
  std::string PrometheusToken;
  std::vector<std::string> TrustedProxies;
  // KELDRA_DATA_DIR as set; empty when not set. Each user applies its own fallback.
  std::string DataDir;
  // The release number to report: KELDRA_BUILD_VERSION from the process environment, else the
  // built-in one.
  std::string BuildVersion = version::BuiltIn();
  // Test hook: PEM files of a certificate chain and its key that TLS handshakes answer with.
  std::string TestTLSCert;
  std::string TestTLSKey;
  // This machine's /proc and /sys for the collectors, and where the host's root is seen.
  metrics::kind::Roots Roots;
  std::string HostRoot;
  // Where the container and outside-orchestrator markers are looked for (KELDRA_TEST_UPDATE_ROOT;
  // "/" in service).
  std::string MarkerRoot = "/";
  // Where this server hands its requests to the deployment controller: KELDRA_DATA_DIR, else
  // /app/data.
  std::string ControllerDataDir() const;
  // What the setup wizard and the settings endpoints are told.
  struct SetupSettings {
    // The path of the .env file (KELDRA_ENV_FILE, else ".env").
    std::string env_file;
    // The .env variables as the process was started with them, before the file was loaded: what
    // the writer falls back to for variables the file does not name. Taken before the file is
    // loaded so that a value the file held at start never outlives its removal from the file.
    std::map<std::string, std::string, std::less<>> launch_env;
    std::string raft_port;    // KELDRA_RAFT_PORT
    std::string host_etc;     // HOST_ETC
    std::string pinned_ipv4;  // KELDRA_IPV4
  } Setup;
  // The stack the deployment controller manages.
  deploy::controller::Settings Controller;

  // The variables of the module list's rows as set at start; each of those subsystems reads its
  // settings record from them.
  platform::settings::Texts ModuleSettings;
  // The same variables as the process environment held them before the env file filled it in:
  // what a step run as root that never reads the file (`keldra install-staged`) is told.
  platform::settings::Texts LaunchModuleSettings;

  // The server's own sources: the root's set-up wizard and the network view read the host's
  // trees, the root's deployment hooks and the self-update who runs the stack.
  platform::hostnet::HostTreesSource HostNetwork;
  platform::setup::ManagedSettingsSource Managed;

  // Both token secrets must be set once an installation has users.
  Status RequireAuthSecrets() const;

  // A variable whose text could not be read, so that its default is used instead.
  struct Ignored {
    std::string Variable;
    std::string Value;
    std::string Default;
  };
  // Filled by Load; the start-up logs each as a warning once the logger exists.
  std::vector<Ignored> IgnoredSettings;
};

// Reads the build version from the process environment, loads the env file (without overriding
// the environment), applies the host-proc default and reads every other variable. The only
// failure is an unsupported DB_TYPE.
Result<Config> Load();
// The same with the file system root used for the container and bind-mount checks, so that
// tests can answer them from a fixture tree.
Result<Config> LoadWithRoot(const std::string& root);

// The variables of the listed subsystems' rows that are set, as set: what each of them reads its
// settings record from (Config::ModuleSettings).
platform::settings::Texts ListedTexts(std::span<const module::Entry> listed);

// KELDRA_ENV_FILE trimmed, else ".env".
std::string EnvFilePath();
// KELDRA_DATA_DIR/raft, else /app/data/raft inside a container, else ./data/raft.
std::string DefaultRaftDataDir(const std::string& root = "/");
// The DSN with any password replaced by "***", fit for the log.
std::string MaskDSN(std::string_view dsn);

// What `keldra wait` and `keldra join` are told, from the environment alone: ADDR as set, and
// the join token when it is not given on the command line.
struct LocalAPISettings {
  std::string addr;
  std::string join_key;
};
LocalAPISettings ReadLocalAPISettings();

// What `keldra install-staged` is told, from the process environment alone: it runs as root,
// and the .env file is the service user's to write. KELDRA_DATA_DIR trimmed, the version this
// executable reports (KELDRA_BUILD_VERSION, else the build's), and the variables of the
// modules' settings as set (the update service's among them).
struct InstallStagedSettings {
  std::string data_dir;
  std::string build_version;
  platform::settings::Texts module_settings;
};
InstallStagedSettings ReadInstallStagedSettings();

// What `keldra gen-compose` is told.
deploy::GenComposeSettings ReadGenComposeSettings();

// This machine's name for names that must outlive a container: KELDRA_HOSTNAME when set, else
// the host's own name (its /etc/hostname under HOST_ETC), else the kernel's host name.
std::string StableHostName();

// The .env writer over the configured file, falling back to the variables the process was
// started with for what the file does not name.
std::shared_ptr<platform::setup::ConfigWriter> NewEnvWriter(const Config& cfg);

// Who runs the stack, from the environment as it is now.
platform::setup::ManagedSettings ReadManagedSettings();

// What `keldra controller` is told: the stack and data directories, the compose project and
// its two services, and KELDRA_IMAGE; each trimmed, an empty value taking the default.
deploy::controller::Settings ReadControllerSettings();

// What `keldra reset-password` is told: KELDRA_NEW_PASSWORD now, before any env file is read,
// and a reader that loads the env file at `env_file` and then gives ADDR and KELDRA_DATA_DIR.
auth::handlers::ResetPasswordSettings ReadResetPasswordSettings(const std::string& env_file);

// What `keldra appjob` is told: KELDRA_DATA_DIR, KELDRA_RESTIC_BINARY and
// KELDRA_RESTIC_RELEASE_URL, from the environment
// alone (the job container is started without an env file).
appbackup::AppJobSettings ReadAppJobSettings();

// The cluster identity a setup completion proposes when the cluster layer is switched on, from
// the environment as it is now.
platform::setup::RaftDefaults SetupRaftDefaults();
// Every declared variable as the running server sees it: a value a settings change wrote, else
// the environment's. Subsystems bind the records they read again while the server runs over it.
platform::settings::Live LiveSettings();
// Makes a value that a settings change wrote the one every later read of the setting sees, in
// this process (the process environment itself is left alone: changing it while other threads
// read it is unsafe).
void SetRunningValue(std::string_view name, std::string_view value);
// Forgets a running value: reads see the environment and the settings file again.
void ClearRunningValue(std::string_view name);

// ProgramData: the Windows folder the service keeps its files under; empty when not set.
std::string ServiceDataFolder();

}  // namespace keldra::app::config
