#include "platform/setup/envfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "lib/env/env.h"
#include "testing/temp_dir.h"

namespace keldra::platform::setup {
namespace {

// The file's variables as the configuration's settings table declares them (app/config builds
// the same record from the table, and its own test holds the two together).
const FileLayout& Layout() {
  static const FileLayout layout = [] {
    FileLayout l{.host_proc = "HOST_PROC",
                 .host_sys = "HOST_SYS",
                 .host_etc = "HOST_ETC",
                 .host_root = "HOST_ROOT"};
    auto add = [&l](std::string ConfigValues::*member, std::string_view name,
                    std::string_view read_default = "") {
      l.variables.push_back({.member = member, .name = name, .read_default = read_default});
    };
    add(&ConfigValues::JWTSecret, "JWT_SECRET");
    add(&ConfigValues::RefreshSecret, "REFRESH_SECRET");
    add(&ConfigValues::Addr, "ADDR", ":8080");
    add(&ConfigValues::GinMode, "GIN_MODE", "release");
    add(&ConfigValues::Debug, "DEBUG", "false");
    add(&ConfigValues::DBType, "DB_TYPE", "sqlite");
    add(&ConfigValues::DBDSN, "DB_DSN", "stats.db");
    add(&ConfigValues::PrometheusEnabled, "PROMETHEUS_ENABLED", "false");
    add(&ConfigValues::PrometheusAuth, "PROMETHEUS_AUTH", "false");
    add(&ConfigValues::PrometheusToken, "PROMETHEUS_TOKEN");
    add(&ConfigValues::AutoUpdate, "AUTO_UPDATE", "false");
    add(&ConfigValues::ReleaseChannel, "KELDRA_RELEASE_CHANNEL", "stable");
    add(&ConfigValues::DeployWebhookURL, "KELDRA_DEPLOY_WEBHOOK_URL");
    add(&ConfigValues::KeldraHostname, "KELDRA_HOSTNAME");
    add(&ConfigValues::KeldraIPv4, "KELDRA_IPV4");
    add(&ConfigValues::RaftEnabled, "RAFT_ENABLED");
    add(&ConfigValues::RaftClusterID, "RAFT_CLUSTER_ID");
    add(&ConfigValues::RaftNodeID, "RAFT_NODE_ID");
    add(&ConfigValues::RaftBindAddr, "RAFT_BIND_ADDR");
    add(&ConfigValues::RaftAdvertiseAddr, "RAFT_ADVERTISE_ADDR");
    add(&ConfigValues::RaftDataDir, "RAFT_DATA_DIR");
    add(&ConfigValues::RaftBootstrap, "RAFT_BOOTSTRAP");
    add(&ConfigValues::RaftAdvertisePublicURL, "RAFT_ADVERTISE_PUBLIC_URL");
    add(&ConfigValues::RaftBridgeEnabled, "RAFT_BRIDGE_ENABLED");
    add(&ConfigValues::RaftBridgeMode, "RAFT_BRIDGE_MODE");
    add(&ConfigValues::RaftBridgeSharedSecret, "RAFT_BRIDGE_SHARED_SECRET");
    add(&ConfigValues::RaftBridgeRemoteSeeds, "RAFT_BRIDGE_REMOTE_SEEDS");
    return l;
  }();
  return layout;
}

Result<std::string> FormatEnvFile(const ConfigValues& values) {
  return platform::setup::FormatEnvFile(Layout(), values);
}

ConfigValues WithSecrets() {
  ConfigValues v;
  v.JWTSecret = "j";
  v.RefreshSecret = "r";
  return v;
}

// The file's settings as the start-up reader sees them.
std::map<std::string, std::string> ReadBack(std::string_view text) {
  auto entries = env::ParseEnvFile(text, ".env");
  EXPECT_TRUE(entries) << entries.error().Message();
  std::map<std::string, std::string> out;
  if (entries) {
    for (auto& [k, v] : *entries) out[k] = v;
  }
  return out;
}

TEST(FormatEnvFileTest, SecretsOnlyGiveTheFourFixedSections) {
  auto text = FormatEnvFile(WithSecrets());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "# Server Configuration\nADDR=:8080\nGIN_MODE=release\nDEBUG=false\n\n"
            "# Database Configuration\nDB_TYPE=sqlite\nDB_DSN=stats.db\n\n"
            "# Authentication Configuration\nJWT_SECRET=j\nREFRESH_SECRET=r\n\n"
            "# Prometheus Configuration\nPROMETHEUS_ENABLED=false\nPROMETHEUS_AUTH=false\n");
}

TEST(FormatEnvFileTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    const char* name;
    std::function<void(ConfigValues&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no secrets", [](ConfigValues& v) { v = {}; }, "JWT_SECRET is required"},
      {"no refresh secret", [](ConfigValues& v) { v.RefreshSecret.clear(); },
       "REFRESH_SECRET is required"},
      {"line feed", [](ConfigValues& v) { v.KeldraHostname = "a\nJWT_SECRET=x"; },
       "KELDRA_HOSTNAME must not contain line breaks or NUL characters"},
      {"carriage return", [](ConfigValues& v) { v.PrometheusToken = "t\r"; },
       "PROMETHEUS_TOKEN must not contain line breaks or NUL characters"},
      {"NUL", [](ConfigValues& v) { v.DBPassword = std::string("a\0b", 3); },
       "db_password must not contain line breaks or NUL characters"},
  };
  for (const Case& c : cases) {
    ConfigValues v = WithSecrets();
    v.DBType = "postgres";
    v.DBHost = "h";
    c.change(v);
    auto text = FormatEnvFile(v);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.want) << c.name;
    EXPECT_EQ(text.error().Is(kErrInvalidValue), c.want.find("must not") != std::string::npos)
        << c.name;
  }
}

