#include "app/config/config.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "lib/base/duration.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/env/env.h"

namespace keldra::app::config {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kDefaultMetricsInterval = 10s;
constexpr std::chrono::nanoseconds kDefaultPersistInterval = 30s;
constexpr int kDefaultRetentionDays = 30;

std::string Trimmed(std::string_view name) { return std::string(strings::Trim(env::Get(name))); }

std::string OrDefault(std::string value, std::string_view def) {
  return value.empty() ? std::string(def) : value;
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

std::vector<RaftPeer> ParsePeers(std::string_view value) {
  std::vector<RaftPeer> peers;
  for (const std::string& item : strings::SplitList(value, ",")) {
    auto at = item.find('@');
    if (at == std::string::npos) continue;
    RaftPeer peer{std::string(strings::Trim(std::string_view(item).substr(0, at))),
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

std::string PlaceSQLiteFile(const std::string& dsn, const std::string& root) {
  if (path::IsAbs(dsn)) return dsn;
  std::string data_dir = Trimmed("KELDRA_DATA_DIR");
  if (!data_dir.empty()) return path::Join(data_dir, dsn);
  if (path::Exists(path::Join(root, ".dockerenv"))) return path::Join("/app/data", dsn);
  return dsn;
}

Result<DatabaseConfig> LoadDatabase(const std::string& root) {
  std::string type = OrDefault(env::Get("DB_TYPE"), "sqlite");
  DatabaseConfig db;
  if (type == "sqlite") {
    db.Type = DatabaseType::kSQLite;
  } else if (type == "postgres") {
    db.Type = DatabaseType::kPostgres;
  } else {
    return Failf("unsupported database type: {} (supported: sqlite, postgres)", type);
  }
  db.DSN = OrDefault(env::Get("DB_DSN"), "stats.db");
  if (db.Type == DatabaseType::kSQLite) db.DSN = PlaceSQLiteFile(db.DSN, root);
  return db;
}

std::chrono::nanoseconds TTLFromEnv(std::string_view name, std::chrono::nanoseconds def) {
  auto parsed = ParseDuration(strings::Trim(env::Get(name)));
  if (parsed && *parsed > 0ns) return *parsed;
  return def;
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

Status Config::RequireAuthSecrets() const {
  if (JWTSecret.empty()) return Fail(Error("JWT_SECRET environment variable is required"));
  if (RefreshSecret.empty()) return Fail(Error("REFRESH_SECRET environment variable is required"));
  return Ok();
}

namespace rules {

bool Bool(std::string_view value) {
  std::string lower = strings::ToLower(value);
  return lower == "true" || lower == "1";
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

}  // namespace rules

Result<Config> Load() { return LoadWithRoot("/"); }

Result<Config> LoadWithRoot(const std::string& root) {
  // 1. The env file fills in what the environment does not set. A file that cannot be parsed
  // contributes nothing; say which line so that the operator can mend it.
  if (auto loaded = env::LoadEnvFile(EnvFilePath()); !loaded) {
    std::fprintf(stderr, "Ignoring env file: %s\n", loaded.error().Message().c_str());
  }

  // 2. The host's /proc bind-mounted into a container.
  if (env::Get("HOST_PROC").empty() && path::Exists(path::Join(root, "host/proc/meminfo"))) {
    env::Set("HOST_PROC", "/host/proc");
  }

  // 3. Server settings.
  Config cfg;
  cfg.Addr = OrDefault(env::Get("ADDR"), ":8080");
  cfg.GinMode = OrDefault(env::Get("GIN_MODE"), "release");
  cfg.Debug = rules::Bool(env::Get("DEBUG"));
  auto db = LoadDatabase(root);
  if (!db) return Fail(Wrap("failed to load database configuration", db.error()));
  cfg.Database = std::move(*db);
  cfg.JWTSecret = env::Get("JWT_SECRET");
  cfg.RefreshSecret = env::Get("REFRESH_SECRET");
  cfg.CookieSecure = rules::Bool(env::Get("COOKIE_SECURE"));
  cfg.AllowOrigin = OrDefault(env::Get("ALLOW_ORIGIN"), "*");
  cfg.TraefikDynamicDirs = strings::SplitList(env::Get("TRAEFIK_DYNAMIC_DIR"), ":");
  cfg.NginxDynamicDirs = strings::SplitList(env::Get("NGINX_DYNAMIC_DIR"), ":");
  auto days = WholeNumber(env::Get("METRICS_RETENTION_DAYS"));
  cfg.RetentionDays = days && *days > 0 && *days <= std::numeric_limits<int>::max()
                          ? static_cast<int>(*days)
                          : kDefaultRetentionDays;
  cfg.MetricsInterval = std::max<std::chrono::nanoseconds>(
      1s, rules::DurationOrSeconds(env::Get("METRICS_INTERVAL"), kDefaultMetricsInterval));
  cfg.MetricsPersistInterval = std::max(
      cfg.MetricsInterval,
      rules::DurationOrSeconds(env::Get("METRICS_PERSIST_INTERVAL"), kDefaultPersistInterval));
  cfg.PrometheusEnabled = rules::Bool(env::Get("PROMETHEUS_ENABLED"));
  cfg.PrometheusAuth = rules::Bool(env::Get("PROMETHEUS_AUTH"));
  cfg.PrometheusToken = env::Get("PROMETHEUS_TOKEN");
  cfg.TrustedProxies = strings::SplitList(env::Get("TRUSTED_PROXIES"), ",");

  // 4. Cluster settings.
  RaftConfig& raft = cfg.Raft;
  raft.Enabled = rules::Bool(env::Get("RAFT_ENABLED"));
  raft.ClusterID = Trimmed("RAFT_CLUSTER_ID");
  raft.NodeID = Trimmed("RAFT_NODE_ID");
  raft.BindAddr = OrDefault(Trimmed("RAFT_BIND_ADDR"), ":7000");
  raft.AdvertiseAddr = Trimmed("RAFT_ADVERTISE_ADDR");
  raft.DataDir = OrDefault(Trimmed("RAFT_DATA_DIR"), DefaultRaftDataDir(root));
  raft.AdvertiseURL = RemoveOneTrailingSlash(Trimmed("RAFT_ADVERTISE_PUBLIC_URL"));
  raft.Bootstrap = rules::Bool(env::Get("RAFT_BOOTSTRAP"));
  raft.Peers = ParsePeers(env::Get("RAFT_PEERS"));
  raft.Bridge.Enabled = rules::Bool(env::Get("RAFT_BRIDGE_ENABLED"));
  raft.Bridge.SharedSecret = env::Get("RAFT_BRIDGE_SHARED_SECRET");
  raft.Bridge.Mode = NormalizeBridgeMode(env::Get("RAFT_BRIDGE_MODE"));
  raft.Bridge.RemoteSeeds = ParseSeeds(env::Get("RAFT_BRIDGE_REMOTE_SEEDS"));
  return cfg;
}

std::string EnvFilePath() { return OrDefault(Trimmed("KELDRA_ENV_FILE"), ".env"); }

std::string DefaultRaftDataDir(const std::string& root) {
  std::string data_dir = Trimmed("KELDRA_DATA_DIR");
  if (!data_dir.empty()) return path::Join(data_dir, "raft");
  if (path::Exists(path::Join(root, ".dockerenv"))) return "/app/data/raft";
  return "./data/raft";
}

std::string NormalizeBridgeMode(std::string_view mode) {
  std::string word = strings::ToLower(strings::Trim(mode));
  if (word == "push" || word == "send" || word == "uplink") return "push";
  if (word == "receive" || word == "hub") return "receive";
  return "both";
}

std::string MaskDSN(std::string_view dsn) {
  if (dsn.empty()) return "";
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) return MaskURL(dsn);
  if (!strings::Contains(dsn, "password")) return std::string(dsn);
  return MaskKeyValue(dsn);
}

std::chrono::nanoseconds AuthAccessTTL() { return TTLFromEnv("AUTH_ACCESS_TTL", 1h); }
std::chrono::nanoseconds AuthRefreshTTL() { return TTLFromEnv("AUTH_REFRESH_TTL", 2160h); }

}  // namespace keldra::app::config
