#include "app/config/config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "app/config/names.h"
#include "app/modules/modules.h"
#include "cluster/raft/data_dir.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/env/env.h"
#include "lib/sys/hostinfo.h"
#include "platform/hostnet/machine.h"
#include "platform/setup/hints.h"

namespace keldra::app::config {

using namespace std::chrono_literals;

namespace {

// Every read goes through the declaration, so that a variable read here and missing from the
// table is caught by the first test that loads a configuration.
const Setting& Declared(std::string_view name) {
  if (const Setting* s = Find(name)) return *s;
  std::fprintf(stderr, "configuration: %.*s is read but not declared\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// Values settings changes wrote while the server runs. They are kept here rather than put into
// the process environment: setenv while other threads (libcurl, libpq) read the environment can
// crash the process.
struct RunningValues {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

RunningValues& Running() {
  static RunningValues running;
  return running;
}

// The variable as the running server sees it: a value a settings change wrote, else the
// environment's.
std::optional<std::string> Lookup(std::string_view name) {
  {
    RunningValues& r = Running();
    std::lock_guard lock(r.mu);
    if (auto it = r.values.find(name); it != r.values.end()) return it->second;
  }
  return env::Lookup(name);
}

// The variable as set; empty when not set. For users that apply their own fallback.
std::string Text(std::string_view name) {
  Declared(name);
  return Lookup(name).value_or("");
}

// Whether the variable is in the environment at all, even empty.
bool IsSet(std::string_view name) {
  Declared(name);
  return Lookup(name).has_value();
}

// The variable by its declared type, with its declared default.
template <class T>
T Read(std::string_view name) {
  const Setting& setting = Declared(name);
  const std::optional<std::string> raw = Lookup(name);
  return std::get<T>(Parse(setting, raw ? std::optional<std::string_view>(*raw) : std::nullopt));
}

std::string PlaceSQLiteFile(const std::string& dsn, const std::string& root) {
  if (path::IsAbs(dsn)) return dsn;
  std::string data_dir(strings::Trim(Text(var::kDataDir)));
  if (!data_dir.empty()) return path::Join(data_dir, dsn);
  if (path::Exists(path::Join(root, ".dockerenv"))) return path::Join("/app/data", dsn);
  return dsn;
}

// DB_TYPE stays unbound: a type the server does not know stops the start, which no binding can
// report.
Result<DatabaseConfig> LoadDatabase(DatabaseConfig db, const std::string& root) {
  std::string type = Read<std::string>(var::kDBType);
  if (type == "sqlite") {
    db.Type = DatabaseType::kSQLite;
  } else if (type == "postgres") {
    db.Type = DatabaseType::kPostgres;
  } else {
    return Failf("unsupported database type: {} (supported: sqlite, postgres)", type);
  }
  if (db.Type == DatabaseType::kSQLite) db.DSN = PlaceSQLiteFile(db.DSN, root);
  return db;
}

// Fills the members of `record` that settings are bound to: those read before the env file, or
// all the others.
template <class Record>
void FillBound(Record& record, bool before_env_file = false) {
  platform::settings::Fill(record, Settings(), Lookup, before_env_file);
}

template <class Record>
Record Bound() {
  Record record;
  FillBound(record);
  return record;
}

// What this machine's rows say, where the server's own users read it: the collectors' trees fall
// back to their rows' defaults, the wizard's hints take the rest as set.
void ReadMachine(Config& cfg) {
  const auto machine = Bound<platform::hostnet::MachineSettings>();
  auto or_default = [](const std::string& text, std::string_view name) {
    return text.empty() ? std::string(Declared(name).default_value) : text;
  };
  cfg.Roots = {.proc = or_default(machine.host_proc, var::kHostProc),
               .sys = or_default(machine.host_sys, var::kHostSys)};
  cfg.HostRoot = machine.host_root;
  cfg.Setup.host_etc = machine.host_etc;
  cfg.Setup.pinned_ipv4 = machine.ipv4;
}

// The host's trees feed several records under different rules: bound to Config as they were at
// start (the collectors' trees, the wizard's hints), and asked for again here as set.
platform::hostnet::HostTrees ReadHostTrees() {
  return {.proc = Text(var::kHostProc), .sys = Text(var::kHostSys)};
}

// Masks the value of every blank-separated "password=" item of a key/value DSN. The value runs
// to the next blank, or through the closing quote when it is single-quoted.
std::string MaskKeyValue(std::string_view dsn) {
  std::string out;
  out.reserve(dsn.size());
  std::size_t i = 0;
  while (i < dsn.size()) {
    if (strings::IsSpace(dsn[i])) {
      out.push_back(dsn[i++]);
      continue;
    }
    // At the start of an item. libpq allows blanks around '=', so "password = x" is one too.
    std::size_t key_end = i;
    while (key_end < dsn.size() && dsn[key_end] != '=' && !strings::IsSpace(dsn[key_end])) {
      ++key_end;
    }
    std::string_view key = dsn.substr(i, key_end - i);
    std::size_t eq = key_end;
    while (eq < dsn.size() && strings::IsSpace(dsn[eq])) ++eq;
    bool is_password = key == "password" && eq < dsn.size() && dsn[eq] == '=';
    // Copy through the '=' and any blanks after it; remember where the value starts.
    std::size_t value_start = i;
    if (eq < dsn.size() && dsn[eq] == '=') {
      value_start = eq + 1;
      while (value_start < dsn.size() && strings::IsSpace(dsn[value_start])) ++value_start;
    }
    out.append(dsn.substr(i, value_start - i));
    // Find the end of the value (or of a stray word without '=').
    std::size_t end = value_start;
    if (end < dsn.size() && dsn[end] == '\'') {
      ++end;
      while (end < dsn.size() && dsn[end] != '\'') {
        if (dsn[end] == '\\' && end + 1 < dsn.size()) ++end;
        ++end;
      }
      if (end < dsn.size()) ++end;  // the closing quote
    } else {
      while (end < dsn.size() && !strings::IsSpace(dsn[end])) ++end;
    }
    if (is_password) {
      out.append("***");
    } else {
      out.append(dsn.substr(value_start, end - value_start));
    }
    i = end;
  }
  return out;
}

// Masks the user-information password and any "password=" query parameter of a URL DSN.
std::string MaskURL(std::string_view dsn) {
  std::size_t scheme_end = dsn.find("://") + 3;
  std::string out(dsn.substr(0, scheme_end));
  std::string_view rest = dsn.substr(scheme_end);

  // The user information ends at the last '@' before the query; a password may hold '/'.
  std::size_t query = rest.find_first_of("?#");
  std::size_t at = rest.substr(0, query).rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1)).append("***");
    } else {
      out.append(userinfo);
    }
    rest = rest.substr(at);
    query = rest.find_first_of("?#");
  }
  if (query == std::string_view::npos || rest[query] != '?') {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, query + 1));
  std::string_view params = rest.substr(query + 1);
  std::size_t fragment = params.find('#');
  std::string_view tail = fragment == std::string_view::npos ? "" : params.substr(fragment);
  params = params.substr(0, fragment);
  auto items = strings::Split(params, "&");
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out.push_back('&');
    if (items[k].starts_with("password=")) {
      out.append("password=***");
    } else {
      out.append(items[k]);
    }
  }
  out.append(tail);
  return out;
}

}  // namespace