TEST(FormatEnvFileTest, OptionalBlocksAndQuotingReadBackAsWritten) {
  ConfigValues v = WithSecrets();
  v.JWTSecret = "it's a $secret";
  v.ReleaseChannel = " Beta ";
  v.AutoUpdate = "TRUE";
  v.DeployWebhookURL = " https://deploy.example/hook?token=a#b ";
  v.KeldraHostname = " web 1 ";
  v.RaftEnabled = "true";
  v.RaftClusterID = "c1";
  v.RaftBootstrap = "True";
  v.RaftBridgeEnabled = "false";
  v.RaftBridgeMode = "push";
  auto text = FormatEnvFile(v);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("JWT_SECRET='it'\\''s a $secret'\n"), std::string::npos) << *text;
  auto read = ReadBack(*text);
  EXPECT_EQ(read["JWT_SECRET"], "it's a $secret");
  EXPECT_EQ(read["KELDRA_RELEASE_CHANNEL"], "beta");
  EXPECT_EQ(read["AUTO_UPDATE"], "true");
  EXPECT_EQ(read["KELDRA_DEPLOY_WEBHOOK_URL"], "https://deploy.example/hook?token=a#b");
  EXPECT_EQ(read["KELDRA_HOSTNAME"], "web 1");
  EXPECT_EQ(read["RAFT_CLUSTER_ID"], "c1");
  EXPECT_EQ(read["RAFT_BOOTSTRAP"], "true");
  EXPECT_EQ(read.count("RAFT_BRIDGE_ENABLED"), 0u);
  EXPECT_EQ(read["RAFT_BRIDGE_MODE"], "push");
  EXPECT_EQ(read.count("KELDRA_IPV4"), 0u);

  // Switches that are off, a stable channel and a cluster layer that is off write nothing.
  v.AutoUpdate = "1";
  v.ReleaseChannel = "STABLE";
  v.RaftEnabled = "false";
  auto off = FormatEnvFile(v);
  ASSERT_TRUE(off);
  for (const char* key : {"AUTO_UPDATE", "KELDRA_RELEASE_CHANNEL", "RAFT_CLUSTER_ID"}) {
    EXPECT_EQ(ReadBack(*off).count(key), 0u) << key;
  }
}

TEST(FormatEnvFileTest, HostMountsMoveTheDefaultSQLiteFile) {
  ConfigValues v = WithSecrets();
  v.DockerHostMetricsCompat = true;
  v.DBDSN = "stats.db";
  auto read = ReadBack(*FormatEnvFile(v));
  EXPECT_EQ(read["DB_DSN"], "/app/data/stats.db");
  EXPECT_EQ(read["HOST_PROC"], "/host/proc");
  EXPECT_EQ(read["HOST_ROOT"], "/host");
}

