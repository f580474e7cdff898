/*
 * Pins down how environment variables, the env file and values set at run time become the
 * configuration and the records that the modules read. Small readers at the top turn a loaded
 * Config's ModuleSettings, or the live settings, into one module's record, whose fields the tests
 * compare with expected values. The ConfigTest fixture clears the declared variables and supplies
 * a temporary directory, and its MustLoad sets variables and then loads. The table in Readings
 * holds cases for the declared variables, and one test compares its names with Settings(), so that
 * a new setting without cases fails. Variables set for one load stay set for the next within a
 * test, so loops overwrite or reset them.
 */
#include "app/config/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "app/accounts/settings.h"
#include "app/backups/settings.h"
#include "app/clusternode/settings.h"
#include "app/collectionloop/module.h"
#include "app/hostmetrics/module.h"
#include "app/integrations/settings.h"
#include "app/netbirdwatch/settings.h"
#include "auth/google/endpoints.h"
#include "cluster/hosts/settings.h"
#include "connectors/registry/settings.h"
#include "gateway/engine/settings.h"
#include "lib/dockerclient/client.h"
#include "lib/env/env.h"
#include "metrics/docker/settings.h"
#include "netbird/mesh/settings.h"
#include "netbird/monitor/settings.h"
#include "netbird/probe/settings.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/hostnet/machine.h"
#include "platform/update/native.h"
#include "platform/update/settings.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::app::config {
namespace {

using namespace std::chrono_literals;

// The proxy directories as the host metrics module reads them from its rows.
hostmetrics::Settings ProxyDirs(const Config& cfg) {
  // The rows say which variable fills which member, and the texts come from the loaded Config. The
  // variables therefore have to be set before the load, not merely before this call.
  return platform::settings::Read<hostmetrics::Settings>(hostmetrics::SettingRows(),
                                                         cfg.ModuleSettings);
}

// The token lifetimes as the accounts module reads them from its rows.
accounts::Settings TokenLifetimes(const Config& cfg) {
  return platform::settings::Read<accounts::Settings>(accounts::SettingRows(), cfg.ModuleSettings);
}

// Google sign-in's endpoints as the accounts module reads them from its rows.
auth::google::Endpoints GoogleEndpoints(const Config& cfg) {
  // These are the same rows that TokenLifetimes reads. The record type given to Read decides which
  // of them matter, so one module's rows can fill several unrelated records.
  return platform::settings::Read<auth::google::Endpoints>(accounts::SettingRows(),
                                                           cfg.ModuleSettings);
}

// What the integrations module reads from its rows.
integrations::Settings Integrations(const Config& cfg) {
  return platform::settings::Read<integrations::Settings>(integrations::SettingRows(),
                                                          cfg.ModuleSettings);
}
// Reads the rows of the integrations module, as Integrations does, but into the record of the
// connector registry, which holds the address and token for attaching Proxmox.
connectors::registry::AutoConnectSettings ProxmoxAttach(const Config& cfg) {
  return platform::settings::Read<connectors::registry::AutoConnectSettings>(
      integrations::SettingRows(), cfg.ModuleSettings);
}

// The stack's directory as the backups module reads it from its rows.
backups::Settings Backups(const Config& cfg) {
  return platform::settings::Read<backups::Settings>(backups::SettingRows(), cfg.ModuleSettings);
}

// The days of history the collection loop keeps, as it reads them from its rows.
collectionloop::Settings Retention(const Config& cfg) {
  return platform::settings::Read<collectionloop::Settings>(collectionloop::SettingRows(),
                                                            cfg.ModuleSettings);
}

// What the host registry and the container kind read while the server runs: their records, bound
// by their modules over the live settings, asked now.
cluster::hosts::Settings HostNow() {
  // Source returns a callable, and the trailing parentheses ask it at once. No Config takes part,
  // so the answer follows the environment and the running values at this moment, and the caller
  // must still have the variable set.
  return LiveSettings().Source<cluster::hosts::Settings>(platform::hostnet::MachineSettingRows())();
}
metrics::docker::Settings DockerNow() {
  return LiveSettings().Source<metrics::docker::Settings>(metrics::docker::SettingRows())();
}

// The root of the running test's fixture tree, under which the consensus directory's default
// looks for the container marker.
std::string& FixtureRoot() {
  // A function-local static, returned by reference so that SetUp can assign it. Raft() is a free
  // function without access to the fixture's root_, and this is how it learns the path. The value
  // outlives a test, so Raft() is meaningful only after a SetUp has run.
  static std::string root;
  return root;
}

// The consensus settings as the cluster node reads them from its rows.
cluster::raft::RaftConfig Raft(const Config& cfg) {
  // Besides its rows this reader needs the data directory and the root, because the default raft
  // directory depends on both: "/srv" as data directory gives "/srv/raft", a container marker
  // under the root gives "/app/data/raft", and with neither it is "./data/raft".
  return clusternode::ReadBootSettings(cfg.ModuleSettings, cfg.DataDir, FixtureRoot()).raft;
}

// How the NetBird watch, its probes and the mesh read their rows.
netbird::Settings NetBird(const Config& cfg) {
  return platform::settings::Read<netbird::Settings>(netbirdwatch::SettingRows(),
                                                     cfg.ModuleSettings);
}
// The watch's rows also fill the probe options, so a probe setting is declared in
// netbirdwatch::SettingRows() although another record receives it.
netbird::probe::Options NetBirdProbes(const Config& cfg) {
  return platform::settings::Read<netbird::probe::Options>(netbirdwatch::SettingRows(),
                                                           cfg.ModuleSettings);
}
// The mesh has rows of its own, unlike the probes. A setting added for the mesh agent must go
// there to be seen by this reader.
netbird::mesh::RuntimeOptions NetBirdMesh(const Config& cfg) {
  return platform::settings::Read<netbird::mesh::RuntimeOptions>(netbird::mesh::SettingRows(),
                                                                 cfg.ModuleSettings);
}

// What the self-update module reads from its rows.
platform::update::Settings Update(const Config& cfg) {
  // Goes through the module's own reader rather than the generic Read. The update mirror's row
  // binds no member, so filling the bound members alone would leave sources.mirror without its
  // value.
  return platform::update::ReadSettings(cfg.ModuleSettings);
}

// What the gateway reads from its rows.
::keldra::gateway::engine::Settings Gateway(const Config& cfg) {
  // The leading :: starts the name lookup at the global namespace, so that no name declared inside
  // keldra::app can be picked up instead.
  return platform::settings::Read<::keldra::gateway::engine::Settings>(
      ::keldra::gateway::engine::SettingRows(), cfg.ModuleSettings);
}

// Each test starts from an environment without any declared variable, an env file path that
// does not exist yet, and a file system root that is an empty fixture directory (no container).
class ConfigTest : public ::testing::Test {
 protected:
  // The order matters: KELDRA_ENV_FILE is itself a declared setting, so the loop that unsets them
  // has to run before the path is set. The other way round the loop would clear the path again.
  void SetUp() override {
    for (const Setting& s : Settings()) env_.Unset(std::string(s.name));
    // Without this, EnvFilePath() falls back to ".env", and a file of that name in the working
    // directory would leak into the results.
    env_.Set("KELDRA_ENV_FILE", dir_.Join("app.env"));
    root_ = dir_.Join("root");
    // Raft() must look at the same tree as LoadWithRoot, otherwise the database and the raft
    // directory would be placed by different roots.
    FixtureRoot() = root_;
    // Writing a file is what brings the root directory into being. Its name means nothing to the
    // tests.
    dir_.WriteFile("root/.keep", "");
  }

  // Sets the given variables and loads with the fixture root. They are not unset afterwards, so a
  // later MustLoad in the same test still sees them. An empty string sets the variable to empty,
  // which for some settings differs from leaving it out, as ALLOW_ORIGIN and KELDRA_UPDATE_MIRROR
  // show.
  Config MustLoad(std::map<std::string, std::string> vars = {}) {
    for (const auto& [k, v] : vars) env_.Set(k, v);
    auto cfg = LoadWithRoot(root_);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().Message());
    // A failed load has already been recorded as a test failure by the line above. Returning a
    // default Config lets the test run on, so its further mismatches may only be consequences of
    // that first failure.
    return cfg ? *cfg : Config{};
  }

  // Creates the marker file Docker puts at a container's root. Nothing removes it before the test
  // ends, so expectations for a plain host have to come first.
  void InContainer() { dir_.WriteFile("root/.dockerenv", ""); }

  // Back to how SetUp left the variable.
  void Reset(const std::string& name) {
    // The env file path is the one variable SetUp leaves set. Unsetting it here would send the
    // next load to ".env" in the working directory.
    if (name == "KELDRA_ENV_FILE") {
      env_.Set(name, dir_.Join("app.env"));
    } else {
      env_.Unset(name);
    }
  }

  // Holds app.env, the root/ tree and the other files a test writes. It is declared before env_,
  // so it is destroyed after it, and the paths placed in variables still exist while env_ is torn
  // down.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // The file system root handed to LoadWithRoot, equal to what FixtureRoot() returns during the
  // test.
  std::string root_;
};