std::string_view DatabaseTypeName(DatabaseType type) {
  return type == DatabaseType::kPostgres ? "postgres" : "sqlite";
}

std::string Config::ControllerDataDir() const {
  const std::string_view dir = strings::Trim(DataDir);
  return std::string(dir.empty() ? "/app/data" : dir);
}

Status Config::RequireAuthSecrets() const {
  for (auto [value, name] :
       {std::pair{&JWTSecret, var::kJWTSecret}, std::pair{&RefreshSecret, var::kRefreshSecret}}) {
    if (value->empty()) return Failf("{} environment variable is required", name);
  }
  return Ok();
}

Result<Config> Load() { return LoadWithRoot("/"); }

Result<Config> LoadWithRoot(const std::string& root) {
  Config cfg;
  // 1. The build version comes from the process's own environment: read before the env file
  // can add to it.
  // So is the env file's own path.
  FillBound(cfg, /*before_env_file=*/true);

  const platform::setup::FileLayout file = EnvFileLayout();
  auto remember = [&cfg](std::string_view name) {
    if (auto value = env::Lookup(name)) cfg.Setup.launch_env.emplace(name, *value);
  };
  for (const platform::setup::FileVariable& variable : file.variables) remember(variable.name);
  remember(file.host_proc);
  cfg.LaunchModuleSettings = ListedTexts(modules::Listed());

  // 2. The env file fills in what the environment does not set. A file that cannot be parsed
  // contributes nothing; say which line so that the operator can mend it.
  if (auto loaded = env::LoadEnvFile(cfg.Setup.env_file); !loaded) {
    std::fprintf(stderr, "Ignoring env file: %s\n", loaded.error().Message().c_str());
  }

  // 3. The host's /proc bind-mounted into a container.
  if (Text(var::kHostProc).empty() && path::Exists(path::Join(root, "host/proc/meminfo"))) {
    env::Set(var::kHostProc, "/host/proc");
    cfg.Setup.launch_env.insert_or_assign(var::kHostProc, "/host/proc");
  }

  // 4. Every setting bound to a member of the configuration, and the subsystems' records.
  FillBound(cfg);
  ReadMachine(cfg);
  cfg.ModuleSettings = ListedTexts(modules::Listed());

  // 5. What is worked out from the settings.
  auto db = LoadDatabase(std::move(cfg.Database), root);
  if (!db) return Fail(Wrap("failed to load database configuration", db.error()));
  cfg.Database = std::move(*db);
  cfg.AllowOriginSet = IsSet(var::kAllowOrigin);
  cfg.MetricsInterval = std::max<std::chrono::nanoseconds>(1s, cfg.MetricsInterval);
  cfg.MetricsPersistInterval = std::max(cfg.MetricsInterval, cfg.MetricsPersistInterval);
  cfg.Controller = ReadControllerSettings();

  // 6. What is asked again while the server runs.
  cfg.HostNetwork = ReadHostTrees;
  cfg.Managed = ReadManagedSettings;
  // 7. Numbers and durations that could not be read run on their defaults: say so, since a typo
  // ("-5", "10 s") would otherwise go unnoticed.
  for (const Setting& setting : Settings()) {
    const std::optional<std::string> raw = Lookup(setting.name);
    if (raw && Unreadable(setting, *raw)) {
      cfg.IgnoredSettings.push_back({.Variable = std::string(setting.name),
                                     .Value = *raw,
                                     .Default = std::string(setting.default_value)});
    }
  }

  return cfg;
}

