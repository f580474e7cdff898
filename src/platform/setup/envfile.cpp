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

// One row per text member: its JSON key. The JSON form, the reader and the value check follow
// from it; which members the file holds, and under what names, the layout says.
struct TextField {
  const char* key;
  std::string ConfigValues::*member;
};

constexpr std::array kTextFields = std::to_array<TextField>({
    {"jwt_secret", &ConfigValues::JWTSecret},
    {"refresh_secret", &ConfigValues::RefreshSecret},
    {"addr", &ConfigValues::Addr},
    {"gin_mode", &ConfigValues::GinMode},
    {"debug", &ConfigValues::Debug},
    {"db_type", &ConfigValues::DBType},
    {"db_dsn", &ConfigValues::DBDSN},
    {"db_host", &ConfigValues::DBHost},
    {"db_port", &ConfigValues::DBPort},
    {"db_name", &ConfigValues::DBName},
    {"db_user", &ConfigValues::DBUser},
    {"db_password", &ConfigValues::DBPassword},
    {"db_sslmode", &ConfigValues::DBSSLMode},
    {"prometheus_enabled", &ConfigValues::PrometheusEnabled},
    {"prometheus_auth", &ConfigValues::PrometheusAuth},
    {"prometheus_token", &ConfigValues::PrometheusToken},
    {"auto_update", &ConfigValues::AutoUpdate},
    {"release_channel", &ConfigValues::ReleaseChannel},
    {"deploy_webhook_url", &ConfigValues::DeployWebhookURL},
    {"keldra_hostname", &ConfigValues::KeldraHostname},
    {"keldra_ipv4", &ConfigValues::KeldraIPv4},
    {"raft_enabled", &ConfigValues::RaftEnabled},
    {"raft_cluster_id", &ConfigValues::RaftClusterID},
    {"raft_node_id", &ConfigValues::RaftNodeID},
    {"raft_bind_addr", &ConfigValues::RaftBindAddr},
    {"raft_advertise_addr", &ConfigValues::RaftAdvertiseAddr},
    {"raft_data_dir", &ConfigValues::RaftDataDir},
    {"raft_bootstrap", &ConfigValues::RaftBootstrap},
    {"raft_advertise_public_url", &ConfigValues::RaftAdvertisePublicURL},
    {"raft_bridge_enabled", &ConfigValues::RaftBridgeEnabled},
    {"raft_bridge_mode", &ConfigValues::RaftBridgeMode},
    {"raft_bridge_shared_secret", &ConfigValues::RaftBridgeSharedSecret},
    {"raft_bridge_remote_seeds", &ConfigValues::RaftBridgeRemoteSeeds},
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

Status CheckValues(const FileLayout& layout, const ConfigValues& values) {
  for (const TextField& f : kTextFields) {
    const std::string& v = values.*f.member;
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      std::string_view name = layout.NameOf(f.member);
      if (name.empty()) name = f.key;
      return Fail(WrapAs(kErrInvalidValue,
                         std::string(name) + " must not contain line breaks or NUL characters",
                         Error(kErrInvalidValue)));
    }
  }
  return Ok();
}

std::string buildEnvFileContent(const FileLayout& layout, const ConfigValues& v) {
  std::vector<std::string> lines;
  auto name = [&layout](std::string ConfigValues::*member) { return layout.NameOf(member); };
  auto line = [&lines](std::string_view key, std::string_view value) {
    lines.push_back(std::string(key) + "=" + escapeValue(value));
  };
  auto assignment = [](std::string_view key, std::string_view value) {
    return std::string(key) + "=" + std::string(value);
  };
  auto section = [&lines](std::string_view comment) {
    lines.emplace_back("");
    lines.emplace_back(comment);
  };
  lines.emplace_back("# Server Configuration");
  line(name(&ConfigValues::Addr), v.Addr);
  line(name(&ConfigValues::GinMode), v.GinMode);
  line(name(&ConfigValues::Debug), v.Debug);
  section("# Database Configuration");
  line(name(&ConfigValues::DBType), v.DBType);
  line(name(&ConfigValues::DBDSN), v.DBDSN);
  section("# Authentication Configuration");
  line(name(&ConfigValues::JWTSecret), v.JWTSecret);
  line(name(&ConfigValues::RefreshSecret), v.RefreshSecret);
  section("# Prometheus Configuration");
  line(name(&ConfigValues::PrometheusEnabled), v.PrometheusEnabled);
  line(name(&ConfigValues::PrometheusAuth), v.PrometheusAuth);
  if (!v.PrometheusToken.empty()) line(name(&ConfigValues::PrometheusToken), v.PrometheusToken);
  if (IsOn(v.AutoUpdate)) {
    section("# Auto-update: check GitHub Releases and apply (docker → controller pull+recreate)");
    lines.push_back(assignment(name(&ConfigValues::AutoUpdate), "true"));
  }
  if (std::string channel = Lower(v.ReleaseChannel);
      !channel.empty() && channel != layout.DefaultOf(&ConfigValues::ReleaseChannel)) {
    section("# Release channel followed by the updater: stable | beta");
    line(name(&ConfigValues::ReleaseChannel), channel);
  }
  if (std::string url = Trimmed(v.DeployWebhookURL); !url.empty()) {
    section(
        "# Orchestrator deploy webhook (dokploy: Deployments tab) — update-now/auto-update trigger "
        "it");
    line(name(&ConfigValues::DeployWebhookURL), url);
  }
  if (v.DockerHostMetricsCompat) {
    section(
        "# Docker: mount host root read-only at /host and Docker socket for metrics (see "
        "deployment docs)");
    lines.push_back(assignment(layout.host_proc, "/host/proc"));
    lines.push_back(assignment(layout.host_sys, "/host/sys"));
    lines.push_back(assignment(layout.host_etc, "/host/etc"));
    lines.push_back(assignment(layout.host_root, "/host"));
    lines.emplace_back(std::string("NODE_HOST_ALIAS=") + kHostGatewayName);
  }
  const std::string hostname = Trimmed(v.KeldraHostname);
  const std::string ipv4 = Trimmed(v.KeldraIPv4);
  if (!hostname.empty() || !ipv4.empty()) {
    section(
        "# Optional: machine list card (set hostname to show a label; IPv4 overrides "
        "auto-detect)");
    if (!hostname.empty()) line(name(&ConfigValues::KeldraHostname), hostname);
    if (!ipv4.empty()) line(name(&ConfigValues::KeldraIPv4), ipv4);
  }
  if (IsOn(v.RaftEnabled)) {
    section("# Raft cluster sync (configured from setup wizard)");
    lines.push_back(assignment(name(&ConfigValues::RaftEnabled), "true"));
    auto value = [&](std::string ConfigValues::*member) {
      if (std::string t = Trimmed(v.*member); !t.empty()) line(name(member), t);
    };
    auto flag = [&](std::string ConfigValues::*member) {
      if (IsOn(v.*member)) lines.push_back(assignment(name(member), "true"));
    };
    value(&ConfigValues::RaftClusterID);
    value(&ConfigValues::RaftNodeID);
    value(&ConfigValues::RaftBindAddr);
    value(&ConfigValues::RaftAdvertiseAddr);
    value(&ConfigValues::RaftDataDir);
    flag(&ConfigValues::RaftBootstrap);
    value(&ConfigValues::RaftAdvertisePublicURL);
    flag(&ConfigValues::RaftBridgeEnabled);
    value(&ConfigValues::RaftBridgeMode);
    value(&ConfigValues::RaftBridgeSharedSecret);
    value(&ConfigValues::RaftBridgeRemoteSeeds);
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

const FileVariable* FileLayout::Find(std::string ConfigValues::*member) const {
  for (const FileVariable& v : variables) {
    if (v.member == member) return &v;
  }
  return nullptr;
}

std::string_view FileLayout::NameOf(std::string ConfigValues::*member) const {
  const FileVariable* v = Find(member);
  return v != nullptr ? v->name : std::string_view();
}

std::string_view FileLayout::DefaultOf(std::string ConfigValues::*member) const {
  const FileVariable* v = Find(member);
  return v != nullptr ? v->read_default : std::string_view();
}

Status SetVariable(const FileLayout& layout, ConfigValues& values, std::string_view variable,
                   std::string value) {
  for (const FileVariable& v : layout.variables) {
    if (v.name == variable) {
      values.*v.member = std::move(value);
      return Ok();
    }
  }
  return Failf("{} is not a setting of the .env file", variable);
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

void ApplySetupDefaults(const FileLayout& layout, ConfigValues& v) {
  auto fill = [&](std::string ConfigValues::*member) {
    Default(v.*member, layout.DefaultOf(member));
  };
  fill(&ConfigValues::Addr);
  fill(&ConfigValues::GinMode);
  fill(&ConfigValues::Debug);
  fill(&ConfigValues::DBType);
  if (IsPostgres(v)) {
    Default(v.DBPort, "5432");
    Default(v.DBSSLMode, "disable");
    Default(v.DBName, "keldra");
  } else {
    fill(&ConfigValues::DBDSN);
  }
  fill(&ConfigValues::PrometheusEnabled);
  fill(&ConfigValues::PrometheusAuth);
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

Result<std::string> FormatEnvFile(const FileLayout& layout, const ConfigValues& values) {
  ConfigValues v = values;
  ApplySetupDefaults(layout, v);
  // Behind the host mounts the default SQLite file moves into the data volume.
  if (v.DockerHostMetricsCompat && v.DBType == "sqlite" &&
      (v.DBDSN.empty() || v.DBDSN == layout.DefaultOf(&ConfigValues::DBDSN))) {
    v.DBDSN = "/app/data/stats.db";
  }
  for (auto secret : {&ConfigValues::JWTSecret, &ConfigValues::RefreshSecret}) {
    if ((v.*secret).empty()) return Failf("{} is required", layout.NameOf(secret));
  }
  if (auto st = CheckValues(layout, v); !st) return Fail(st.error());
  v.DBDSN = AssembleDSN(v);
  return buildEnvFileContent(layout, v);
}

ConfigWriter::ConfigWriter(std::string path, EnvLookup lookup, FileLayout layout)
    : path_(std::move(path)), lookup_(std::move(lookup)), layout_(std::move(layout)) {}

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
    const FileVariable* variable = layout_.Find(f.member);
    if (variable == nullptr) continue;
    std::string v = value_of(variable->name);
    values.*f.member = v.empty() ? std::string(variable->read_default) : std::move(v);
  }
  values.DockerHostMetricsCompat = Trimmed(value_of(layout_.host_proc)) == "/host/proc";
  return values;
}

Status ConfigWriter::WriteConfigFile(const ConfigValues& values) {
  std::lock_guard lock(mu_);
  return WriteLocked(values);
}

Status ConfigWriter::WriteLocked(const ConfigValues& values) {
  auto text = FormatEnvFile(layout_, values);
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