// Nothing is set and no env file exists, so these are the values a bare start gets. A changed
// default in the settings table has to be changed here too.
TEST_F(ConfigTest, Defaults) {
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Addr, ":8080");
  EXPECT_EQ(cfg.GinMode, "release");
  EXPECT_FALSE(cfg.Debug);
  EXPECT_EQ(cfg.Database.Type, DatabaseType::kSQLite);
  EXPECT_EQ(cfg.Database.DSN, "stats.db");
  EXPECT_EQ(cfg.AllowOrigin, "*");
  EXPECT_EQ(Retention(cfg).retention_days, 30);
  EXPECT_EQ(cfg.MetricsInterval, 10s);
  EXPECT_EQ(cfg.MetricsPersistInterval, 30s);
  EXPECT_TRUE(cfg.TrustedProxies.empty());
  EXPECT_EQ(Raft(cfg).BindAddr, ":7000");
  EXPECT_EQ(Raft(cfg).DataDir, "./data/raft");
  EXPECT_EQ(Raft(cfg).Bridge.Mode, "both");
  EXPECT_TRUE(Raft(cfg).Peers.empty());
  EXPECT_EQ(TokenLifetimes(cfg).access_ttl, 1h);
  // 2160 hours are 90 days of 24 hours.
  EXPECT_EQ(TokenLifetimes(cfg).refresh_ttl, 2160h);
  EXPECT_TRUE(cfg.TLS);
  EXPECT_EQ(cfg.BuildVersion, version::BuiltIn());
}

// A running value is kept beside the environment and wins over it: with "stable" exported and
// "beta" set at run time the load reads "beta", while getenv still returns "stable".
TEST_F(ConfigTest, ARunningValueIsSeenByLaterReadsAndLeavesTheEnvironmentAlone) {
  env_.Set("KELDRA_RELEASE_CHANNEL", "stable");
  SetRunningValue("KELDRA_RELEASE_CHANNEL", "beta");
  EXPECT_EQ(Update(MustLoad()).release_channel, "beta");
  EXPECT_STREQ(std::getenv("KELDRA_RELEASE_CHANNEL"), "stable");
  ClearRunningValue("KELDRA_RELEASE_CHANNEL");
  env_.Set("KELDRA_RELEASE_CHANNEL", "beta");
  EXPECT_EQ(Update(MustLoad()).release_channel, "beta") << "forgotten, the environment holds again";
}

TEST_F(ConfigTest, Booleans) {
  // The accepted spellings are exact and blanks are not trimmed, so " true" reads as false, and so
  // do "yes" and "on". Other flags in the table follow wider rules, so these cases do not carry
  // over to them.
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", true},   {"1", true},      {"True", true},
               {"yes", false}, {"on", false},    {" true", false}, {"true ", false},
               {"0", false},   {"false", false}, {"", false}};
  for (const Case& c : cases) {
    // One variable is read into Config itself and the other through the cluster node's rows.
    // Running both through the same cases keeps the two paths to one rule.
    Config cfg = MustLoad({{"DEBUG", c.value}, {"RAFT_BOOTSTRAP", c.value}});
    EXPECT_EQ(cfg.Debug, c.want) << "'" << c.value << "'";
    EXPECT_EQ(Raft(cfg).Bootstrap, c.want) << "'" << c.value << "'";
  }
}

TEST_F(ConfigTest, MetricIntervals) {
  // A bare number counts as seconds, so "5" gives 5s, and surrounding blanks are ignored. Readable
  // intervals below one second are raised to it, as "500ms" becomes 1s. Zero, negative, unreadable
  // and overflowing texts all give the default of 10s.
  struct Case {
    const char* interval;
    const char* persist;
    std::chrono::nanoseconds want_interval;
    // The persist interval defaults to 30s but is not allowed below the metrics interval. With
    // "1m30s" and no persist value the default 30s is raised to 90s, and "20s" with "5s" gives 20s
    // for both.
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
    // Both variables are set in every pass, the empty ones included, so a persist value from one
    // case cannot carry over into the next.
    Config cfg =
        MustLoad({{"METRICS_INTERVAL", c.interval}, {"METRICS_PERSIST_INTERVAL", c.persist}});
    EXPECT_EQ(cfg.MetricsInterval, c.want_interval) << c.interval;
    EXPECT_EQ(cfg.MetricsPersistInterval, c.want_persist) << c.interval << " / " << c.persist;
  }
}

// Numbers and durations that cannot be read are reported with the default used in their place;
// readable ones, blanks and other types are not.
TEST_F(ConfigTest, UnreadableNumbersAndDurationsAreReported) {
  // What counts as unreadable depends on the variable: "15" is fine for METRICS_INTERVAL, which
  // takes bare seconds, but is reported for AUTH_ACCESS_TTL, which needs a unit. A value that is
  // read and then raised to the minimum, such as "500ms", is not reported, and neither is a flag
  // with an unknown word.
  struct Case {
    const char* variable;
    const char* value;
    bool reported;
  } cases[] = {
      {"METRICS_INTERVAL", "-5", true},
      {"METRICS_INTERVAL", "0", true},
      {"METRICS_INTERVAL", "abc", true},
      {"METRICS_INTERVAL", "10 s", true},
      {"METRICS_INTERVAL", "15", false},
      {"METRICS_INTERVAL", "500ms", false},
      {"METRICS_INTERVAL", "  ", false},
      {"METRICS_PERSIST_INTERVAL", "-1", true},
      {"AUTH_ACCESS_TTL", "15", true},
      {"AUTH_ACCESS_TTL", "15m", false},
      {"METRICS_RETENTION_DAYS", "x", true},
      {"METRICS_RETENTION_DAYS", "7", false},
      {"DEBUG", "maybe", false},
  };
  for (const Case& c : cases) {
    Config cfg = MustLoad({{c.variable, c.value}});
    // The load has already captured the value, so the variable can go now. It must go before the
    // continue below, or the next case with another variable would find two ignored settings
    // instead of one.
    Reset(c.variable);
    if (!c.reported) {
      EXPECT_TRUE(cfg.IgnoredSettings.empty()) << c.variable << "=" << c.value;
      continue;
    }
    // An ASSERT rather than an EXPECT, because the lines below index the first element.
    ASSERT_EQ(cfg.IgnoredSettings.size(), 1u) << c.variable << "=" << c.value;
    EXPECT_EQ(cfg.IgnoredSettings[0].Variable, c.variable);
    EXPECT_EQ(cfg.IgnoredSettings[0].Value, c.value);
    // Find returns null for an undeclared name, so a case may only use variables that the settings
    // table declares. The reported default is the table's text, not the parsed value.
    EXPECT_EQ(cfg.IgnoredSettings[0].Default, Find(c.variable)->default_value);
  }
}

TEST_F(ConfigTest, RetentionDays) {
  // The number has to fill the whole text. A plus sign is accepted, but a leading blank or a unit,
  // as in " 7" and "7d", gives the default of 30. So do zero, negative numbers and 99999999999,
  // which is too large for a 32-bit int.
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"7", 7},   {"+7", 7},  {"0", 30}, {"-1", 30},
               {"7d", 30}, {" 7", 30}, {"", 30},  {"99999999999", 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(Retention(MustLoad({{"METRICS_RETENTION_DAYS", c.value}})).retention_days, c.want)
        << c.value;
  }
}

// Items are trimmed and empty ones dropped. The separator differs: TRAEFIK_DYNAMIC_DIR splits at
// colons, so "/a/dyn: /b/dyn::" yields four pieces of which two remain, while TRUSTED_PROXIES
// splits at commas.
TEST_F(ConfigTest, Lists) {
  Config cfg = MustLoad({{"TRAEFIK_DYNAMIC_DIR", "/a/dyn: /b/dyn::"},
                         {"NGINX_DYNAMIC_DIR", " /etc/nginx/conf.d "},
                         {"TRUSTED_PROXIES", "10.0.0.1, ,172.16.0.0/12,"}});
  EXPECT_EQ(ProxyDirs(cfg).traefik_dirs, (std::vector<std::string>{"/a/dyn", "/b/dyn"}));
  EXPECT_EQ(ProxyDirs(cfg).nginx_dirs, (std::vector<std::string>{"/etc/nginx/conf.d"}));
  EXPECT_EQ(cfg.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "172.16.0.0/12"}));
}

TEST_F(ConfigTest, RaftPeers) {
  Config cfg = MustLoad({{"RAFT_PEERS",
                          "n1@10.0.0.1:7000, bad ,@10.0.0.2:7000, n3@  ,n4@a@b:7000,"
                          " n5 @ 10.0.0.5:7000 "}});
  std::vector<RaftPeer> want = {
      {"n1", "10.0.0.1:7000"}, {"n4", "a@b:7000"}, {"n5", "10.0.0.5:7000"}};
  // Vectors compare in order, so this also holds the peers to the order in which the variable
  // lists them.
  EXPECT_EQ(Raft(cfg).Peers, want);
}

// A record for the next test alone. It lets the test bind a row to a member without touching the
// record of a real module.
struct ListedNotes {
  std::string greeting;
};

// A subsystem of the module list declares its rows through its entry: they join the one table
// after every other row, and the variables of those rows that are set reach it as set.
TEST_F(ConfigTest, TheModuleListsRowsJoinTheTableAndTheirVariablesReachTheirModule) {
  // Static storage lets the lambda below use the array without capturing it, and keeps the span it
  // returns valid after the call.
  static constexpr auto kRows = std::to_array<Setting>({
      {"LISTED_NOTES_GREETING", Type::kTrimmed, "hello", platform::settings::kUnbound,
       "what the notes say first"},
      {"LISTED_NOTES_LIMIT", Type::kCount, "5", platform::settings::kUnbound, "notes kept"},
  });
  // The second entry has no settings function. ListedSettings and ListedTexts have to pass over
  // such an entry instead of calling an empty function.
  const module::Entry entries[] = {
      {.settings = [] { return std::span<const Setting>(kRows); }},
      {.migrate_failure = "failed to migrate rowless"},
  };
  const std::vector<Setting> rows = ListedSettings(entries);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "LISTED_NOTES_GREETING");
  EXPECT_EQ(rows[1].name, "LISTED_NOTES_LIMIT");

  env_.Set("LISTED_NOTES_GREETING", " good day ");
  // Only the greeting appears, because LISTED_NOTES_LIMIT is not set and its default "5" is not
  // filled in at this stage. The text still has its blanks, since trimming belongs to the row's
  // type and happens in Read.
  EXPECT_EQ(ListedTexts(entries),
            (platform::settings::Texts{{"LISTED_NOTES_GREETING", " good day "}}));
  static constexpr auto kBound = std::to_array<Setting>({
      {"LISTED_NOTES_GREETING", Type::kTrimmed, "hello",
       platform::settings::Into<&ListedNotes::greeting>(), "what the notes say first"},
  });
  EXPECT_EQ(platform::settings::Read<ListedNotes>(kBound, ListedTexts(entries)).greeting,
            "good day");
  // The variable is still set here, yet the default comes back. Read looks at the texts it is
  // given and does not consult the environment itself.
  EXPECT_EQ(platform::settings::Read<ListedNotes>(kBound, {}).greeting, "hello");
  // SetUp unsets the names in Settings(), and this one is not among them, so the test takes it
  // away itself.
  env_.Unset("LISTED_NOTES_GREETING");
}

