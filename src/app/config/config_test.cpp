#include "app/config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/env/env.h"
#include "platform/dockerenv/dockerenv.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::app::config {
namespace {

using namespace std::chrono_literals;

const char* const kVars[] = {"ADDR",
                             "GIN_MODE",
                             "DEBUG",
                             "DB_TYPE",
                             "DB_DSN",
                             "JWT_SECRET",
                             "REFRESH_SECRET",
                             "COOKIE_SECURE",
                             "ALLOW_ORIGIN",
                             "TRAEFIK_DYNAMIC_DIR",
                             "NGINX_DYNAMIC_DIR",
                             "METRICS_RETENTION_DAYS",
                             "METRICS_INTERVAL",
                             "METRICS_PERSIST_INTERVAL",
                             "PROMETHEUS_ENABLED",
                             "PROMETHEUS_AUTH",
                             "PROMETHEUS_TOKEN",
                             "TRUSTED_PROXIES",
                             "RAFT_ENABLED",
                             "RAFT_CLUSTER_ID",
                             "RAFT_NODE_ID",
                             "RAFT_BIND_ADDR",
                             "RAFT_ADVERTISE_ADDR",
                             "RAFT_DATA_DIR",
                             "RAFT_ADVERTISE_PUBLIC_URL",
                             "RAFT_BOOTSTRAP",
                             "RAFT_PEERS",
                             "RAFT_BRIDGE_ENABLED",
                             "RAFT_BRIDGE_SHARED_SECRET",
                             "RAFT_BRIDGE_MODE",
                             "RAFT_BRIDGE_REMOTE_SEEDS",
                             "KELDRA_ENV_FILE",
                             "KELDRA_DATA_DIR",
                             "HOST_PROC",
                             "AUTH_ACCESS_TTL",
                             "AUTH_REFRESH_TTL"};

// Each test starts from an environment without any of the variables, an env file path that
// does not exist yet, and a file system root that is an empty fixture directory (no container).
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) env_.Unset(v);
    env_.Set("KELDRA_ENV_FILE", dir_.Join("app.env"));
    root_ = dir_.Join("root");
    dir_.WriteFile("root/.keep", "");
  }

  Config MustLoad(std::map<std::string, std::string> vars = {}) {
    for (const auto& [k, v] : vars) env_.Set(k, v);
    auto cfg = LoadWithRoot(root_);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().Message());
    return cfg ? *cfg : Config{};
  }

  void InContainer() { dir_.WriteFile("root/.dockerenv", ""); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::string root_;
};

TEST_F(ConfigTest, Defaults) {
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Addr, ":8080");
  EXPECT_EQ(cfg.GinMode, "release");
  EXPECT_FALSE(cfg.Debug);
  EXPECT_EQ(cfg.Database.Type, DatabaseType::kSQLite);
  EXPECT_EQ(cfg.Database.DSN, "stats.db");
  EXPECT_EQ(cfg.AllowOrigin, "*");
  EXPECT_EQ(cfg.RetentionDays, 30);
  EXPECT_EQ(cfg.MetricsInterval, 10s);
  EXPECT_EQ(cfg.MetricsPersistInterval, 30s);
  EXPECT_TRUE(cfg.TrustedProxies.empty());
  EXPECT_EQ(cfg.Raft.BindAddr, ":7000");
  EXPECT_EQ(cfg.Raft.DataDir, "./data/raft");
  EXPECT_EQ(cfg.Raft.Bridge.Mode, "both");
  EXPECT_TRUE(cfg.Raft.Peers.empty());
  EXPECT_EQ(AuthAccessTTL(), 1h);
  EXPECT_EQ(AuthRefreshTTL(), 2160h);
}

TEST_F(ConfigTest, Booleans) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", true},   {"1", true},      {"True", true},
               {"yes", false}, {"on", false},    {" true", false}, {"true ", false},
               {"0", false},   {"false", false}, {"", false}};
  for (const Case& c : cases) {
    Config cfg = MustLoad({{"DEBUG", c.value}, {"RAFT_BOOTSTRAP", c.value}});
    EXPECT_EQ(cfg.Debug, c.want) << "'" << c.value << "'";
    EXPECT_EQ(cfg.Raft.Bootstrap, c.want) << "'" << c.value << "'";
  }
}

TEST_F(ConfigTest, MetricIntervals) {
  struct Case {
    const char* interval;
    const char* persist;
    std::chrono::nanoseconds want_interval;
    std::chrono::nanoseconds want_persist;
  } cases[] = {
      {"500ms", "", 1s, 30s},
      {"5", "", 5s, 30s},
      {"0", "", 10s, 30s},
      {"-3s", "", 10s, 30s},
      {"abc", "", 10s, 30s},
      {" 15s ", "", 15s, 30s},
      {"1m30s", "", 90s, 90s},
      {"20s", "", 20s, 30s},
      {"20s", "5s", 20s, 20s},
      {"2.5s", "", 2500ms, 30s},
      {"", "45", 10s, 45s},
      {"", "-1", 10s, 30s},
      {"99999999999999999999", "", 10s, 30s},
  };
  for (const Case& c : cases) {
    Config cfg =
        MustLoad({{"METRICS_INTERVAL", c.interval}, {"METRICS_PERSIST_INTERVAL", c.persist}});
    EXPECT_EQ(cfg.MetricsInterval, c.want_interval) << c.interval;
    EXPECT_EQ(cfg.MetricsPersistInterval, c.want_persist) << c.interval << " / " << c.persist;
  }
}

