#include "platform/setup/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/env/env.h"

namespace keldra::platform::setup {

namespace {

// One row per text member: its JSON key, its variable (empty: never in the file by itself) and
// the default a read puts into an empty one. The JSON form, the reader and the value check all
// follow from it.
struct TextField {
  const char* key;
  const char* variable;
  const char* read_default;
  std::string ConfigValues::*member;
};

constexpr std::array kTextFields = std::to_array<TextField>({
    {"jwt_secret", "JWT_SECRET", "", &ConfigValues::JWTSecret},
    {"refresh_secret", "REFRESH_SECRET", "", &ConfigValues::RefreshSecret},
    {"addr", "ADDR", ":8080", &ConfigValues::Addr},
    {"gin_mode", "GIN_MODE", "release", &ConfigValues::GinMode},
    {"debug", "DEBUG", "false", &ConfigValues::Debug},
    {"db_type", "DB_TYPE", "sqlite", &ConfigValues::DBType},
    {"db_dsn", "DB_DSN", "stats.db", &ConfigValues::DBDSN},
    {"db_host", "", "", &ConfigValues::DBHost},
    {"db_port", "", "", &ConfigValues::DBPort},
    {"db_name", "", "", &ConfigValues::DBName},
    {"db_user", "", "", &ConfigValues::DBUser},
    {"db_password", "", "", &ConfigValues::DBPassword},
    {"db_sslmode", "", "", &ConfigValues::DBSSLMode},
    {"prometheus_enabled", "PROMETHEUS_ENABLED", "false", &ConfigValues::PrometheusEnabled},
    {"prometheus_auth", "PROMETHEUS_AUTH", "false", &ConfigValues::PrometheusAuth},
    {"prometheus_token", "PROMETHEUS_TOKEN", "", &ConfigValues::PrometheusToken},
    {"auto_update", "AUTO_UPDATE", "false", &ConfigValues::AutoUpdate},
    {"release_channel", "KELDRA_RELEASE_CHANNEL", "stable", &ConfigValues::ReleaseChannel},
    {"deploy_webhook_url", "KELDRA_DEPLOY_WEBHOOK_URL", "", &ConfigValues::DeployWebhookURL},
    {"keldra_hostname", "KELDRA_HOSTNAME", "", &ConfigValues::KeldraHostname},
    {"keldra_ipv4", "KELDRA_IPV4", "", &ConfigValues::KeldraIPv4},
    {"raft_enabled", "RAFT_ENABLED", "", &ConfigValues::RaftEnabled},
    {"raft_cluster_id", "RAFT_CLUSTER_ID", "", &ConfigValues::RaftClusterID},
    {"raft_node_id", "RAFT_NODE_ID", "", &ConfigValues::RaftNodeID},
    {"raft_bind_addr", "RAFT_BIND_ADDR", "", &ConfigValues::RaftBindAddr},
    {"raft_advertise_addr", "RAFT_ADVERTISE_ADDR", "", &ConfigValues::RaftAdvertiseAddr},
    {"raft_data_dir", "RAFT_DATA_DIR", "", &ConfigValues::RaftDataDir},
    {"raft_bootstrap", "RAFT_BOOTSTRAP", "", &ConfigValues::RaftBootstrap},
    {"raft_advertise_public_url", "RAFT_ADVERTISE_PUBLIC_URL", "",
     &ConfigValues::RaftAdvertisePublicURL},
    {"raft_bridge_enabled", "RAFT_BRIDGE_ENABLED", "", &ConfigValues::RaftBridgeEnabled},
    {"raft_bridge_mode", "RAFT_BRIDGE_MODE", "", &ConfigValues::RaftBridgeMode},
    {"raft_bridge_shared_secret", "RAFT_BRIDGE_SHARED_SECRET", "",
     &ConfigValues::RaftBridgeSharedSecret},
    {"raft_bridge_remote_seeds", "RAFT_BRIDGE_REMOTE_SEEDS", "",
     &ConfigValues::RaftBridgeRemoteSeeds},
});

// Docker's reserved name of the host gateway.
constexpr const char* kHostGatewayName = "host.docker.internal";

std::string Trimmed(std::string_view s) { return std::string(strings::Trim(s)); }
std::string Lower(std::string_view s) { return strings::ToLower(strings::Trim(s)); }
bool IsPostgres(const ConfigValues& v) { return Lower(v.DBType) == "postgres"; }
bool IsOn(std::string_view s) { return Lower(s) == "true"; }
void Default(std::string& member, std::string_view value) {
  if (member.empty()) member = value;
}

// libpq's key=value syntax: a value with a blank, a quote, a backslash or an equals sign, or an
// empty one, goes between single quotes with quotes and backslashes escaped.
std::string QuoteConnValue(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (strings::IsSpace(c) || c == '\'' || c == '\\' || c == '=') plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Status CheckValues(const ConfigValues& values) {
  for (const TextField& f : kTextFields) {
    const std::string& v = values.*f.member;
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      const char* name = *f.variable ? f.variable : f.key;
      return Fail(WrapAs(kErrInvalidValue,
                         std::string(name) + " must not contain line breaks or NUL characters",
                         Error(kErrInvalidValue)));
    }
  }
  return Ok();
}

std::string buildEnvFileContent(const ConfigValues& v) {
  std::vector<std::string> lines;
  auto line = [&lines](std::string_view key, std::string_view value) {
    lines.push_back(std::string(key) + "=" + escapeValue(value));
  };
  auto section = [&lines](std::string_view comment) {
    lines.emplace_back("");
    lines.emplace_back(comment);
  };
  lines.emplace_back("# Server Configuration");
  line("ADDR", v.Addr);
  line("GIN_MODE", v.GinMode);
  line("DEBUG", v.Debug);
  section("# Database Configuration");
  line("DB_TYPE", v.DBType);
  line("DB_DSN", v.DBDSN);
  section("# Authentication Configuration");
  line("JWT_SECRET", v.JWTSecret);
  line("REFRESH_SECRET", v.RefreshSecret);
  section("# Prometheus Configuration");
  line("PROMETHEUS_ENABLED", v.PrometheusEnabled);
  line("PROMETHEUS_AUTH", v.PrometheusAuth);
  if (!v.PrometheusToken.empty()) line("PROMETHEUS_TOKEN", v.PrometheusToken);
  if (IsOn(v.AutoUpdate)) {
    section("# Auto-update: check GitHub Releases and apply (docker → controller pull+recreate)");
    lines.emplace_back("AUTO_UPDATE=true");
  }
  if (std::string channel = Lower(v.ReleaseChannel); !channel.empty() && channel != "stable") {
    section("# Release channel followed by the updater: stable | beta");
    line("KELDRA_RELEASE_CHANNEL", channel);
  }
  if (std::string url = Trimmed(v.DeployWebhookURL); !url.empty()) {
    section(
        "# Orchestrator deploy webhook (dokploy: Deployments tab) — update-now/auto-update trigger "
        "it");
    line("KELDRA_DEPLOY_WEBHOOK_URL", url);
  }
  if (v.DockerHostMetricsCompat) {
    section(
        "# Docker: mount host root read-only at /host and Docker socket for metrics (see "
        "deployment docs)");
    lines.emplace_back("HOST_PROC=/host/proc");
    lines.emplace_back("HOST_SYS=/host/sys");
    lines.emplace_back("HOST_ETC=/host/etc");
    lines.emplace_back("HOST_ROOT=/host");
    lines.emplace_back(std::string("NODE_HOST_ALIAS=") + kHostGatewayName);
  }
  const std::string hostname = Trimmed(v.KeldraHostname);
  const std::string ipv4 = Trimmed(v.KeldraIPv4);
  if (!hostname.empty() || !ipv4.empty()) {
    section(
        "# Optional: machine list card (set hostname to show a label; IPv4 overrides "
        "auto-detect)");
    if (!hostname.empty()) line("KELDRA_HOSTNAME", hostname);
    if (!ipv4.empty()) line("KELDRA_IPV4", ipv4);
  }
  if (IsOn(v.RaftEnabled)) {
    section("# Raft cluster sync (configured from setup wizard)");
    lines.emplace_back("RAFT_ENABLED=true");
    auto value = [&line](std::string_view key, std::string_view member) {
      if (std::string t = Trimmed(member); !t.empty()) line(key, t);
    };
    auto flag = [&lines](std::string_view key, std::string_view member) {
      if (IsOn(member)) lines.push_back(std::string(key) + "=true");
    };
    value("RAFT_CLUSTER_ID", v.RaftClusterID);
    value("RAFT_NODE_ID", v.RaftNodeID);
    value("RAFT_BIND_ADDR", v.RaftBindAddr);
    value("RAFT_ADVERTISE_ADDR", v.RaftAdvertiseAddr);
    value("RAFT_DATA_DIR", v.RaftDataDir);
    flag("RAFT_BOOTSTRAP", v.RaftBootstrap);
    value("RAFT_ADVERTISE_PUBLIC_URL", v.RaftAdvertisePublicURL);
    flag("RAFT_BRIDGE_ENABLED", v.RaftBridgeEnabled);
    value("RAFT_BRIDGE_MODE", v.RaftBridgeMode);
    value("RAFT_BRIDGE_SHARED_SECRET", v.RaftBridgeSharedSecret);
    value("RAFT_BRIDGE_REMOTE_SEEDS", v.RaftBridgeRemoteSeeds);
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

Status SetVariable(ConfigValues& values, std::string_view variable, std::string value) {
  for (const TextField& f : kTextFields) {
    if (*f.variable != '\0' && variable == f.variable) {
      values.*f.member = std::move(value);
      return Ok();
    }
  }
  return Failf("{} is not a setting of the .env file", variable);
}

std::vector<std::string_view> EnvFileVariables() {
  std::vector<std::string_view> names;
  for (const TextField& f : kTextFields) {
    if (*f.variable) names.emplace_back(f.variable);
  }
  names.emplace_back("HOST_PROC");
  return names;
}

nlohmann::ordered_json ToJson(const ConfigValues& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const TextField& f : kTextFields) {
    out[f.key] = values.*f.member;
    if (std::string_view(f.key) == "db_sslmode") out["db_managed"] = values.DBManaged;
    if (std::string_view(f.key) == "deploy_webhook_url") {
      out["docker_host_metrics_compat"] = values.DockerHostMetricsCompat;
    }
  }
  return out;
}

Result<ConfigValues> ConfigValuesFromJson(const nlohmann::json& object) {
  if (!object.is_object()) return Failf("config must be an object");
  ConfigValues values;
  for (const TextField& f : kTextFields) {
    auto it = object.find(f.key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) return Failf("{} must be a string", f.key);
    values.*f.member = it->get<std::string>();
  }
  for (auto [key, member] :
       {std::pair{"db_managed", &ConfigValues::DBManaged},
        std::pair{"docker_host_metrics_compat", &ConfigValues::DockerHostMetricsCompat}}) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_boolean()) return Failf("{} must be a boolean", key);
    values.*member = it->get<bool>();
  }
  return values;
}

void ApplySetupDefaults(ConfigValues& v) {
  Default(v.Addr, ":8080");
  Default(v.GinMode, "release");
  Default(v.Debug, "false");
  Default(v.DBType, "sqlite");
  if (IsPostgres(v)) {
    Default(v.DBPort, "5432");
    Default(v.DBSSLMode, "disable");
    Default(v.DBName, "keldra");
  } else {
    Default(v.DBDSN, "stats.db");
  }
  Default(v.PrometheusEnabled, "false");
  Default(v.PrometheusAuth, "false");
}

void ApplyRaftDefaults(ConfigValues& v, const RaftDefaults& d) {
  if (!IsOn(v.RaftEnabled)) return;
  auto fill = [](std::string& member, const std::string& value) {
    if (strings::Trim(member).empty()) member = value;
  };
  fill(v.RaftClusterID, d.cluster_id);
  fill(v.RaftNodeID, d.node_id);
  fill(v.RaftBindAddr, d.bind_addr);
  fill(v.RaftDataDir, d.data_dir);
}

std::string AssembleDSN(const ConfigValues& v) {
  const std::string host = Trimmed(v.DBHost);
  if (!IsPostgres(v) || host.empty()) return v.DBDSN;
  auto or_default = [](std::string_view value, std::string_view def) {
    std::string t = Trimmed(value);
    return t.empty() ? std::string(def) : t;
  };
  return "host=" + QuoteConnValue(host) + " user=" + QuoteConnValue(Trimmed(v.DBUser)) +
         " password=" + QuoteConnValue(v.DBPassword) +
         " dbname=" + QuoteConnValue(or_default(v.DBName, "keldra")) +
         " port=" + QuoteConnValue(or_default(v.DBPort, "5432")) +
         " sslmode=" + QuoteConnValue(or_default(v.DBSSLMode, "disable"));
}

std::string DatabaseMode(const ConfigValues& v) {
  if (!IsPostgres(v)) return "sqlite";
  return v.DBManaged ? "postgres-managed" : "postgres-external";
}

Result<std::string> randomHex(std::size_t n) {
  auto bytes = crypto::RandomBytes(crypto::SystemRandom, n);
  if (!bytes) return Fail(bytes.error());
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

Status finalizeManagedPostgres(ConfigValues& v) {
  if (!IsPostgres(v) || !v.DBManaged) return Ok();
  std::string password = v.DBPassword;
  if (strings::Trim(password).empty()) {
    auto made = randomHex(24);
    if (!made) return Fail(made.error());
    password = std::move(*made);
  }
  v.DBHost = "db";
  Default(v.DBPort, "5432");
  Default(v.DBSSLMode, "disable");
  Default(v.DBName, "keldra");
  Default(v.DBUser, "keldra");
  v.DBPassword = std::move(password);
  return Ok();
}

std::string escapeValue(std::string_view value) {
  if (value.find_first_of(" \t\n\"'$`\\#=") == std::string_view::npos) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<std::string> FormatEnvFile(const ConfigValues& values) {
  ConfigValues v = values;
  ApplySetupDefaults(v);
  if (v.DockerHostMetricsCompat && v.DBType == "sqlite" &&
      (v.DBDSN.empty() || v.DBDSN == "stats.db")) {
    v.DBDSN = "/app/data/stats.db";
  }
  if (v.JWTSecret.empty()) return Failf("JWT_SECRET is required");
  if (v.RefreshSecret.empty()) return Failf("REFRESH_SECRET is required");
  if (auto st = CheckValues(v); !st) return Fail(st.error());
  v.DBDSN = AssembleDSN(v);
  return buildEnvFileContent(v);
}

ConfigWriter::ConfigWriter(std::string path, EnvLookup lookup)
    : path_(std::move(path)), lookup_(std::move(lookup)) {}

Result<ConfigValues> ConfigWriter::ReadCurrentConfig() const {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

Result<ConfigValues> ConfigWriter::ReadLocked() const {
  env::Entries entries;
  std::ifstream in(path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return Failf("cannot read {}: {}", path_, std::strerror(errno));
    auto parsed = env::ParseEnvFile(text.str(), path_);
    if (!parsed) return Fail(Wrap("cannot read the configuration file", parsed.error()));
    entries = std::move(*parsed);
  } else if (std::error_code ec; std::filesystem::exists(path_, ec)) {
    return Failf("cannot read {}: {}", path_, std::strerror(errno));
  }
  // The last line of a key wins, as when the file is loaded at start.
  auto value_of = [&](std::string_view variable) -> std::string {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->first == variable) return it->second;
    }
    if (lookup_) return lookup_(variable).value_or("");
    return "";
  };
  ConfigValues values;
  for (const TextField& f : kTextFields) {
    if (!*f.variable) continue;
    std::string v = value_of(f.variable);
    values.*f.member = v.empty() ? std::string(f.read_default) : std::move(v);
  }
  values.DockerHostMetricsCompat = Trimmed(value_of("HOST_PROC")) == "/host/proc";
  return values;
}

Status ConfigWriter::WriteConfigFile(const ConfigValues& values) {
  std::lock_guard lock(mu_);
  return WriteLocked(values);
}

Status ConfigWriter::WriteLocked(const ConfigValues& values) {
  auto text = FormatEnvFile(values);
  if (!text) return Fail(text.error());
  auto fail = [](std::string why) {
    return Fail(Wrap("failed to write .env file", Error(std::move(why))));
  };
  const std::filesystem::path path(path_);
  if (std::filesystem::path dir = path.parent_path(); !dir.empty() && dir != ".") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  // A .tmp file left by an earlier process may carry a wider mode; the secrets must not.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = *text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(tmp + ": " + std::strerror(saved));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(path_ + ": " + std::strerror(err));
  }
  return Ok();
}

Result<ConfigValues> ConfigWriter::Update(const std::function<Status(ConfigValues&)>& change) {
  std::lock_guard lock(mu_);
  auto values = ReadLocked();
  if (!values) return Fail(values.error());
  if (auto st = change(*values); !st) return Fail(st.error());
  if (auto st = WriteLocked(*values); !st) return Fail(st.error());
  return values;
}

}  // namespace keldra::platform::setup
