#include "platform/setup/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The writer's own comment lines, one heading each section it writes. A line of the file that
// is one of them belongs to the writer, wherever it stands.
constexpr std::string_view kServerSection = "# Server Configuration";
constexpr std::string_view kDatabaseSection = "# Database Configuration";
constexpr std::string_view kAuthSection = "# Authentication Configuration";
constexpr std::string_view kPrometheusSection = "# Prometheus Configuration";
constexpr std::string_view kAutoUpdateSection =
    "# Auto-update: check GitHub Releases and apply (docker → controller pull+recreate)";
constexpr std::string_view kChannelSection =
    "# Release channel followed by the updater: stable | beta";
constexpr std::string_view kWebhookSection =
    "# Orchestrator deploy webhook (dokploy: Deployments tab) — update-now/auto-update trigger it";
constexpr std::string_view kHostMountsSection =
    "# Docker: mount host root read-only at /host and Docker socket for metrics (see deployment "
    "docs)";
constexpr std::string_view kMachineCardSection =
    "# Optional: machine list card (set hostname to show a label; IPv4 overrides auto-detect)";
constexpr std::string_view kRaftSection = "# Raft cluster sync (configured from setup wizard)";
constexpr std::array kSections = {
    kServerSection,  kDatabaseSection, kAuthSection,       kPrometheusSection,  kAutoUpdateSection,
    kChannelSection, kWebhookSection,  kHostMountsSection, kMachineCardSection, kRaftSection};

// The variable that Docker's host-metrics block adds besides the host trees.
constexpr const char* kHostAliasVariable = "NODE_HOST_ALIAS";
// What the host-metrics block sets the host's proc tree to; a file that holds it was written
// with the block on (the reader decides the same way).
constexpr std::string_view kHostProcMount = "/host/proc";

// What the writer wants in the file: sections in order, each a heading and its assignments.
struct Assignment {
  std::string key;
  std::string line;
};
struct Section {
  std::string_view heading;
  std::vector<Assignment> lines;
};