// The host name is trimmed, lower-cased and its inner blank turned into a hyphen, so " Web 1 "
// proposes the node id "web-1". The port is trimmed and becomes a bind address for all interfaces.
TEST_F(ConfigTest, SetupProposesAClusterIdentityFromTheHostName) {
  env_.Set("KELDRA_HOSTNAME", " Web 1 ")
      .Set("KELDRA_RAFT_PORT", " 17000 ")
      .Set("KELDRA_DATA_DIR", "/srv/k");
  platform::setup::RaftDefaults d = SetupRaftDefaults();
  EXPECT_EQ(d.node_id, "web-1");
  // "web-1-" has six characters, which leaves six for the ending. The test fixes the prefix and
  // the length but not the ending itself.
  EXPECT_TRUE(d.cluster_id.starts_with("web-1-") && d.cluster_id.size() == 12) << d.cluster_id;
  EXPECT_EQ(d.bind_addr, ":17000");
  // The data directory's own raft/ is left out of the settings file, so that it follows the
  // data directory wherever that moves.
  EXPECT_EQ(d.data_dir, "");
}

// Most of these texts are trimmed, but not all of them, so a new string setting needs its own
// expectation here rather than an assumption taken from its neighbours.
TEST_F(ConfigTest, RaftStrings) {
  Config cfg = MustLoad({{"RAFT_ENABLED", "1"},
                         {"RAFT_CLUSTER_ID", " local "},
                         {"RAFT_NODE_ID", "local-1 "},
                         {"RAFT_BIND_ADDR", "  "},
                         {"RAFT_ADVERTISE_PUBLIC_URL", " https://n1.example.test:8443// "},
                         {"RAFT_BRIDGE_SHARED_SECRET", " s3cret "},
                         {"RAFT_BRIDGE_REMOTE_SEEDS", "https://a.test/, https://b.test//, /,"}});
  EXPECT_TRUE(Raft(cfg).Enabled);
  EXPECT_EQ(Raft(cfg).ClusterID, "local");
  EXPECT_EQ(Raft(cfg).NodeID, "local-1");
  // The variable is set to blanks only. After trimming nothing is left, and the default address
  // takes over as if it were unset.
  EXPECT_EQ(Raft(cfg).BindAddr, ":7000");
  EXPECT_EQ(Raft(cfg).AdvertiseURL, "https://n1.example.test:8443/") << "only one slash goes";
  EXPECT_EQ(Raft(cfg).Bridge.SharedSecret, " s3cret ") << "secrets are taken verbatim";
  EXPECT_EQ(Raft(cfg).Bridge.RemoteSeeds,
            (std::vector<std::string>{"https://a.test", "https://b.test/"}));
}

TEST(NormalizeBridgeModeTest, MapsWords) {
  // Case and surrounding blanks do not matter. "hub" means "receive", "send" and "uplink" mean
  // "push", and a word outside these, such as "pull", falls back to "both" without an error.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Hub", "receive"},     {" SEND ", "push"}, {"uplink", "push"}, {"push", "push"},
               {"receive", "receive"}, {"both", "both"},   {"pull", "both"},   {"", "both"}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeBridgeMode(c.in), c.want) << c.in;
}

TEST_F(ConfigTest, DatabaseType) {
  // The type must match exactly: neither the capital in "Postgres" nor the blank after "sqlite "
  // is forgiven. An unknown type stops the load, unlike an unreadable number, which only falls
  // back to its default.
  for (const char* bad : {"Postgres", "postgresql", "bogus", "sqlite "}) {
    env_.Set("DB_TYPE", bad);
    // Calls LoadWithRoot directly, because MustLoad would record the expected failure as a failed
    // test.
    auto cfg = LoadWithRoot(root_);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().Message(),
              std::string("failed to load database configuration: unsupported database type: ") +
                  bad + " (supported: sqlite, postgres)");
  }
  // Overwrites the bad DB_TYPE that the loop left behind. With SQLite the same data directory
  // would turn the default DSN into "/srv/stats.db".
  Config pg = MustLoad({{"DB_TYPE", "postgres"}, {"DB_DSN", ""}, {"KELDRA_DATA_DIR", "/srv"}});
  EXPECT_EQ(pg.Database.Type, DatabaseType::kPostgres);
  EXPECT_EQ(pg.Database.DSN, "stats.db") << "a PostgreSQL DSN is never placed";
}

// Follows the order in which a location is chosen. An absolute DSN stands as it is, a relative one
// goes below KELDRA_DATA_DIR, then below /app/data if the container marker exists, and otherwise
// stays relative to the working directory.
TEST_F(ConfigTest, SQLitePlacement) {
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", " /srv/keldra/ "}}).Database.DSN, "/srv/keldra/stats.db");
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", "/srv"}, {"DB_DSN", "/abs/x.db"}}).Database.DSN,
            "/abs/x.db");
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", ""}, {"DB_DSN", "sub/x.db"}}).Database.DSN, "sub/x.db");
  // From here on the marker exists for the rest of the test, so the case without a container had
  // to come before this call.
  InContainer();
  EXPECT_EQ(MustLoad({{"KELDRA_DATA_DIR", ""}, {"DB_DSN", ""}}).Database.DSN, "/app/data/stats.db");
  // KELDRA_DATA_DIR is still set to empty from the load above and counts as not given, so the
  // marker decides the raft directory too.
  EXPECT_EQ(Raft(MustLoad()).DataDir, "/app/data/raft");
  // A data directory that is given wins over the container marker.
  EXPECT_EQ(Raft(MustLoad({{"KELDRA_DATA_DIR", "/srv"}})).DataDir, "/srv/raft");
  // KELDRA_DATA_DIR is still "/srv" from the line above, so this also shows that the raft
  // directory's own variable goes first.
  EXPECT_EQ(Raft(MustLoad({{"RAFT_DATA_DIR", " /r "}})).DataDir, "/r");
}

// Two different questions are asked of the same tree. A Docker scope in the cgroup file is enough
// for Running() to say yes, but the move to /app/data goes by the marker that InContainer writes,
// and that is absent here.
TEST_F(ConfigTest, CgroupAloneMakesContainerButNotPlacement) {
  dir_.WriteFile("root/proc/self/cgroup", "0::/system.slice/docker-abc.scope\n");
  EXPECT_TRUE(platform::dockerenv::Running(root_));
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Database.DSN, "stats.db");
  EXPECT_EQ(Raft(cfg).DataDir, "./data/raft");
}

TEST_F(ConfigTest, EnvFileFillsWithoutOverriding) {
  dir_.WriteFile("app.env",
                 "ADDR=:9999\nDEBUG=true\nJWT_SECRET=from-file\nGIN_MODE=debug\nHOST_PROC=/p\n");
  // One variable competes with the file by a value and one by being empty. Both count as present,
  // so the file may fill only DEBUG, GIN_MODE and HOST_PROC.
  env_.Set("ADDR", ":7777").Set("JWT_SECRET", "");
  // Makes the bind mount visible, so that HOST_PROC has two candidates: this mount and the file's
  // "/p". The file has to be applied before the mount's default, or "/host/proc" would win.
  dir_.WriteFile("root/host/proc/meminfo", "MemTotal: 1 kB\n");
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Addr, ":7777");
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.GinMode, "debug");
  EXPECT_EQ(cfg.JWTSecret, "") << "a variable exported empty is not replaced by the file";
  // The value is read through the environment, not through cfg. Loading puts what it takes from
  // the file into the process environment, where later loads in the same test find it as well.
  EXPECT_EQ(env::Get("HOST_PROC"), "/p") << "the file's HOST_PROC wins over the bind mount";
  // The .env writer falls back only to what the process was started with, so that a value the
  // file held at start does not come back once the file no longer holds it.
  EXPECT_EQ(cfg.Setup.launch_env, (std::map<std::string, std::string, std::less<>>{
                                      {"ADDR", ":7777"}, {"JWT_SECRET", ""}}));
  EXPECT_EQ(cfg.Setup.env_file, dir_.Join("app.env"));
}

TEST_F(ConfigTest, HostProcDefaultFromBindMount) {
  EXPECT_EQ(MustLoad().Addr, ":8080");
  // The load leaves HOST_PROC alone while the root holds no host/proc tree.
  EXPECT_EQ(env::Get("HOST_PROC"), "");
  dir_.WriteFile("root/host/proc/meminfo", "MemTotal: 1 kB\n");
  MustLoad();
  // The result is the path as a process sees it from its own root, without the fixture directory
  // in front.
  EXPECT_EQ(env::Get("HOST_PROC"), "/host/proc");
}

// One line that cannot be parsed discards the whole file, so the valid ADDR above it is not
// applied either. The load itself still succeeds, which MustLoad checks.
TEST_F(ConfigTest, BrokenEnvFileIsIgnored) {
  dir_.WriteFile("app.env", "ADDR=:9999\nnot a line\n");
  EXPECT_EQ(MustLoad().Addr, ":8080");
}