TEST_F(ConfigTest, RetentionDays) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"7", 7},   {"+7", 7},  {"0", 30}, {"-1", 30},
               {"7d", 30}, {" 7", 30}, {"", 30},  {"99999999999", 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(MustLoad({{"METRICS_RETENTION_DAYS", c.value}}).RetentionDays, c.want) << c.value;
  }
}

TEST_F(ConfigTest, Lists) {
  Config cfg = MustLoad({{"TRAEFIK_DYNAMIC_DIR", "/a/dyn: /b/dyn::"},
                         {"NGINX_DYNAMIC_DIR", " /etc/nginx/conf.d "},
                         {"TRUSTED_PROXIES", "10.0.0.1, ,172.16.0.0/12,"}});
  EXPECT_EQ(cfg.TraefikDynamicDirs, (std::vector<std::string>{"/a/dyn", "/b/dyn"}));
  EXPECT_EQ(cfg.NginxDynamicDirs, (std::vector<std::string>{"/etc/nginx/conf.d"}));
  EXPECT_EQ(cfg.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "172.16.0.0/12"}));
}

TEST_F(ConfigTest, RaftPeers) {
  Config cfg = MustLoad({{"RAFT_PEERS",
                          "n1@10.0.0.1:7000, bad ,@10.0.0.2:7000, n3@  ,n4@a@b:7000,"
                          " n5 @ 10.0.0.5:7000 "}});
  std::vector<RaftPeer> want = {
      {"n1", "10.0.0.1:7000"}, {"n4", "a@b:7000"}, {"n5", "10.0.0.5:7000"}};
  EXPECT_EQ(cfg.Raft.Peers, want);
}

TEST_F(ConfigTest, RaftStrings) {
  Config cfg = MustLoad({{"RAFT_ENABLED", "1"},
                         {"RAFT_CLUSTER_ID", " local "},
                         {"RAFT_NODE_ID", "local-1 "},
                         {"RAFT_BIND_ADDR", "  "},
                         {"RAFT_ADVERTISE_PUBLIC_URL", " https://n1.example.test:8443// "},
                         {"RAFT_BRIDGE_SHARED_SECRET", " s3cret "},
                         {"RAFT_BRIDGE_REMOTE_SEEDS", "https://a.test/, https://b.test//, /,"}});
  EXPECT_TRUE(cfg.Raft.Enabled);
  EXPECT_EQ(cfg.Raft.ClusterID, "local");
  EXPECT_EQ(cfg.Raft.NodeID, "local-1");
  EXPECT_EQ(cfg.Raft.BindAddr, ":7000");
  EXPECT_EQ(cfg.Raft.AdvertiseURL, "https://n1.example.test:8443/") << "only one slash goes";
  EXPECT_EQ(cfg.Raft.Bridge.SharedSecret, " s3cret ") << "secrets are taken verbatim";
  EXPECT_EQ(cfg.Raft.Bridge.RemoteSeeds,
            (std::vector<std::string>{"https://a.test", "https://b.test/"}));
}

TEST(NormalizeBridgeModeTest, MapsWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Hub", "receive"},     {" SEND ", "push"}, {"uplink", "push"}, {"push", "push"},
               {"receive", "receive"}, {"both", "both"},   {"pull", "both"},   {"", "both"}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeBridgeMode(c.in), c.want) << c.in;
}

TEST_F(ConfigTest, DatabaseType) {
  for (const char* bad : {"Postgres", "postgresql", "bogus", "sqlite "}) {
    env_.Set("DB_TYPE", bad);
    auto cfg = LoadWithRoot(root_);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().Message(),
              std::string("failed to load database configuration: unsupported database type: ") +
                  bad + " (supported: sqlite, postgres)");
  }
  Config pg = MustLoad({{"DB_TYPE", "postgres"}, {"DB_DSN", ""}, {"KELDRA_DATA_DIR", "/srv"}});
  EXPECT_EQ(pg.Database.Type, DatabaseType::kPostgres);
  EXPECT_EQ(pg.Database.DSN, "stats.db") << "a PostgreSQL DSN is never placed";
}