std::vector<Section> WantedSections(const FileLayout& layout, const ConfigValues& v) {
  std::vector<Section> sections;
  auto name = [&layout](std::string ConfigValues::*member) { return layout.NameOf(member); };
  auto assignment = [&sections](std::string_view key, std::string_view value) {
    sections.back().lines.push_back(
        {std::string(key), std::string(key) + "=" + std::string(value)});
  };
  auto line = [&assignment](std::string_view key, std::string_view value) {
    assignment(key, escapeValue(value));
  };
  auto section = [&sections](std::string_view heading) { sections.push_back({heading, {}}); };
  section(kServerSection);
  line(name(&ConfigValues::Addr), v.Addr);
  line(name(&ConfigValues::GinMode), v.GinMode);
  line(name(&ConfigValues::Debug), v.Debug);
  section(kDatabaseSection);
  line(name(&ConfigValues::DBType), v.DBType);
  line(name(&ConfigValues::DBDSN), v.DBDSN);
  section(kAuthSection);
  line(name(&ConfigValues::JWTSecret), v.JWTSecret);
  line(name(&ConfigValues::RefreshSecret), v.RefreshSecret);
  section(kPrometheusSection);
  line(name(&ConfigValues::PrometheusEnabled), v.PrometheusEnabled);
  line(name(&ConfigValues::PrometheusAuth), v.PrometheusAuth);
  if (!v.PrometheusToken.empty()) line(name(&ConfigValues::PrometheusToken), v.PrometheusToken);
  if (IsOn(v.AutoUpdate)) {
    section(kAutoUpdateSection);
    assignment(name(&ConfigValues::AutoUpdate), "true");
  }
  if (std::string channel = Lower(v.ReleaseChannel);
      !channel.empty() && channel != layout.DefaultOf(&ConfigValues::ReleaseChannel)) {
    section(kChannelSection);
    line(name(&ConfigValues::ReleaseChannel), channel);
  }
  if (std::string url = Trimmed(v.DeployWebhookURL); !url.empty()) {
    section(kWebhookSection);
    line(name(&ConfigValues::DeployWebhookURL), url);
  }
  if (v.DockerHostMetricsCompat) {
    section(kHostMountsSection);
    assignment(layout.host_proc, kHostProcMount);
    assignment(layout.host_sys, "/host/sys");
    assignment(layout.host_etc, "/host/etc");
    assignment(layout.host_root, "/host");
    assignment(kHostAliasVariable, kHostGatewayName);
  }
  const std::string hostname = Trimmed(v.KeldraHostname);
  const std::string ipv4 = Trimmed(v.KeldraIPv4);
  if (!hostname.empty() || !ipv4.empty()) {
    section(kMachineCardSection);
    if (!hostname.empty()) line(name(&ConfigValues::KeldraHostname), hostname);
    if (!ipv4.empty()) line(name(&ConfigValues::KeldraIPv4), ipv4);
  }
  if (IsOn(v.RaftEnabled)) {
    section(kRaftSection);
    assignment(name(&ConfigValues::RaftEnabled), "true");
    auto value = [&](std::string ConfigValues::*member) {
      if (std::string t = Trimmed(v.*member); !t.empty()) line(name(member), t);
    };
    auto flag = [&](std::string ConfigValues::*member) {
      if (IsOn(v.*member)) assignment(name(member), "true");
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
  return sections;
}

// The variable a line sets; none for a blank line, a comment or a line that does not parse.
std::optional<std::string> KeyOf(std::string_view line) {
  auto entries = env::ParseEnvFile(line, "");
  if (!entries || entries->size() != 1) return std::nullopt;
  return std::move(entries->front().first);
}

// The variables whose lines the writer owns in a file that now reads `existing`: every variable
// of the layout, and the host-metrics block's when the writer writes it or the file holds it.
std::vector<std::string> OwnedVariables(const FileLayout& layout, const env::Entries& existing,
                                        bool writes_host_block) {
  std::vector<std::string> owned;
  for (const FileVariable& variable : layout.variables) owned.emplace_back(variable.name);
  bool host_block = writes_host_block;
  for (auto it = existing.rbegin(); it != existing.rend(); ++it) {
    if (it->first == layout.host_proc) {
      host_block = host_block || strings::Trim(it->second) == kHostProcMount;
      break;
    }
  }
  // Host trees that the operator set for other reasons are theirs.
  if (host_block) {
    for (std::string_view variable : {layout.host_proc, layout.host_sys, layout.host_etc,
                                      layout.host_root, std::string_view(kHostAliasVariable)}) {
      owned.emplace_back(variable);
    }
  }
  return owned;
}

// A line of a merged file; section and assignment say which wanted line it is (-1: the
// heading), or section is -1 for a line the writer leaves alone.
struct MergedLine {
  std::string text;
  int section = -1;
  int assignment = -1;
};

// Adds the wanted lines not yet placed: a section the file lacks at the end under its heading,
// a line of a section it has beside that section's other lines.
void AddMissing(std::vector<MergedLine>& out, const std::vector<Section>& wanted,
                std::vector<std::vector<bool>>& placed, const std::vector<bool>& heading_placed) {
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const Section& s = wanted[i];
    const bool any = heading_placed[i] || std::ranges::find(placed[i], true) != placed[i].end();
    if (!any) {
      if (!out.empty() && !strings::Trim(out.back().text).empty()) out.push_back({""});
      out.push_back({std::string(s.heading), int(i), -1});
      for (std::size_t j = 0; j < s.lines.size(); ++j)
        out.push_back({s.lines[j].line, int(i), int(j)});
      continue;
    }
    for (std::size_t j = 0; j < s.lines.size(); ++j) {
      if (placed[i][j]) continue;
      // After the nearest line of the section that comes before it (its heading included),
      // else before the first that comes after it.
      auto at = out.end();
      for (auto it = out.begin(); it != out.end(); ++it) {
        if (it->section == int(i) && it->assignment < int(j)) at = it + 1;
      }
      const bool before_found = std::ranges::any_of(
          out, [&](const MergedLine& o) { return o.section == int(i) && o.assignment < int(j); });
      if (!before_found) {
        at = std::ranges::find_if(
            out, [&](const MergedLine& o) { return o.section == int(i) && o.assignment > int(j); });
      }
      out.insert(at, {s.lines[j].line, int(i), int(j)});
      placed[i][j] = true;
    }
  }
}

// The file the writer leaves: `existing` with each line it owns replaced where it stands (or
// removed when no longer wanted), every other line kept as it is, and what is still missing
// added beside its section, or at the end under its heading.
std::string MergeIntoFile(std::string_view existing, const env::Entries& existing_entries,
                          const FileLayout& layout, const std::vector<Section>& wanted) {
  const bool writes_host_block =
      std::ranges::any_of(wanted, [](const Section& s) { return s.heading == kHostMountsSection; });
  const std::vector<std::string> owned =
      OwnedVariables(layout, existing_entries, writes_host_block);
  auto is_owned = [&owned](const std::string& key) {
    return std::ranges::find(owned, key) != owned.end();
  };

  std::vector<MergedLine> out;
  std::vector<std::vector<bool>> placed;
  std::vector<bool> heading_placed;
  for (const Section& s : wanted) {
    placed.emplace_back(s.lines.size(), false);
    heading_placed.push_back(false);
  }
  auto find_key = [&wanted](const std::string& key) -> std::pair<int, int> {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      for (std::size_t j = 0; j < wanted[i].lines.size(); ++j) {
        if (wanted[i].lines[j].key == key) return {int(i), int(j)};
      }
    }
    return {-1, -1};
  };
  // A heading goes with the blank line the writer puts before it.
  auto drop_heading = [&out] {
    if (!out.empty() && out.back().section < 0 && strings::Trim(out.back().text).empty()) {
      out.pop_back();
    }
  };

  std::vector<std::string_view> lines = strings::Split(existing, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view text : lines) {
    std::string_view bare = text;
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (std::ranges::find(kSections, strings::Trim(bare)) != kSections.end()) {
      auto section = std::ranges::find_if(
          wanted, [&](const Section& s) { return s.heading == strings::Trim(bare); });
      const int i = int(section - wanted.begin());
      if (section == wanted.end() || heading_placed[i]) {
        drop_heading();
      } else {
        heading_placed[i] = true;
        out.push_back({std::string(section->heading), i, -1});
      }
      continue;
    }
    if (std::optional<std::string> key = KeyOf(bare); key && is_owned(*key)) {
      auto [i, j] = find_key(*key);
      if (i >= 0 && !placed[i][j]) {
        placed[i][j] = true;
        out.push_back({wanted[i].lines[j].line, i, j});
      }
      continue;
    }
    out.push_back({std::string(text)});
  }

  AddMissing(out, wanted, placed, heading_placed);

  std::string text;
  for (const MergedLine& o : out) {
    text += o.text;
    text += '\n';
  }
  return text;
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

namespace {

// The sections a write of `values` wants in the file, once the values are checked.
Result<std::vector<Section>> Prepared(const FileLayout& layout, const ConfigValues& values) {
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
  return WantedSections(layout, v);
}

}  // namespace

Result<std::string> FormatEnvFile(const FileLayout& layout, const ConfigValues& values) {
  auto sections = Prepared(layout, values);
  if (!sections) return Fail(sections.error());
  return MergeIntoFile("", {}, layout, *sections);
}

ConfigWriter::ConfigWriter(std::string path, EnvLookup lookup, FileLayout layout)
    : path_(std::move(path)), lookup_(std::move(lookup)), layout_(std::move(layout)) {}

Result<ConfigValues> ConfigWriter::ReadCurrentConfig() const {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

Result<ConfigWriter::FileText> ConfigWriter::ReadFileLocked() const {
  FileText file;
  std::ifstream in(path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return Failf("cannot read {}: {}", path_, std::strerror(errno));
    auto parsed = env::ParseEnvFile(text.str(), path_);
    if (!parsed) return Fail(Wrap("cannot read the configuration file", parsed.error()));
    file.text = std::move(text).str();
    file.entries = std::move(*parsed);
  } else if (std::error_code ec; std::filesystem::exists(path_, ec)) {
    return Failf("cannot read {}: {}", path_, std::strerror(errno));
  }
  return file;
}

Result<ConfigValues> ConfigWriter::ReadLocked() const {
  auto file = ReadFileLocked();
  if (!file) return Fail(file.error());
  const env::Entries& entries = file->entries;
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
  auto sections = Prepared(layout_, values);
  if (!sections) return Fail(sections.error());
  // Lines the writer does not own (settings it has no field for, the operator's comments) stay
  // where they are; a file that cannot be parsed is not written over, as it would lose them.
  auto existing = ReadFileLocked();
  if (!existing) return Fail(existing.error());
  const std::string text = MergeIntoFile(existing->text, existing->entries, layout_, *sections);
  auto fail = [](std::string why) {
    return Fail(Wrap("failed to write .env file", Error(std::move(why))));
  };
  const std::filesystem::path path(path_);
  if (std::filesystem::path dir = path.parent_path(); !dir.empty() && dir != ".") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  const std::string tmp = path_ + ".tmp";
  // The temporary file is always a new file of our own: whatever stands at its name (a file an
  // earlier process left, or a link someone planted to have the secrets written elsewhere) is
  // removed, never opened, and a link that appears in between makes the open fail instead of
  // being followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(tmp + ": " + std::strerror(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  // The process's umask can only narrow the mode; make it exactly owner-only.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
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
  // The rename itself lasts only once the directory is on disk.
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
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
