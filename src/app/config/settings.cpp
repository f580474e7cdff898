/*
 * Joins the tables of declared environment variables into one list and answers questions about it.
 * Constant arrays hold the program's own rows, and SettingTables() gathers them with the rows of
 * the subsystems, one view for one owner. AllSettings() flattens those views on its first call and
 * keeps the result, which Settings(), Find() and EnvFileLayout() then read. Control therefore runs
 * one way, from the tables to the flat list, and SettingTables() must not call back into
 * AllSettings(). What Settings() and Find() hand out points into that kept list, so it stays valid
 * while the program runs.
 */
#include "app/config/settings.h"

#include <array>

#include "app/config/config.h"
#include "app/config/names.h"
#include "app/modules/modules.h"
#include "cluster/bridge/settings.h"
#include "cluster/bridge/uplink.h"
#include "cluster/raft/settings.h"
#include "platform/hostnet/machine.h"

namespace keldra::app::config {

namespace {

using namespace std::chrono_literals;
using enum Type;
using enum HelpSection;
using platform::settings::AsSet;
using platform::settings::Into;
using platform::settings::kUnbound;
using platform::setup::ConfigValues;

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
    {var::kAllowOrigin, kText, "*", Into<&Config::AllowOrigin>(),
     "allowed CORS origin; when not set at all, only the cluster's own nodes may call across "
     "origins"},
    {"TRUSTED_PROXIES", kCommaList, "", Into<&Config::TrustedProxies>(),
     "proxy addresses whose forwarding headers are trusted"},
    {"METRICS_INTERVAL", kInterval, "10s", Into<&Config::MetricsInterval>(),
     "collection period; at least 1 s"},
    {"METRICS_PERSIST_INTERVAL", kInterval, "30s", Into<&Config::MetricsPersistInterval>(),
     "how often samples are stored; never below the collection period"},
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
});

// This machine's rows (platform::hostnet::MachineSettingRows) come between those above and these,
// where the help screen lists them.
constexpr std::array kStackSettings = std::to_array<Setting>({
    {var::kPublishedPort, kTrimmed, "", Into<&Config::PublishedPort>(),
     "the machine's port a container stack publishes the HTTP port on (the stack file sets it); "
     "the port the log, the setup wizard and the cluster give out"},
    // The consensus port the setup wizard proposes.
    {var::kRaftPort, kTrimmed, "7000", Into<&Config::Setup, &Config::SetupSettings::raft_port>(),
     "consensus port the setup wizard proposes (and the stack publishes)"},
});

// The rows of the commands and of the process.
constexpr std::array kCommandSettings = std::to_array<Setting>({
    // Commands.
    {var::kJoinKey, kTrimmed, "", kUnbound,
     "the join token of `keldra join` when --key is not given"},
    {"KELDRA_MANAGED_EXTERNALLY", kYesFlag, "false",
     Into<&platform::setup::ManagedSettings::declared>(),
     "an outside orchestrator runs the stack, so the server never rewrites it"},
    // Process.
    {var::kProgramData, kText, "", kUnbound,
     "the Windows folder of application data, under which the service keeps its files"},
    {var::kTestTLSCert, kText, "", Into<&Config::TestTLSCert>(),
     "test hook: PEM certificate chain that TLS handshakes answer with (with the key below)"},
    {"KELDRA_TEST_TLS_KEY", kText, "", Into<&Config::TestTLSKey>(),
     "test hook: the private key of KELDRA_TEST_TLS_CERT"},
    {"KELDRA_TEST_UPDATE_ROOT", kTrimmed, "/", Into<&Config::MarkerRoot>(),
     "test hook: the root under which the self-update, application backup and the mesh look "
     "for container and orchestrator markers"},
});

// HelpSections() hands out this array as it stands, so the order here is the order a reader of it
// sees, and a new section has to be entered both here and in HelpTitle(). kNone is left out
// because it has no heading.
constexpr std::array kHelpSections = {kServer, kDatabase, kAuthentication, kHost, kRaft, kBridge};

// The server's own rows, this machine's among them.
const std::vector<Setting>& ServerSettings() {
  // Joined on the first call and kept, because SettingTables() puts a view of this vector in its
  // result. If the rows were returned by value, that view would point at a vector already
  // destroyed.
  static const std::vector<Setting> rows = platform::settings::Join(
      {kSettings, platform::hostnet::MachineSettingRows(), kStackSettings});
  return rows;
}