platform::settings::Texts ListedTexts(std::span<const module::Entry> listed) {
  platform::settings::Texts texts;
  for (const Setting& row : ListedSettings(listed)) {
    if (auto raw = Lookup(row.name)) texts.insert_or_assign(std::string(row.name), *raw);
  }
  return texts;
}

InstallStagedSettings ReadInstallStagedSettings() {
  Config cfg;
  FillBound(cfg, /*before_env_file=*/true);
  return {.data_dir = std::string(strings::Trim(Text(var::kDataDir))),
          .build_version = cfg.BuildVersion,
          .module_settings = ListedTexts(modules::Listed())};
}

std::string EnvFilePath() {
  Config cfg;
  FillBound(cfg, /*before_env_file=*/true);
  return cfg.Setup.env_file;
}

std::string DefaultRaftDataDir(const std::string& root) {
  return cluster::raft::DefaultRaftDataDir(Text(var::kDataDir), root);
}

std::string MaskDSN(std::string_view dsn) {
  if (dsn.empty()) return "";
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) return MaskURL(dsn);
  if (!strings::Contains(dsn, "password")) return std::string(dsn);
  return MaskKeyValue(dsn);
}

deploy::GenComposeSettings ReadGenComposeSettings() { return Bound<deploy::GenComposeSettings>(); }