TEST_F(ConfigTest, SQLitePlacement) {
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", " /srv/keldra/ "}}).Database.DSN, "/srv/keldra/stats.db");
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", "/srv"}, {"DB_DSN", "/abs/x.db"}}).Database.DSN,
            "/abs/x.db");
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", ""}, {"DB_DSN", "sub/x.db"}}).Database.DSN, "sub/x.db");
  InContainer();
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", ""}, {"DB_DSN", ""}}).Database.DSN, "/app/data/stats.db");
  EXPECT_EQ(MustLoad().Raft.DataDir, "/app/data/raft");
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", "/srv"}}).Raft.DataDir, "/srv/raft");
  EXPECT_EQ(MustLoad({{"RAFT_DATA_DIR", " /r "}}).Raft.DataDir, "/r");
}

TEST_F(ConfigTest, CgroupAloneMakesContainerButNotPlacement) {
  dir_.WriteFile("root/proc/self/cgroup", "0::/system.slice/docker-abc.scope\n");
  EXPECT_TRUE(platform::dockerenv::Running(root_));
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Database.DSN, "stats.db");
  EXPECT_EQ(cfg.Raft.DataDir, "./data/raft");
}

TEST_F(ConfigTest, EnvFileFillsWithoutOverriding) {
  dir_.WriteFile("app.env",
                 "ADDR=:9999\nDEBUG=true\nJWT_SECRET=from-file\nGIN_MODE=debug\nHOST_PROC=/p\n");
  env_.Set("ADDR", ":7777").Set("JWT_SECRET", "");
  dir_.WriteFile("root/host/proc/meminfo", "MemTotal: 1 kB\n");
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Addr, ":7777");
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.GinMode, "debug");
  EXPECT_EQ(cfg.JWTSecret, "") << "a variable exported empty is not replaced by the file";
  EXPECT_EQ(env::Get("HOST_PROC"), "/p") << "the file's HOST_PROC wins over the bind mount";
}

TEST_F(ConfigTest, HostProcDefaultFromBindMount) {
  EXPECT_EQ(MustLoad().Addr, ":8080");
  EXPECT_EQ(env::Get("HOST_PROC"), "");
  dir_.WriteFile("root/host/proc/meminfo", "MemTotal: 1 kB\n");
  MustLoad();
  EXPECT_EQ(env::Get("HOST_PROC"), "/host/proc");
}

TEST_F(ConfigTest, BrokenEnvFileIsIgnored) {
  dir_.WriteFile("app.env", "ADDR=:9999\nnot a line\n");
  EXPECT_EQ(MustLoad().Addr, ":8080");
}

TEST_F(ConfigTest, EnvFilePath) {
  EXPECT_EQ(EnvFilePath(), dir_.Join("app.env"));
  env_.Set("KELDRA_ENV_FILE", "  /etc/keldra.env ");
  EXPECT_EQ(EnvFilePath(), "/etc/keldra.env");
  env_.Set("KELDRA_ENV_FILE", " ");
  EXPECT_EQ(EnvFilePath(), ".env");
}

TEST_F(ConfigTest, AuthTTLs) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {{"15m", 15min}, {" 2h ", 2h}, {"0s", 1h}, {"-5m", 1h}, {"3600", 1h}, {"x", 1h}};
  for (const Case& c : cases) {
    env_.Set("AUTH_ACCESS_TTL", c.value);
    EXPECT_EQ(AuthAccessTTL(), c.want) << c.value;
  }
}

TEST(RequireAuthSecretsTest, NamesTheFirstMissingSecret) {
  Config cfg;
  EXPECT_EQ(cfg.RequireAuthSecrets().error().Message(),
            "JWT_SECRET environment variable is required");
  cfg.JWTSecret = "a";
  EXPECT_EQ(cfg.RequireAuthSecrets().error().Message(),
            "REFRESH_SECRET environment variable is required");
  cfg.RefreshSecret = "b";
  EXPECT_TRUE(cfg.RequireAuthSecrets());
}

TEST(MaskDSNTest, HidesPasswordsOnly) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"", ""},
      {"stats.db", "stats.db"},
      {"/app/data/stats.db", "/app/data/stats.db"},
      {"host=db user=k password=s3cret dbname=k sslmode=disable",
       "host=db user=k password=*** dbname=k sslmode=disable"},
      {"host=db  password='with blanks \\' inside'  port=5432", "host=db  password=***  port=5432"},
      {"password=x", "password=***"},
      {"host=db password = spaced user=k", "host=db password = *** user=k"},
      {"host=db user=k", "host=db user=k"},
      {"postgres://keldra:s3cret@db:5432/keldra?sslmode=disable",
       "postgres://keldra:***@db:5432/keldra?sslmode=disable"},
      {"postgresql://keldra@db/keldra", "postgresql://keldra@db/keldra"},
      {"postgres://keldra:p/a@ss@db/keldra", "postgres://keldra:***@db/keldra"},
      {"postgres://db/keldra?user=k&password=s3cret&sslmode=require",
       "postgres://db/keldra?user=k&password=***&sslmode=require"},
      {"postgres://u:pw@db/k?password=pw2#frag", "postgres://u:***@db/k?password=***#frag"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskDSN(c.dsn), c.want) << c.dsn;
}

}  // namespace
}  // namespace keldra::app::config