// The server's own rows, then each subsystem's, then those of the module list's subsystems.
const std::vector<Setting>& AllSettings() {
  // The lambda runs once, on the first call, and C++ makes other threads wait until it is done.
  // The module list is read at that moment, so a later change to it would not show here. Calling
  // AllSettings() from anything SettingTables() runs would re-enter this initialisation, which is
  // undefined behaviour.
  static const std::vector<Setting> all = [] {
    std::vector<Setting> rows;
    for (std::span<const Setting> owned : SettingTables()) {
      // Copies the rows, so a pointer from Find() refers to this list and does not equal the
      // address of the same row in its owner's table.
      rows.insert(rows.end(), owned.begin(), owned.end());
    }
    return rows;
  }();
  return all;
}

}  // namespace

// The view refers to the kept list, so a caller may hold on to it without owning anything.
std::span<const Setting> Settings() { return AllSettings(); }

// The outer vector is built anew on each call, while its elements are views that own no rows.
// Whatever is listed here must therefore outlive the call, as ServerSettings() and
// kCommandSettings do through static storage.
std::vector<std::span<const Setting>> SettingTables() {
  std::vector<std::span<const Setting>> tables = {
      ServerSettings(),
      kCommandSettings,
      auth::handlers::SettingRows(),
      deploy::SettingRows(),
      deploy::controller::SettingRows(),
  };
  // Listed subsystems follow the five fixed tables. An entry without a settings function adds no
  // table at all, not an empty one: with three listed entries, one of them without settings, the
  // result has 5 + 2 = 7 tables.
  for (const module::Entry& entry : modules::Listed()) {
    if (entry.settings != nullptr) tables.push_back(entry.settings());
  }
  return tables;
}

// Works on the list it is given instead of modules::Listed(), and returns copies the caller owns.
// An empty list, or one whose entries declare no settings, gives an empty vector.
std::vector<Setting> ListedSettings(std::span<const module::Entry> listed) {
  std::vector<Setting> rows;
  for (const module::Entry& entry : listed) {
    if (entry.settings == nullptr) continue;
    std::span<const Setting> owned = entry.settings();
    rows.insert(rows.end(), owned.begin(), owned.end());
  }
  return rows;
}

// Compares the exact name, case included, row by row from the front. If two owners declared the
// same name, the earlier one in the order of Settings() would win, so a server row hides a
// subsystem's. Callers must check for null before using the result.
const Setting* Find(std::string_view name) {
  for (const Setting& s : AllSettings()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The four host paths get their variable names straight from the constants, while the other
// variables come from the rows, in the order of Settings().
platform::setup::FileLayout EnvFileLayout() {
  platform::setup::FileLayout layout{.host_proc = var::kHostProc,
                                     .host_sys = var::kHostSys,
                                     .host_etc = var::kHostEtc,
                                     .host_root = var::kHostRoot};
  for (const Setting& s : AllSettings()) {
    // A row without a member of the file's record has no place in the file. COOKIE_SECURE, for
    // one, is bound to Config alone and is passed over, while the database type has no Config
    // member but names one of the file's record and goes in.
    if (s.bind.file == nullptr) continue;
    // A row with default \":8080\" passes on \":8080\" as its read default, unless
    // file_unset_empty is set: then the layout gets an empty text and the row's own default is
    // withheld.
    layout.variables.push_back(
        {.member = s.bind.file,
         .name = s.name,
         .read_default = s.bind.file_unset_empty ? std::string_view() : s.default_value});
  }
  return layout;
}

std::span<const HelpSection> HelpSections() { return kHelpSections; }

std::string_view HelpTitle(HelpSection section) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a section is added.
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
    // Leaves the switch for the empty heading below, which also serves a value outside the
    // enumerators.
    case kNone:
      break;
  }
  return "";
}

// Forwards to the bridge, so the accepted words and the answer to an unknown one are decided in a
// single place.
std::string NormalizeBridgeMode(std::string_view mode) {
  return cluster::bridge::NormalizeMode(mode);
}

}  // namespace keldra::app::config