LocalAPISettings ReadLocalAPISettings() {
  return {.addr = Text(var::kAddr), .join_key = std::string(strings::Trim(Text(var::kJoinKey)))};
}

platform::setup::ManagedSettings ReadManagedSettings() {
  auto settings = Bound<platform::setup::ManagedSettings>();
  settings.traefik_dir = !strings::Trim(Text(var::kTraefikDynamicDir)).empty();
  settings.host_root = Text(var::kHostRoot);
  return settings;
}

std::string StableHostName() {
  // A container's kernel host name is its id, which changes with every recreate of the
  // container; the name given and the host's own do not.
  if (std::string named(strings::Trim(Text(var::kHostname))); !named.empty()) return named;
  if (std::string etc = Text(var::kHostEtc); !etc.empty()) {
    if (std::string machine = sys::ReadMachineName(etc); !machine.empty()) return machine;
  }
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "node";
  return name;
}

deploy::controller::Settings ReadControllerSettings() {
  auto settings = Bound<deploy::controller::Settings>();
  if (std::string dir(strings::Trim(Text(var::kDataDir))); !dir.empty()) settings.data_dir = dir;
  settings.image = std::string(strings::Trim(ReadGenComposeSettings().image));
  settings.stack_host_dir = Read<std::string>(var::kStackHostDir);
  if (std::string host = Read<std::string>(var::kDockerHost); host.starts_with("unix://")) {
    settings.docker_socket = host.substr(7);
  }
  return settings;
}

auth::handlers::ResetPasswordSettings ReadResetPasswordSettings(const std::string& env_file) {
  auto settings = Bound<auth::handlers::ResetPasswordSettings>();
  settings.local_server = [env_file] {
    // The command is quiet about an env file it cannot read.
    (void)env::LoadEnvFile(env_file);
    // Both are bound to Config too; the command asks for them without loading one.
    return auth::handlers::LocalServer{.addr = Read<std::string>(var::kAddr),
                                       .data_dir = Text(var::kDataDir)};
  };
  return settings;
}

appbackup::AppJobSettings ReadAppJobSettings() {
  auto settings = Bound<appbackup::AppJobSettings>();
  settings.data_dir = std::string(strings::Trim(Text(var::kDataDir)));
  return settings;
}

platform::setup::RaftDefaults SetupRaftDefaults() {
  const std::string hostname = Text(var::kHostname);
  std::string node = strings::ToLower(strings::Trim(hostname));
  if (node.empty()) {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) == 0) {
      node = strings::ToLower(strings::Trim(buf.data()));
    }
  }
  return {.cluster_id = platform::setup::defaultClusterID(hostname),
          .node_id = platform::setup::defaultNodeID(node),
          .bind_addr = ":" + platform::setup::defaultRaftPort(Text(var::kRaftPort)),
          .data_dir = cluster::raft::RaftDataDirSetting(DefaultRaftDataDir(), Text(var::kDataDir))};
}

platform::settings::Live LiveSettings() {
  return platform::settings::Live([](std::string_view name) {
    Declared(name);
    return Lookup(name);
  });
}

void SetRunningValue(std::string_view name, std::string_view value) {
  Declared(name);
  RunningValues& r = Running();
  std::lock_guard lock(r.mu);
  r.values.insert_or_assign(std::string(name), std::string(value));
}

void ClearRunningValue(std::string_view name) {
  RunningValues& r = Running();
  std::lock_guard lock(r.mu);
  r.values.erase(std::string(name));
}

std::shared_ptr<platform::setup::ConfigWriter> NewEnvWriter(const Config& cfg) {
  return std::make_shared<platform::setup::ConfigWriter>(
      cfg.Setup.env_file,
      [launch = cfg.Setup.launch_env](std::string_view name) -> std::optional<std::string> {
        auto it = launch.find(name);
        if (it == launch.end()) return std::nullopt;
        return it->second;
      },
      EnvFileLayout());
}

std::string ServiceDataFolder() { return Text(var::kProgramData); }

}  // namespace keldra::app::config