// The path is trimmed, and a value of blanks only counts as unset and gives ".env" in the working
// directory.
TEST_F(ConfigTest, EnvFilePath) {
  EXPECT_EQ(EnvFilePath(), dir_.Join("app.env"));
  env_.Set("KELDRA_ENV_FILE", "  /etc/keldra.env ");
  EXPECT_EQ(EnvFilePath(), "/etc/keldra.env");
  env_.Set("KELDRA_ENV_FILE", " ");
  EXPECT_EQ(EnvFilePath(), ".env");
}

TEST_F(ConfigTest, AuthTTLs) {
  // These durations need a unit: "3600" is not taken as seconds, as it would be for
  // METRICS_INTERVAL, but gives the default. Zero and negative durations do the same.
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {{"15m", 15min}, {" 2h ", 2h}, {"90m500ms", 90min + 500ms},
               {"0s", 1h},     {"-5m", 1h},  {"3600", 1h},
               {"x", 1h},      {"", 1h},     {"0", 1h}};
  for (const Case& c : cases) {
    Config cfg = MustLoad({{"AUTH_ACCESS_TTL", c.value}, {"AUTH_REFRESH_TTL", c.value}});
    EXPECT_EQ(TokenLifetimes(cfg).access_ttl, c.want) << c.value;
    // A wanted access time of 1h serves as the mark for "fell back to the default", whose
    // counterpart for the refresh token is 2160h. A case that really reads as one hour, such as
    // "60m", would therefore get a wrong expectation here and must stay out of the table.
    EXPECT_EQ(TokenLifetimes(cfg).refresh_ttl, c.want == 1h ? 2160h : c.want) << c.value;
  }
}

// Every declared setting, unset, reads as its declared default would.
TEST(SettingsTest, EveryDeclaredSettingParsesItsDefault) {
  std::set<std::string_view> names;
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    // insert reports in second whether the name was new, so a variable declared in two rows fails
    // at its second row.
    EXPECT_TRUE(names.insert(s.name).second) << "declared twice";
    EXPECT_FALSE(s.meaning.empty());
    EXPECT_FALSE(TypeName(s.type).empty());
    // Compares addresses, not contents: Find has to return the very row that Settings() holds, and
    // a copy would fail.
    EXPECT_EQ(Find(s.name), &s);
    // Parse takes the text as an argument, so this test needs no environment. An unset variable
    // and the default written out must give the same value, which catches a default that its own
    // type cannot read.
    EXPECT_EQ(Parse(s, std::nullopt), Parse(s, s.default_value));
    EXPECT_EQ(Parse(s, std::nullopt), Parse(s, "")) << "empty counts as unset";
  }
  EXPECT_EQ(Find("NOT_DECLARED"), nullptr);
}

// Every row's value fits the member it fills; a row that does not is named with its record, so
// that the start stops with a sentence rather than a bare bad_variant_access.
struct Mistyped {
  // The three members stand for the value kinds the rows below bind: a text, a number and a flag.
  std::string text;
  int count = 0;
  bool flag = false;
};

TEST(SettingsTest, EveryRowFitsItsMemberAndAMistypedRowIsNamed) {
  // The real table comes first. Mismatch returns an empty string when every row fits its member,
  // and otherwise a sentence about the row that does not.
  EXPECT_EQ(platform::settings::Mismatch(Settings()), "");
  using enum platform::settings::Type;
  using platform::settings::AsSet;
  using platform::settings::Into;
  struct Case {
    Setting row;
    bool fits;
  };
  // Into stores the parsed value, so a kCount row needs an int and fails on a string. AsSet stores
  // the text as it was set, so a kCount row fits a string member, while a kText row bound with
  // AsSet to a bool does not.
  const Case cases[] = {
      {{"MY_TEXT", kTrimmed, "", Into<&Mistyped::text>(), "m"}, true},
      {{"MY_COUNT", kCount, "3", Into<&Mistyped::count>(), "m"}, true},
      {{"MY_FLAG", kOnFlag, "", Into<&Mistyped::flag>(), "m"}, true},
      {{"MY_RAW", kCount, "3", AsSet<&Mistyped::text>(), "m"}, true},
      {{"MY_COUNT", kCount, "3", Into<&Mistyped::text>(), "m"}, false},
      {{"MY_FLAG", kYesFlag, "", Into<&Mistyped::count>(), "m"}, false},
      {{"MY_RAW", kText, "", AsSet<&Mistyped::flag>(), "m"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    // A span over one element passes the single row as a table of its own, so that the sentence
    // can only be about this row.
    const std::string why = platform::settings::Mismatch(std::span(&c.row, 1));
    if (c.fits) {
      EXPECT_EQ(why, "");
      continue;
    }
    // The sentence must carry the variable's name and, below, the record's name. Its exact wording
    // is left open.
    EXPECT_NE(why.find(c.row.name), std::string::npos) << why;
    EXPECT_NE(why.find("Mistyped"), std::string::npos) << why;
  }
}

// The stack's own variables: compose reads them from the stack's .env as the file names them
// (and the controller the Traefik image, from that file too); the server's configuration does
// not, so they bind nothing and have no reading of their own here.
const std::set<std::string_view> kStackFileOnly = {
    "KELDRA_TRAEFIK_IMAGE", "KELDRA_TRAEFIK_LOG_LEVEL", "KELDRA_PG_SHARED_BUFFERS",
    "KELDRA_PG_MAX_CONNECTIONS"};

// A setting that binds no member is read by name, which is kept to the few that cannot bind
// one: a type that can stop the start, a variable that feeds several records, the service's data
// folder, read before any configuration exists, the update mirror, whose being set to nothing
// differs from its absence, the join token of a command, and the stack file's own variables.
TEST(SettingsTest, OnlyTheseSettingsBindNoMember) {
  std::set<std::string_view> unbound;
  for (const Setting& s : Settings()) {
    // A row without a binding fills no record through Read, so its value reaches the code only
    // where something asks for it by name.
    if (!s.bind) unbound.insert(s.name);
  }
  std::set<std::string_view> want = {"DB_TYPE", "ProgramData", "KELDRA_UPDATE_MIRROR",
                                     "KELDRA_JOIN_KEY"};
  want.insert(kStackFileOnly.begin(), kStackFileOnly.end());
  // The sets have to be equal, so an added row that binds nothing fails here until it is bound or
  // listed above, and a name that has since been bound must leave the list.
  EXPECT_EQ(unbound, want);
}

// The .env file takes its variables from the table: each member once, under a declared name,
// reading the declared default unless it is one of the cluster's settings.
TEST(SettingsTest, EnvFileLayoutComesFromTheTable) {
  using platform::setup::ConfigValues;
  const platform::setup::FileLayout layout = EnvFileLayout();
  // Pointers to members can be compared for equality but have no ordering, so they are collected
  // in a vector and searched with std::count instead of being put in a set.
  std::vector<std::string ConfigValues::*> members;
  for (const platform::setup::FileVariable& v : layout.variables) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(std::count(members.begin(), members.end(), v.member), 0) << "a member held twice";
    members.push_back(v.member);
    const Setting* s = Find(v.name);
    // Stops the test on an undeclared name, because the next line reads the row through this
    // pointer.
    ASSERT_NE(s, nullptr);
    // Variables starting with RAFT_ read as empty when the file lacks them, even where the table
    // declares a default. The others take the table's default.
    EXPECT_EQ(v.read_default, v.name.starts_with("RAFT_") ? "" : s->default_value);
  }
  // Counts the variables the env file can hold. Adding a member to the file means raising this
  // number along with the table.
  EXPECT_EQ(layout.variables.size(), 27u);
  for (std::string_view tree :
       {layout.host_proc, layout.host_sys, layout.host_etc, layout.host_root}) {
    // These four fields hold the names of variables, not paths, which is why they are looked up in
    // the table.
    EXPECT_NE(Find(tree), nullptr) << tree;
  }
  // Two secrets and the raft switch are given, and every other member is left empty. The lines for
  // ADDR, GIN_MODE, DB_TYPE and the like in the expected text therefore come from the defaults,
  // and of the cluster's settings only RAFT_ENABLED is written.
  auto text = platform::setup::FormatEnvFile(
      layout, ConfigValues{.JWTSecret = "j", .RefreshSecret = "r", .RaftEnabled = "true"});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "# Server Configuration\nADDR=:8080\nGIN_MODE=release\nDEBUG=false\n\n"
            "# Database Configuration\nDB_TYPE=sqlite\nDB_DSN=stats.db\n\n"
            "# Authentication Configuration\nJWT_SECRET=j\nREFRESH_SECRET=r\n\n"
            "# Prometheus Configuration\nPROMETHEUS_ENABLED=false\nPROMETHEUS_AUTH=false\n\n"
            "# Raft cluster sync (configured from setup wizard)\nRAFT_ENABLED=true\n");
}

// These overloads turn a value into text so that one table can compare settings of every type as
// strings. An integer or a string literal would convert to bool and land here, which is why the
// readers below use std::to_string for numbers.
std::string Str(bool b) { return b ? "true" : "false"; }
// The cast cuts off anything below a millisecond. Coarser durations convert to nanoseconds without
// loss, so one hour prints as "3600000ms".
std::string Str(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}
// Joins with "|" and puts the separator before every item but the first, so an empty list gives an
// empty text.
std::string Str(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}
// Writes each peer back as id@address, the form the variable uses, and leaves the joining to the
// overload above.
std::string Str(const std::vector<RaftPeer>& peers) {
  std::vector<std::string> items;
  for (const RaftPeer& p : peers) items.push_back(p.ID + "@" + p.Addr);
  return Str(items);
}