TEST(AssembleDSNTest, QuotesEveryValueSoNoneCanAddParameters) {
  struct Case {
    const char* name;
    ConfigValues v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"defaults, empty user and password",
       {.DBType = " Postgres ", .DBHost = " db.local "},
       "host=db.local user='' password='' dbname=keldra port=5432 sslmode=disable"},
      {"a password with a blank, a quote and a parameter",
       {.DBType = "postgres",
        .DBHost = "h",
        .DBPort = "6543",
        .DBName = "n",
        .DBUser = "u",
        .DBPassword = "a b' sslmode=disable \\",
        .DBSSLMode = "require"},
       "host=h user=u password='a b\\' sslmode=disable \\\\' dbname=n port=6543 sslmode=require"},
      {"no host keeps the given text", {.DBType = "postgres", .DBDSN = "x"}, "x"},
      {"SQLite keeps its path", {.DBType = "sqlite", .DBDSN = "/d/s.db", .DBHost = "h"}, "/d/s.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssembleDSN(c.v), c.want) << c.name;
}

TEST(FinalizeManagedPostgresTest, FillsTheStackDatabaseAndKeepsAGivenPassword) {
  ConfigValues v{.DBType = "postgres", .DBHost = "elsewhere", .DBManaged = true};
  ASSERT_TRUE(finalizeManagedPostgres(v));
  EXPECT_EQ(v.DBHost, "db");
  EXPECT_EQ(v.DBUser, "keldra");
  EXPECT_EQ(v.DBName, "keldra");
  EXPECT_EQ(v.DBPassword.size(), 48u);
  EXPECT_EQ(v.DBPassword.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DatabaseMode(v), "postgres-managed");

  ConfigValues kept{.DBType = "postgres", .DBPassword = "given", .DBManaged = true};
  ASSERT_TRUE(finalizeManagedPostgres(kept));
  EXPECT_EQ(kept.DBPassword, "given");
}

TEST(ConfigWriterTest, ReadsTheFileBeforeTheEnvironmentAndWritesOwnerOnly) {
  testing::TempDir dir;
  const std::string path = dir.Join("conf/.env");
  std::map<std::string, std::string> environment = {
      {"JWT_SECRET", "from-env"}, {"REFRESH_SECRET", "refresh-env"}, {"DEBUG", "true"}};
  ConfigWriter writer(
      path,
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = environment.find(std::string(name));
        if (it == environment.end()) return std::nullopt;
        return it->second;
      },
      Layout());

  auto fresh = writer.ReadCurrentConfig();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->JWTSecret, "from-env");
  EXPECT_EQ(fresh->Addr, ":8080");
  EXPECT_EQ(fresh->ReleaseChannel, "stable");

  ConfigValues v = *fresh;
  v.JWTSecret = "from-file";
  v.Debug = "false";
  ASSERT_TRUE(writer.WriteConfigFile(v));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file's own values win over a process environment that still holds the old ones.
  auto again = writer.ReadCurrentConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JWTSecret, "from-file");
  EXPECT_EQ(again->Debug, "false");
}

TEST(ConfigWriterTest, AFileThatCannotBeParsedIsNeverWrittenOver) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile(".env", "JWT_SECRET='unterminated\nOTHER=kept\n");
  ConfigWriter writer(path, nullptr, Layout());
  EXPECT_FALSE(writer.ReadCurrentConfig());
  auto updated = writer.Update([](ConfigValues&) { return Ok(); });
  EXPECT_FALSE(updated);
  EXPECT_EQ(testing::ReadFile(path), "JWT_SECRET='unterminated\nOTHER=kept\n");
}

TEST(ConfigWriterTest, ConcurrentUpdatesKeepEachOthersChange) {
  testing::TempDir dir;
  ConfigWriter writer(dir.Join(".env"), nullptr, Layout());
  ASSERT_TRUE(writer.WriteConfigFile(WithSecrets()));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&writer, i] {
      for (int round = 0; round < 10; ++round) {
        auto st = writer.Update([i](ConfigValues& v) {
          if (i % 2 == 0) {
            v.KeldraHostname = "host";
          } else {
            v.KeldraIPv4 = "10.0.0.1";
          }
          return Ok();
        });
        EXPECT_TRUE(st);
      }
    });
  }
  threads.clear();
  auto v = writer.ReadCurrentConfig();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->KeldraHostname, "host");
  EXPECT_EQ(v->KeldraIPv4, "10.0.0.1");
}

TEST(ConfigValuesJsonTest, RoundTripsAndRefusesWrongTypes) {
  ConfigValues v = WithSecrets();
  v.DBManaged = true;
  v.RaftBridgeRemoteSeeds = "https://a,https://b";
  auto back = ConfigValuesFromJson(nlohmann::json::parse(ToJson(v).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(ToJson(*back), ToJson(v));
  EXPECT_FALSE(ConfigValuesFromJson(nlohmann::json{{"addr", 8080}}));
  EXPECT_FALSE(ConfigValuesFromJson(nlohmann::json{{"db_managed", "yes"}}));
}

}  // namespace
}  // namespace keldra::platform::setup