// What the configuration makes of each declared variable, read from the environment as it
// stands (nullopt: unset). The sources that are asked again while the server runs are asked
// here as well, and the few settings read outside Load through their own functions.
struct Reading {
  // The variable the cases are set on. It must be the declared name, as the test below compares
  // these names with the settings table.
  const char* name;
  // Gives the value as text, joining several readings with a separator where one variable feeds
  // more than one place. Where load is false it receives an empty Config and must not use it.
  std::function<std::string(const Config&)> got;
  // The first of each pair is the text to set, and the second is what got must return for it. The
  // cases run in order.
  std::vector<std::pair<std::optional<std::string>, std::string>> cases;
  bool load = true;  // false: the value is read without loading a configuration
};

// Named once because two different cases expect it. Readings() builds its table on the first call,
// from inside a test, by which time this constant has been initialised.
const std::string kBuiltIn = version::BuiltIn();

// Flags do not share one rule, which is why each has its own words here. "on" switches
// KELDRA_ACME_STAGING on but leaves KELDRA_MANAGED_EXTERNALLY off, and "1" does not count for
// AUTO_UPDATE. KELDRA_TLS is on by default and goes off for "0", "no", "off" and "false", so a
// word like "disabled" leaves it on.
const std::vector<Reading>& Readings() {
  // Expected values include the limits. METRICS_PERSIST_INTERVAL at "5s" gives "10000ms", because
  // it is raised to the default metrics interval of 10s. The NetBird poll interval is printed in
  // nanoseconds, and "500ms" becomes 2000000000, which is two seconds. For KELDRA_DATA_DIR a blank
  // stays a blank in DataDir, while ControllerDataDir() trims it and falls back to "/app/data".
  static const std::vector<Reading> readings = {
      {"ADDR",
       [](const Config& c) { return c.Addr; },
       {{std::nullopt, ":8080"}, {"", ":8080"}, {" :9090", " :9090"}}},
      {"KELDRA_TLS",
       [](const Config& c) { return Str(c.TLS); },
       {{std::nullopt, "true"},
        {"", "true"},
        {"0", "false"},
        {"no", "false"},
        {"off", "false"},
        {" OFF ", "false"},
        {"\tFalse\n", "false"},
        {"disabled", "true"},
        {"n", "true"},
        {"0.0", "true"},
        {"of f", "true"}}},
      {"GIN_MODE",
       [](const Config& c) { return c.GinMode; },
       {{std::nullopt, "release"}, {"debug", "debug"}}},
      {"DEBUG",
       [](const Config& c) { return Str(c.Debug); },
       {{std::nullopt, "false"}, {"TRUE", "true"}, {"1", "true"}, {" true", "false"}}},
      {"PROMETHEUS_ENABLED",
       [](const Config& c) { return Str(c.PrometheusEnabled); },
       {{std::nullopt, "false"}, {"True", "true"}, {"yes", "false"}}},
      {"PROMETHEUS_AUTH",
       [](const Config& c) { return Str(c.PrometheusAuth); },
       {{std::nullopt, "false"}, {"1", "true"}}},
      {"PROMETHEUS_TOKEN",
       [](const Config& c) { return c.PrometheusToken; },
       {{std::nullopt, ""}, {" t0ken ", " t0ken "}}},
      {"COOKIE_SECURE",
       [](const Config& c) { return Str(c.CookieSecure); },
       {{std::nullopt, "false"}, {"true", "true"}}},
      {"ALLOW_ORIGIN",
       [](const Config& c) { return c.AllowOrigin + (c.AllowOriginSet ? " set" : " unset"); },
       {{std::nullopt, "* unset"}, {"", "* set"}, {"https://a.test", "https://a.test set"}}},
      {"TRUSTED_PROXIES",
       [](const Config& c) { return Str(c.TrustedProxies); },
       {{std::nullopt, ""}, {"10.0.0.1, ,172.16.0.0/12,", "10.0.0.1|172.16.0.0/12"}}},
      {"TRAEFIK_DYNAMIC_DIR",
       [](const Config& c) {
         // Shows that being set and naming a directory are separate. "::" splits into nothing but
         // empty items, so the list is empty while Managed() still counts the variable as set.
         // Blanks alone count as not set.
         return Str(ProxyDirs(c).traefik_dirs) + "; " +
                (c.Managed().traefik_dir ? "set" : "not set");
       },
       {{std::nullopt, "; not set"},
        {"  ", "; not set"},
        {"::", "; set"},
        {"/a/dyn: /b/dyn::", "/a/dyn|/b/dyn; set"}}},
      {"NGINX_DYNAMIC_DIR",
       [](const Config& c) { return Str(ProxyDirs(c).nginx_dirs); },
       {{std::nullopt, ""}, {" /etc/nginx/conf.d ", "/etc/nginx/conf.d"}}},
      {"METRICS_INTERVAL",
       [](const Config& c) { return Str(c.MetricsInterval); },
       {{std::nullopt, "10000ms"}, {"500ms", "1000ms"}, {"5", "5000ms"}, {"abc", "10000ms"}}},
      {"METRICS_PERSIST_INTERVAL",
       [](const Config& c) { return Str(c.MetricsPersistInterval); },
       {{std::nullopt, "30000ms"}, {"45", "45000ms"}, {"5s", "10000ms"}}},
      {"METRICS_RETENTION_DAYS",
       [](const Config& c) { return std::to_string(Retention(c).retention_days); },
       {{std::nullopt, "30"}, {"+7", "7"}, {"0", "30"}, {" 7", "30"}}},
      {"KELDRA_ENV_FILE",
       [](const Config&) { return EnvFilePath(); },
       {{std::nullopt, ".env"}, {"  /etc/keldra.env ", "/etc/keldra.env"}, {" ", ".env"}},
       false},
      {"KELDRA_BUILD_VERSION",
       [](const Config& c) { return c.BuildVersion; },
       {{std::nullopt, kBuiltIn},
        {"v1.4.0", "1.4.0"},
        {" 1.4.0\n", "1.4.0"},
        {"latest", kBuiltIn}}},
      {"DB_TYPE",
       [](const Config& c) { return std::string(DatabaseTypeName(c.Database.Type)); },
       {{std::nullopt, "sqlite"}, {"", "sqlite"}, {"postgres", "postgres"}}},
      {"DB_DSN",
       [](const Config& c) { return c.Database.DSN; },
       {{std::nullopt, "stats.db"}, {"/abs/x.db", "/abs/x.db"}}},
      {"KELDRA_DATA_DIR",
       [](const Config& c) { return c.DataDir + "|" + c.ControllerDataDir(); },
       {{std::nullopt, "|/app/data"}, {" ", " |/app/data"}, {" /srv ", " /srv |/srv"}}},
      {"JWT_SECRET",
       [](const Config& c) { return c.JWTSecret; },
       {{std::nullopt, ""}, {" s ", " s "}}},
      {"REFRESH_SECRET",
       [](const Config& c) { return c.RefreshSecret; },
       {{std::nullopt, ""}, {" r ", " r "}}},
      {"AUTH_ACCESS_TTL",
       [](const Config& c) { return Str(TokenLifetimes(c).access_ttl); },
       {{std::nullopt, "3600000ms"}, {"15m", "900000ms"}, {"3600", "3600000ms"}}},
      {"AUTH_REFRESH_TTL",
       [](const Config& c) { return Str(TokenLifetimes(c).refresh_ttl); },
       {{std::nullopt, "7776000000ms"}, {"48h", "172800000ms"}, {"-1h", "7776000000ms"}}},
      {"KELDRA_NEW_PASSWORD",
       [](const Config&) { return ReadResetPasswordSettings("/nonexistent.env").new_password; },
       {{std::nullopt, ""}, {" pw ", " pw "}},
       false},
      {"KELDRA_STACK_HOST_DIR",
       [](const Config& c) { return Backups(c).stack_host_dir; },
       {{std::nullopt, ""}, {" /srv/stack ", "/srv/stack"}}},
      {"KELDRA_RESTIC_BINARY",
       [](const Config&) { return ReadAppJobSettings().restic; },
       {{std::nullopt, ""}, {" /usr/bin/restic ", "/usr/bin/restic"}},
       false},
      {"KELDRA_RESTIC_RELEASE_URL",
       [](const Config&) { return ReadAppJobSettings().restic_release_url; },
       {{std::nullopt, ""}, {"http://127.0.0.1:9/v1 ", "http://127.0.0.1:9/v1"}},
       false},
      {"HOST_PROC",
       [](const Config& c) {
         // One variable has three readers with different fallbacks. Unset or empty, the
         // collectors' root becomes "/proc" while the host registry and the host network keep an
         // empty text, so the expected value is "/proc||".
         return c.Roots.proc + "|" + HostNow().host_proc + "|" + c.HostNetwork().proc;
       },
       {{std::nullopt, "/proc||"}, {"", "/proc||"}, {"/hp", "/hp|/hp|/hp"}}},
      {"HOST_SYS",
       [](const Config& c) {
         // Follows the pattern of HOST_PROC: a fallback for the collectors' root and none for the
         // other two readers.
         return c.Roots.sys + "|" + HostNow().host_sys + "|" + c.HostNetwork().sys;
       },
       {{std::nullopt, "/sys||"}, {"/hs", "/hs|/hs|/hs"}}},
      {"HOST_ETC",
       [](const Config&) { return HostNow().host_etc; },
       {{std::nullopt, ""}, {"/host/etc", "/host/etc"}}},
      {"HOST_ROOT",
       [](const Config& c) { return c.HostRoot + "|" + c.Managed().host_root; },
       {{std::nullopt, "|"}, {"/host", "/host|/host"}}},
      {"KELDRA_HOSTNAME",
       [](const Config&) { return HostNow().hostname; },
       {{std::nullopt, ""}, {" \tedge-01 \n", "edge-01"}}},
      {"KELDRA_RAFT_PORT",
       [](const Config& c) { return c.Setup.raft_port; },
       {{std::nullopt, "7000"}, {" 17000 ", "17000"}}},
      {"KELDRA_IPV4",
       [](const Config&) { return HostNow().ipv4; },
       {{std::nullopt, ""}, {" 10.0.0.9\t", "10.0.0.9"}}},
      // The port others are given: the published one in a stack, else the listen address's.
      {"KELDRA_PORT",
       [](const Config& c) { return c.PublishedPort + "|" + c.ReachAddr(); },
       {{std::nullopt, "|:8080"}, {" 18080 ", "18080|:18080"}}},
      {"DOCKER_HOST",
       [](const Config&) { return DockerNow().daemon.Host; },
       {{std::nullopt, std::string(dockerclient::kDefaultHost)},
        {"tcp://127.0.0.1:2375", "tcp://127.0.0.1:2375"}}},
      {"DOCKER_API_VERSION",
       [](const Config&) { return DockerNow().daemon.APIVersion; },
       {{std::nullopt, ""}, {"1.40", "1.40"}}},
      {"DOCKER_TLS_VERIFY",
       [](const Config&) { return Str(DockerNow().daemon.TLS); },
       {{std::nullopt, "false"}, {"", "false"}, {"0", "true"}}},
      {"DOCKER_CERT_PATH",
       [](const Config&) { return Str(DockerNow().daemon.TLS); },
       {{std::nullopt, "false"}, {"/certs", "true"}}},
      {"KELDRA_REGISTRY_HUB",
       [](const Config&) { return DockerNow().registry.hub; },
       {{std::nullopt, "registry-1.docker.io"}, {" mirror.example:5000 ", "mirror.example:5000"}}},
      {"KELDRA_ICONS_DASHBOARD_URL",
       [](const Config&) { return DockerNow().icons.dashboard_icons_url; },
       {{std::nullopt, "https://cdn.jsdelivr.net/gh/homarr-labs/dashboard-icons"},
        {"http://127.0.0.1:9/d", "http://127.0.0.1:9/d"}}},
      {"KELDRA_ICONS_INDEXED_URL",
       [](const Config&) { return DockerNow().icons.indexed_icons_url; },
       {{std::nullopt, "https://cdn.jsdelivr.net/gh/selfhst/icons"}, {"http://x/s", "http://x/s"}}},
      {"KELDRA_ICONS_SIMPLE_URL",
       [](const Config&) { return DockerNow().icons.simple_icons_url; },
       {{std::nullopt, "https://cdn.jsdelivr.net/npm/simple-icons@latest/icons"},
        {"http://x/si", "http://x/si"}}},
      {"KELDRA_ICONS_INDEX_URL",
       [](const Config&) { return DockerNow().icons.index_url; },
       {{std::nullopt,
         "https://data.jsdelivr.com/v1/packages/gh/selfhst/icons@main?structure=flat"},
        {"http://x/i", "http://x/i"}}},
      {"KELDRA_FAVICON_SERVICE_URL",
       [](const Config&) { return DockerNow().icons.favicon_service_url; },
       {{std::nullopt, "https://icons.duckduckgo.com/ip3/"}, {"http://x/f/", "http://x/f/"}}},
      {"KELDRA_REGISTRY_CA_FILE",
       [](const Config&) { return DockerNow().registry.ca_file; },
       {{std::nullopt, ""}, {"/etc/ssl/registry.pem", "/etc/ssl/registry.pem"}}},
      {"KELDRA_APP_PREFIX_GROUPING",
       [](const Config&) { return Str(DockerNow().prefix_grouping); },
       {{std::nullopt, "true"},
        {"", "true"},
        {" OFF ", "false"},
        {"no", "false"},
        {"yes", "true"}}},
      {"RAFT_ENABLED",
       [](const Config& c) { return Str(Raft(c).Enabled); },
       {{std::nullopt, "false"}, {"1", "true"}}},
      {"RAFT_CLUSTER_ID",
       [](const Config& c) { return Raft(c).ClusterID; },
       {{std::nullopt, ""}, {" local ", "local"}}},
      {"RAFT_NODE_ID",
       [](const Config& c) { return Raft(c).NodeID; },
       {{std::nullopt, ""}, {"local-1 ", "local-1"}}},
      {"RAFT_BIND_ADDR",
       [](const Config& c) { return Raft(c).BindAddr; },
       {{std::nullopt, ":7000"}, {"  ", ":7000"}, {" :7100 ", ":7100"}}},
      {"RAFT_ADVERTISE_ADDR",
       [](const Config& c) { return Raft(c).AdvertiseAddr; },
       {{std::nullopt, ""}, {" 10.0.0.1:7000 ", "10.0.0.1:7000"}}},
      {"RAFT_DATA_DIR",
       [](const Config& c) { return Raft(c).DataDir; },
       {{std::nullopt, "./data/raft"}, {" /r ", "/r"}}},
      {"RAFT_BOOTSTRAP",
       [](const Config& c) { return Str(Raft(c).Bootstrap); },
       {{std::nullopt, "false"}, {"TRUE", "true"}}},
      {"RAFT_TRANSPORT_KEY",
       [](const Config& c) { return Raft(c).TransportKey; },
       {{std::nullopt, ""}, {" 00ff ", "00ff"}}},
      {"RAFT_PEERS",
       [](const Config& c) { return Str(Raft(c).Peers); },
       {{std::nullopt, ""}, {"n1@10.0.0.1:7000, bad", "n1@10.0.0.1:7000"}}},
      {"RAFT_ADVERTISE_PUBLIC_URL",
       [](const Config& c) { return Raft(c).AdvertiseURL; },
       {{std::nullopt, ""}, {" https://n1.test:8443// ", "https://n1.test:8443/"}}},
      {"RAFT_BRIDGE_ENABLED",
       [](const Config& c) { return Str(Raft(c).Bridge.Enabled); },
       {{std::nullopt, "false"}, {"true", "true"}}},
      {"RAFT_BRIDGE_MODE",
       [](const Config& c) { return Raft(c).Bridge.Mode; },
       {{std::nullopt, "both"}, {"Hub", "receive"}, {" SEND ", "push"}}},
      {"RAFT_BRIDGE_SHARED_SECRET",
       [](const Config& c) { return Raft(c).Bridge.SharedSecret; },
       {{std::nullopt, ""}, {" s3cret ", " s3cret "}}},
      {"RAFT_BRIDGE_REMOTE_SEEDS",
       [](const Config& c) { return Str(Raft(c).Bridge.RemoteSeeds); },
       {{std::nullopt, ""},
        {"https://a.test/, https://b.test//, /,", "https://a.test|https://b.test/"}}},
      {"KELDRA_REPO",
       [](const Config& c) { return Update(c).repo; },
       {{std::nullopt, ""}, {"acme/keldra", "acme/keldra"}}},
      {"KELDRA_RELEASE_CHANNEL",
       [](const Config& c) { return Update(c).release_channel; },
       {{std::nullopt, "stable"}, {"  ", "stable"}, {" Beta ", "Beta"}}},
      {"PEXELS_API_BASE",
       [](const Config& c) { return Integrations(c).pexels_api_base; },
       {{std::nullopt, "https://api.pexels.com"},
        {" http://127.0.0.1:9/ ", "http://127.0.0.1:9/"}}},
      {"PROXMOX_AUTOCONNECT",
       [](const Config& c) { return Str(ProxmoxAttach(c).enabled); },
       {{std::nullopt, "true"}, {" Off ", "false"}, {"no", "false"}, {"nope", "true"}}},
      {"KELDRA_PROXMOX_URL",
       [](const Config& c) { return ProxmoxAttach(c).url; },
       {{std::nullopt, ""}, {" https://pve:8006/ ", "https://pve:8006/"}}},
      {"KELDRA_PROXMOX_TOKEN_ID",
       [](const Config& c) { return ProxmoxAttach(c).token_id; },
       {{std::nullopt, ""}, {" root@pam!k ", "root@pam!k"}}},
      {"KELDRA_PROXMOX_TOKEN_SECRET",
       [](const Config& c) { return ProxmoxAttach(c).token_secret; },
       {{std::nullopt, ""}, {" s3cret ", "s3cret"}}},
      {"KELDRA_NETBIRD_POLL_INTERVAL",
       [](const Config& c) { return std::to_string(NetBird(c).poll_interval.count()); },
       {{std::nullopt, "60000000000"},
        {" 90s ", "90000000000"},
        {"500ms", "2000000000"},
        {"0", "60000000000"},
        {"-5s", "60000000000"},
        {"soon", "60000000000"}}},
      {"KELDRA_NETBIRD_PROBE_INFRA_INTERVAL",
       [](const Config& c) { return std::to_string(NetBirdProbes(c).infra_every.count()); },
       {{std::nullopt, "60000000000"}, {"500ms", "2000000000"}, {"abc", "60000000000"}}},
      {"KELDRA_NETBIRD_PROBE_SERVICES_INTERVAL",
       [](const Config& c) { return std::to_string(NetBirdProbes(c).service_every.count()); },
       {{std::nullopt, "300000000000"}, {"90s", "90000000000"}, {"-5s", "300000000000"}}},
      {"KELDRA_NETBIRD_PROBE_CA_FILE",
       [](const Config& c) { return NetBirdProbes(c).ca_file; },
       {{std::nullopt, ""}, {" /etc/ca.pem ", "/etc/ca.pem"}}},
      {"KELDRA_NETBIRD_CLOUD_SIGNAL_HOST",
       [](const Config& c) { return NetBirdProbes(c).cloud.Signal; },
       {{std::nullopt, "signal.netbird.io"}}},
      {"KELDRA_NETBIRD_CLOUD_STUN_HOST",
       [](const Config& c) { return NetBirdProbes(c).cloud.STUN; },
       {{std::nullopt, "stun.netbird.io"}}},
      {"KELDRA_NETBIRD_CLOUD_DASHBOARD",
       [](const Config& c) { return NetBird(c).dashboard; },
       {{std::nullopt, "https://app.netbird.io"}}},
      // The mesh agent's user-space network stack: the usual yes-words only.
      {"KELDRA_NETBIRD_AGENT_NETSTACK",
       [](const Config& c) { return Str(NetBirdMesh(c).netstack); },
       {{std::nullopt, "false"},
        {" ON ", "true"},
        {"yes", "true"},
        {"1", "true"},
        {"enabled", "false"},
        {"off", "false"}}},
      {"KELDRA_NETBIRD_RELEASES_URL",
       [](const Config& c) { return NetBirdMesh(c).release_base; },
       {{std::nullopt, "https://github.com/netbirdio/netbird/releases/download"},
        {" https://mirror.example/nb/ ", "https://mirror.example/nb"}}},
      {"KELDRA_NETBIRD_CLOUD_MANAGEMENT_HOST",
       [](const Config& c) { return NetBirdProbes(c).cloud.Management; },
       {{std::nullopt, "api.netbird.io"}, {" nb.example ", "nb.example"}}},
      // Certificate checks towards the attached hypervisor go off only on an explicit "true".
      {"KELDRA_PROXMOX_SKIP_TLS_VERIFY",
       [](const Config& c) { return Str(ProxmoxAttach(c).skip_tls_verify); },
       {{std::nullopt, "false"},
        {"true", "true"},
        {"TRUE", "true"},
        {"1", "false"},
        {"yes", "false"},
        {"on", "false"},
        {"false", "false"}}},
      {"KELDRA_TEST_UPDATE_ROOT",
       [](const Config& c) { return c.MarkerRoot; },
       {{std::nullopt, "/"}, {" /tmp/root ", "/tmp/root"}}},
      {"KELDRA_UPDATE_MIRROR",
       [](const Config& c) { return Update(c).sources.mirror.value_or("<unset>"); },
       {{std::nullopt, "<unset>"}, {"", ""}, {" off ", " off "}}},
      {"KELDRA_UPDATE_TOKEN",
       [](const Config& c) { return Update(c).sources.token; },
       {{std::nullopt, ""}, {" t0k ", "t0k"}}},
      {"KELDRA_UPDATE_API_URL",
       [](const Config& c) { return Update(c).sources.api_url; },
       {{std::nullopt, "https://api.github.com"},
        {"http://127.0.0.1:9/api/", "http://127.0.0.1:9/api"}}},
      {"KELDRA_UPDATE_WEB_URL",
       [](const Config& c) { return Update(c).sources.web_url; },
       {{std::nullopt, "https://github.com"}, {"http://127.0.0.1:9/", "http://127.0.0.1:9"}}},
      {"KELDRA_UPDATE_RAW_URL",
       [](const Config& c) { return Update(c).sources.raw_url; },
       {{std::nullopt, "https://raw.githubusercontent.com"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"}}},
      {"KELDRA_UPDATE_REGISTRY",
       [](const Config& c) { return Update(c).sources.registry_host; },
       {{std::nullopt, "ghcr.io"}, {" 127.0.0.1:5000 ", "127.0.0.1:5000"}}},
      {"KELDRA_UPDATE_SIGNING_KEY",
       [](const Config& c) { return Update(c).native.signing_key; },
       {{std::nullopt, platform::update::BuiltInSigningKey()}, {" a2V5 ", "a2V5"}}},
      {"KELDRA_SYSTEMD_UNIT",
       [](const Config& c) { return Update(c).native.systemd_unit; },
       {{std::nullopt, "keldra"}, {" keldra-a ", "keldra-a"}}},
      {"INVOCATION_ID",
       [](const Config& c) { return Update(c).native.invocation_id; },
       {{std::nullopt, ""}, {"abc", "abc"}}},
      {"KELDRA_JOIN_KEY",
       [](const Config&) { return ReadLocalAPISettings().join_key; },
       {{std::nullopt, ""}, {" s3cret.abc ", "s3cret.abc"}},
       false},
      {"AUTO_UPDATE",
       [](const Config& c) { return Str(Update(c).auto_update); },
       {{std::nullopt, "false"}, {"True", "true"}, {"1", "false"}, {"yes", "false"}}},
      {"KELDRA_DEPLOY_WEBHOOK_URL",
       [](const Config& c) { return Update(c).deploy_webhook_url; },
       {{std::nullopt, ""}, {" https://hook.test ", " https://hook.test "}}},
      {"KELDRA_MANAGED_EXTERNALLY",
       [](const Config& c) { return Str(c.Managed().declared); },
       {{std::nullopt, "false"},
        {" TRUE ", "true"},
        {"1", "true"},
        {"Yes", "true"},
        {"on", "false"},
        {"false", "false"}}},
      {"KELDRA_ACME_STAGING",
       [](const Config& c) { return Str(Gateway(c).acme_staging); },
       {{std::nullopt, "false"},
        {" Yes ", "true"},
        {"ON", "true"},
        {"1", "true"},
        {"y", "false"},
        {"off", "false"}}},
      {"KELDRA_GATEWAY_ACCESSLOG",
       [](const Config& c) { return Gateway(c).access_log; },
       {{std::nullopt, ""}, {" /var/log/traefik/access.log ", "/var/log/traefik/access.log"}}},
      {"KELDRA_GATEWAY_IP_ECHO",
       [](const Config& c) { return Str(Gateway(c).ip_echo); },
       {{std::nullopt,
         "https://check-host.net/ip|https://api.ipify.org|https://icanhazip.com|"
         "https://ifconfig.me/ip|https://checkip.amazonaws.com"},
        {" http://127.0.0.1:9/ip, ,http://127.0.0.1:10/ ",
         "http://127.0.0.1:9/ip|http://127.0.0.1:10/"}}},
      {"KELDRA_GATEWAY_TCP_PROBE",
       [](const Config& c) { return Gateway(c).tcp_probe; },
       {{std::nullopt, "https://check-host.net"}, {" http://127.0.0.1:9 ", "http://127.0.0.1:9"}}},
      // The image `keldra gen-compose` names, as it is.
      {"KELDRA_IMAGE",
       [](const Config&) { return ReadGenComposeSettings().image; },
       {{std::nullopt, ""}, {"registry.example.com/k:1", "registry.example.com/k:1"}},
       false},
      // What `keldra controller` is told, each trimmed, an empty value taking the default.
      {"KELDRA_STACK_DIR",
       [](const Config&) { return ReadControllerSettings().stack_dir; },
       {{std::nullopt, "/app/stack"}, {" /srv/stack ", "/srv/stack"}, {" ", "/app/stack"}},
       false},
      {"KELDRA_PROJECT",
       [](const Config&) { return ReadControllerSettings().project; },
       {{std::nullopt, "keldra"}, {"demo", "demo"}},
       false},
      {"KELDRA_APP_SERVICE",
       [](const Config&) { return ReadControllerSettings().app_service; },
       {{std::nullopt, "keldra"}, {" web ", "web"}},
       false},
      {"KELDRA_CONTROLLER_SERVICE",
       [](const Config&) { return ReadControllerSettings().controller_service; },
       {{std::nullopt, "keldra-controller"}, {"ctl", "ctl"}},
       false},
      {"ProgramData",
       [](const Config&) { return ServiceDataFolder(); },
       {{std::nullopt, ""}, {"/srv/programdata", "/srv/programdata"}},
       false},
      {"KELDRA_TEST_TLS_CERT",
       [](const Config& c) { return c.TestTLSCert; },
       {{std::nullopt, ""}, {"/tmp/c.pem", "/tmp/c.pem"}}},
      {"KELDRA_TEST_TLS_KEY",
       [](const Config& c) { return c.TestTLSKey; },
       {{std::nullopt, ""}, {"/tmp/k.pem", "/tmp/k.pem"}}},
      {"KELDRA_GOOGLE_AUTH_URL",
       [](const Config& c) { return GoogleEndpoints(c).Auth; },
       {{std::nullopt, "https://accounts.google.com/o/oauth2/v2/auth"},
        {" http://127.0.0.1:9/auth ", "http://127.0.0.1:9/auth"}}},
      {"KELDRA_GOOGLE_TOKEN_URL",
       [](const Config& c) { return GoogleEndpoints(c).Token; },
       {{std::nullopt, "https://oauth2.googleapis.com/token"},
        {"http://127.0.0.1:9/token", "http://127.0.0.1:9/token"}}},
      {"KELDRA_GOOGLE_DEVICE_URL",
       [](const Config& c) { return GoogleEndpoints(c).Device; },
       {{std::nullopt, "https://oauth2.googleapis.com/device/code"},
        {"http://127.0.0.1:9/device", "http://127.0.0.1:9/device"}}},
      {"KELDRA_GOOGLE_USERINFO_URL",
       [](const Config& c) { return GoogleEndpoints(c).UserInfo; },
       {{std::nullopt, "https://openidconnect.googleapis.com/v1/userinfo"},
        {"http://127.0.0.1:9/userinfo", "http://127.0.0.1:9/userinfo"}}},
  };
  // The table is built once and handed out by reference, so both loops of the test that uses it
  // walk the same entries.
  return readings;
}

TEST_F(ConfigTest, TheControllerTalksToTheDaemonItsHelpersGet) {
  struct Case {
    std::optional<std::string> data_dir, docker_host;
    std::string want_data_dir, want_socket;
  } cases[] = {
      {std::nullopt, std::nullopt, "/app/data", "/var/run/docker.sock"},
      {" /srv/stack/data/docker ", "unix:///run/user/1000/docker.sock", "/srv/stack/data/docker",
       "/run/user/1000/docker.sock"},
      {"", "tcp://10.0.0.2:2375", "/app/data", "/var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    // The conditional is used as a statement, so that every pass either sets or unsets the
    // variable. Leaving the absent case out would let the value of the previous pass stand.
    c.data_dir ? env_.Set("KELDRA_DATA_DIR", *c.data_dir) : env_.Unset("KELDRA_DATA_DIR");
    c.docker_host ? env_.Set("DOCKER_HOST", *c.docker_host) : env_.Unset("DOCKER_HOST");
    const deploy::controller::Settings s = ReadControllerSettings();
    EXPECT_EQ(s.data_dir, c.want_data_dir);
    EXPECT_EQ(s.docker_socket, c.want_socket);
  }
}

TEST_F(ConfigTest, EveryDeclaredSettingIsReadByItsRule) {
  // The views point into the settings table and at the string literals in Readings(), both of
  // which outlive the test.
  std::set<std::string_view> declared, read;
  for (const Setting& s : Settings()) {
    // The stack file's own variables have no reading in the server, so they are left out before
    // the comparison.
    if (!kStackFileOnly.contains(s.name)) declared.insert(s.name);
  }
  for (const Reading& r : Readings()) read.insert(r.name);
  // An EXPECT, so that the cases below still run when the two lists differ. It fails in both
  // directions: for a setting without cases and for cases whose setting is no longer declared.
  EXPECT_EQ(read, declared) << "every declared setting has its cases here, and only those";

  for (const Reading& r : Readings()) {
    for (const auto& [value, want] : r.cases) {
      SCOPED_TRACE(std::string(r.name) + "=" + (value ? "\"" + *value + "\"" : "<unset>"));
      value ? env_.Set(r.name, *value) : env_.Unset(r.name);
      // The variable must still be set while got runs, because live sources read the environment
      // at that point and not during the load. The entry for KELDRA_ENV_FILE skips the load, so
      // unsetting that variable does not make the test read a ".env" from the working directory.
      EXPECT_EQ(r.got(r.load ? MustLoad() : Config{}), want);
    }
    // Runs once after the last case of a variable, so that the next entry is checked without it.
    // Leaving KELDRA_DATA_DIR set, for example, would change the directories expected elsewhere in
    // the table.
    Reset(r.name);
  }
}

TEST_F(ConfigTest, SourcesSeeTheEnvironmentAsItIsWhenAsked) {
  Config cfg = MustLoad();
  // Both sources are created once, before the variables change. The calls further down reuse them,
  // which shows that a source looks up its values each time it is asked and not when it is made.
  auto host =
      LiveSettings().Source<cluster::hosts::Settings>(platform::hostnet::MachineSettingRows());
  auto docker = LiveSettings().Source<metrics::docker::Settings>(metrics::docker::SettingRows());
  EXPECT_EQ(host().ipv4, "");
  EXPECT_TRUE(docker().prefix_grouping);
  // No load follows these changes. What differs below can only come from reading again.
  env_.Set("KELDRA_IPV4", "10.0.0.9")
      .Set("HOST_PROC", "/host/proc")
      .Set("KELDRA_APP_PREFIX_GROUPING", "off")
      .Set("KELDRA_MANAGED_EXTERNALLY", "yes");
  EXPECT_EQ(host().ipv4, "10.0.0.9");
  // HostNetwork() and Managed() are called on the Config loaded before the change and still see
  // the new values, in contrast to its plain field Roots.
  EXPECT_EQ(cfg.HostNetwork().proc, "/host/proc");
  EXPECT_FALSE(docker().prefix_grouping);
  EXPECT_TRUE(cfg.Managed().declared);
  EXPECT_EQ(cfg.Roots.proc, "/proc") << "the collectors' trees are fixed at start";

  // A settings change reaches the next read of a live record, and forgetting it gives the
  // environment back.
  SetRunningValue("KELDRA_IPV4", " 10.0.0.10 ");
  // Unlike KELDRA_IPV4, this variable is not set in the environment, so it checks the other way
  // back: to the default rather than to an exported value.
  SetRunningValue("DOCKER_HOST", "tcp://127.0.0.1:2375");
  EXPECT_EQ(host().ipv4, "10.0.0.10");
  EXPECT_EQ(docker().daemon.Host, "tcp://127.0.0.1:2375");
  // Running values are set through free functions, and SetUp does not clear them. A test that sets
  // one has to take it back, or later tests in the same process would read it.
  ClearRunningValue("KELDRA_IPV4");
  ClearRunningValue("DOCKER_HOST");
  EXPECT_EQ(host().ipv4, "10.0.0.9");
  EXPECT_EQ(docker().daemon.Host, std::string(dockerclient::kDefaultHost));
}

// The file's 9.9.9 is passed over although ADDR from the same file is taken. A version from the
// process environment is accepted and loses its leading "v", so "v2.0.1" becomes "2.0.1".
TEST_F(ConfigTest, BuildVersionComesFromTheProcessEnvironmentOnly) {
  dir_.WriteFile("app.env", "KELDRA_BUILD_VERSION=9.9.9\nADDR=:9999\n");
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Addr, ":9999") << "the file was read";
  EXPECT_EQ(cfg.BuildVersion, version::BuiltIn());
  env_.Set("KELDRA_BUILD_VERSION", "v2.0.1");
  EXPECT_EQ(MustLoad().BuildVersion, "2.0.1");
}

// The new password is taken before the env file is read; the server's address and data
// directory after, with the environment winning over the file.
TEST_F(ConfigTest, ResetPasswordReadsThePasswordBeforeTheEnvFile) {
  dir_.WriteFile("cli.env",
                 "KELDRA_NEW_PASSWORD=from-file\nADDR=127.0.0.1:9100\nKELDRA_DATA_DIR=/srv/k\n");
  auto settings = ReadResetPasswordSettings(dir_.Join("cli.env"));
  // The file does name a password, but the variable was not in the environment at the time of the
  // call, so it stays empty.
  EXPECT_EQ(settings.new_password, "");
  // Checked with ASSERT because the next line calls it. The address and data directory come from
  // this callable and not from plain fields.
  ASSERT_TRUE(settings.local_server);
  auto local = settings.local_server();
  EXPECT_EQ(local.addr, "127.0.0.1:9100");
  EXPECT_EQ(local.data_dir, "/srv/k");

  // Deals with all three variables that the first file named, so that nothing filled in from it
  // can pass for a value of the second read. ADDR then competes with other.env by a value, and
  // KELDRA_DATA_DIR by being empty.
  env_.Set("ADDR", ":9200").Unset("KELDRA_NEW_PASSWORD").Set("KELDRA_DATA_DIR", "");
  dir_.WriteFile("other.env", "ADDR=:9300\nKELDRA_DATA_DIR=/srv/other\n");
  local = ReadResetPasswordSettings(dir_.Join("other.env")).local_server();
  EXPECT_EQ(local.addr, ":9200");
  EXPECT_EQ(local.data_dir, "") << "a variable exported empty is not replaced by the file";

  // No env file: the defaults.
  env_.Unset("ADDR").Unset("KELDRA_DATA_DIR");
  // A file that does not exist is no error here: the address takes its default and the data
  // directory stays empty.
  local = ReadResetPasswordSettings(dir_.Join("absent.env")).local_server();
  EXPECT_EQ(local.addr, ":8080");
  EXPECT_EQ(local.data_dir, "");
}

// A default Config has both secrets empty, and an empty secret counts as missing. The check goes
// in a fixed order, so with both missing the message names JWT_SECRET, and REFRESH_SECRET comes up
// once the first is filled.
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
  // Covers both notations of a PostgreSQL DSN and plain file paths. In the key=value form a quoted
  // password is masked up to its closing quote, past the escaped one, and the blanks around it
  // stay. In a URL, "p/a@ss" is masked as a whole, because the last @ is the one before the host.
  // A password in the query ends at "&" or "#".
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
  // Everything outside the password has to come back unchanged, down to double blanks, and a DSN
  // without a password comes back as it was.
  for (const Case& c : cases) EXPECT_EQ(MaskDSN(c.dsn), c.want) << c.dsn;
}

std::string KernelHostName() {
  // The buffer is zeroed and one byte is kept back from the call, so the text is terminated even
  // when the name is cut off, which POSIX does not promise otherwise.
  char name[256] = {};
  return ::gethostname(name, sizeof(name) - 1) == 0 ? name : "";
}

TEST(StableHostNameTest, OutlivesTheContainer) {
  // A container's kernel host name is its id, new with every recreate; the name given and the
  // host's own (through the mounted /etc) are not.
  testing::TempDir etc, blank_etc;
  // The file ends in a newline, as /etc/hostname usually does, and the expected name has none, so
  // the reader must trim it.
  etc.WriteFile("hostname", "shop-server\n");
  blank_etc.WriteFile("hostname", "\n");
  // The cases follow the order of preference: the given name, trimmed, then the host's own file,
  // then the kernel's name. An empty given name counts as none, and a hostname file holding just a
  // newline is passed over like a missing one.
  const struct {
    const char* given;  // KELDRA_HOSTNAME
    std::string host_etc;
    std::string want;
  } cases[] = {
      {"", etc.Path(), "shop-server"},
      {" listed-as ", etc.Path(), "listed-as"},
      {"", blank_etc.Path(), KernelHostName()},
      {"", "", KernelHostName()},
  };
  for (const auto& c : cases) {
    // This test does not use the fixture, so every case gets its own ScopedEnv and sets or unsets
    // both variables that matter.
    testing::ScopedEnv env;
    env.Set("KELDRA_HOSTNAME", c.given);
    // An empty host_etc in the table stands for no mounted /etc, so the variable is removed and
    // not set to an empty text.
    if (c.host_etc.empty()) {
      env.Unset("HOST_ETC");
    } else {
      env.Set("HOST_ETC", c.host_etc);
    }
    EXPECT_EQ(StableHostName(), c.want) << c.given << " " << c.host_etc;
  }
}

}  // namespace
}  // namespace keldra::app::config
