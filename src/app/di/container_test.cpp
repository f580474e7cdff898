#include "app/di/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "api/middleware/guards.h"
#include "app/config/config.h"
#include "app/modules/modules.h"
#include "app/retention/retention.h"
#include "auth/invitations/service.h"
#include "auth/users/repository.h"
#include "auth/users/token_service.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/hosts/settings.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/membership.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "connectors/registry/service.h"
#include "lib/base/timefmt.h"
#include "lib/db/database.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "metrics/cpu/repository.h"
#include "metrics/docker/settings.h"
#include "metrics/registry/registry.h"
#include "module/cluster_hooks.h"
#include "netbird/monitor/agent_feed.h"
#include "testing/container_config.h"
#include "testing/db_fixture.h"
#include "testing/failing_disk.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::app::di {
namespace {

log::Logger QuietLogger() { return log::Logger(log::Options{.to_stderr = false}); }

TEST(Container, BuildsWithTheConsensusLayerOff) {
  testing::TempDir dir;
  auto c = NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(c) << c.error().Message();
  Container& container = **c;

  EXPECT_FALSE(container.GetRaftService().Enabled());
  EXPECT_FALSE(container.GetRaftReplicator().Enabled());
  EXPECT_TRUE(container.Find<cluster::raft::Membership>()->MayMintClusterState());
  auto [cluster, node] = container.ServerFacts().identity();
  EXPECT_EQ(cluster, "standalone-" + node);
  EXPECT_FALSE(node.empty());

  EXPECT_EQ(container.Find<cluster::raft::Membership>()->CurrentClusterHMACSecret(),
            "access-secret");
  container.Find<cluster::raft::Membership>()->SetClusterHMACSecret(
      "");  // an empty secret never replaces the one in force
  EXPECT_EQ(container.Find<cluster::raft::Membership>()->CurrentClusterHMACSecret(),
            "access-secret");
  container.Find<cluster::raft::Membership>()->SetClusterHMACSecret("rotated");
  EXPECT_EQ(container.Find<cluster::raft::Membership>()->CurrentClusterHMACSecret(), "rotated");
  EXPECT_EQ(container.Find<cluster::raft::Membership>()->BootSecrets(),
            std::vector<std::string>{"access-secret"});
  EXPECT_TRUE(container.Find<cluster::raft::Membership>()->Close());
}

// Start-up asks the listed subsystems whether they can run with their settings before anything
// is opened: the first refusal stops it, naming what is missing.
TEST(Container, RefusesSettingsAListedSubsystemCannotRunWith) {
  struct Case {
    platform::settings::Texts texts;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{{"RAFT_ENABLED", "true"}, {"RAFT_CLUSTER_ID", "c1"}, {"RAFT_BIND_ADDR", ":7000"}},
       "RAFT_ENABLED=true needs RAFT_NODE_ID set"},
      {{{"RAFT_ENABLED", "true"},
        {"RAFT_CLUSTER_ID", "c1"},
        {"RAFT_NODE_ID", "n1"},
        {"RAFT_BIND_ADDR", ":7000"}},
       ""},
  };
  for (const Case& c : cases) {
    Status st = CheckSettings(c.texts);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

// The ports the server's own stack publishes, which no subsystem may take: its HTTP port, what
// the listed subsystems' settings make it listen on, and the consensus port the set-up proposes.
// In a stack the dashboard is reached at the machine's port the stack publishes it on, not at
// the listen port inside the container.
TEST(Container, TheServersOwnPortsIncludeWhatTheListedSettingsListenOn) {
  struct Case {
    std::string published;
    std::int64_t dashboard;
  } cases[] = {{"", 8080}, {"9443", 9443}};
  for (const Case& c : cases) {
    SCOPED_TRACE("KELDRA_PORT=" + c.published);
    testing::TempDir dir;
    config::Config cfg = testing::ContainerConfig(dir);
    cfg.Addr = ":8080";
    cfg.PublishedPort = c.published;
    cfg.Setup.raft_port = "7100";
    cfg.ModuleSettings["RAFT_BIND_ADDR"] = "0.0.0.0:7000";
    auto made = NewContainer(QuietLogger(), cfg);
    ASSERT_TRUE(made) << made.error().Message();
    std::vector<std::pair<std::int64_t, std::string>> ports;
    for (const module::Server::Port& p : (*made)->ServerFacts().ports)
      ports.emplace_back(p.number, p.what);
    EXPECT_EQ(ports, (std::vector<std::pair<std::int64_t, std::string>>{
                         {c.dashboard, "the dashboard"},
                         {7000, "the cluster's Raft traffic"},
                         {7100, "the cluster's Raft traffic"}}));
    EXPECT_TRUE((*made)->Find<cluster::raft::Membership>()->Close());
  }
}

TEST(Container, FailsWhenTheDatabaseCannotBeOpened) {
  testing::TempDir dir;
  config::Config cfg = testing::ContainerConfig(dir);
  cfg.Database.DSN = dir.Join("missing/dir/stats.db");
  EXPECT_FALSE(NewContainer(QuietLogger(), cfg));
}

TEST(Container, HostStaticsComeFromTheLatestStoredSamples) {
  testing::TempDir dir;
  auto c = NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(c) << c.error().Message();
  Container& container = **c;
  const Context ctx = Context::Background();

  ::keldra::metrics::cpu::CPUMetric cpu;
  cpu.ModelName = "Test CPU 9000";
  cpu.Cores = 12;
  ASSERT_TRUE(
      ::keldra::metrics::cpu::CPURepository(container.GetDB()).SaveCurrentMetric(ctx, cpu, 1));

  cluster::hosts::StaticHardwareSource& statics = *container.Find<metrics::registry::Kinds>();
  cluster::hosts::HostStatics got = statics.HostStatics(ctx, 1);
  EXPECT_EQ(got.CPUModel, "Test CPU 9000");
  EXPECT_EQ(got.CPUCores, 12);
  EXPECT_EQ(got.MemoryTotal, 0u);  // no memory or disk rows: zero, not a failure
  EXPECT_EQ(got.DiskTotal, 0u);

  got = statics.HostStatics(ctx, 99);
  EXPECT_TRUE(got.CPUModel.empty());
  EXPECT_EQ(got.CPUCores, 0);
}

// The composition root hands the host registry and the retention the metric-kind registry's
// tables: removing a host, the orphan sweep and the age limit each reach every one of them.
class RegistryWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewContainer(QuietLogger(), testing::ContainerConfig(dir_));
    ASSERT_TRUE(c) << c.error().Message();
    container_ = std::move(*c);
    Exec("INSERT INTO hosts (id, name, mac_address) VALUES (1, 'h1', 'm1'), (2, 'h2', 'm2')");
  }

  void Exec(const std::string& sql) {
    auto st = container_->GetDB().Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }

  // The kinds' tables whose rows belong to a host.
  static std::vector<const db::Table*> HostTables() {
    std::vector<const db::Table*> out;
    for (const auto& k : metrics::registry::Descriptors()) {
      for (const auto& t : k.tables) {
        if (t.host_rows) out.push_back(&t.table);
      }
    }
    return out;
  }

  // One row of the host in every such table; every number it must carry is `number`.
  void AddRows(long long host_id, long long number) {
    for (const db::Table* t : HostTables()) {
      std::string columns = "host_id", values = std::to_string(host_id);
      for (const db::Column& c : t->columns) {
        const bool key =
            std::find(t->primary_key.begin(), t->primary_key.end(), c.name) != t->primary_key.end();
        if (c.name == "host_id" || !(c.not_null || key)) continue;
        columns += ", " + db::Quote(c.name);
        values +=
            ", " + (c.type == db::ColumnType::kText ? std::string("'x'") : std::to_string(number));
      }
      Exec("INSERT INTO " + t->name + " (" + columns + ") VALUES (" + values + ")");
    }
  }

  long long Rows(const std::string& table, long long host_id) {
    auto n = container_->GetDB().With([&](db::Session& s) -> Result<long long> {
      long long count = 0;
      s.Sql() << "SELECT COUNT(*) FROM " + table + " WHERE host_id = :h", soci::use(host_id),
          soci::into(count);
      return count;
    });
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  testing::TempDir dir_;
  std::unique_ptr<Container> container_;
  const Context ctx_ = Context::Background();
};

TEST_F(RegistryWiringTest, HostRemovalAndRetentionReachEveryRegisteredTable) {
  const long long recent = db::StoredTime(std::chrono::system_clock::now() - std::chrono::hours(1));
  AddRows(2, recent);
  ASSERT_TRUE(container_->Find<cluster::hosts::Service>()->RemoveHost(ctx_, 2));
  for (const db::Table* t : HostTables()) EXPECT_EQ(Rows(t->name, 2), 0) << t->name;

  AddRows(3, recent);  // a host that does not exist
  container_->Find<retention::Service>()->CleanupOrphanMetrics(ctx_);
  for (const db::Table* t : HostTables()) EXPECT_EQ(Rows(t->name, 3), 0) << t->name;

  AddRows(1, 1);  // long past the retention period
  const std::vector<std::string> retained = metrics::registry::RetainedTables();
  auto deleted = container_->Find<retention::Service>()->CleanupBatch(ctx_, 100);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, static_cast<long long>(retained.size()));
  for (const db::Table* t : HostTables()) {
    const bool aged = std::find(retained.begin(), retained.end(), t->name) != retained.end();
    EXPECT_EQ(Rows(t->name, 1), aged ? 0 : 1) << t->name;
  }
}

// The other subsystems' host-owned tables reach the registry and the retention from their owners'
// declarations: a removed host's rows go, and so do those of a host that no longer exists; the
// rows of the hosts that stay stay.
TEST_F(RegistryWiringTest, OtherSubsystemsRowsOfAHostGoWithIt) {
  auto add = [&](long long host) {
    const std::string id = std::to_string(host);
    Exec("INSERT INTO app_backup_runs (job_id, host_id) VALUES ('job-" + id + "', " + id + ")");
    Exec("INSERT INTO netbird_agents (host_id, data) VALUES (" + id + ", 'a')");
    Exec("INSERT INTO netbird_peer_homes (ip, host_id) VALUES ('100.64.0." + id + "', " + id + ")");
  };
  const std::string tables[] = {"app_backup_runs", "netbird_agents", "netbird_peer_homes"};
  add(1);
  add(2);
  ASSERT_TRUE(container_->Find<cluster::hosts::Service>()->RemoveHost(ctx_, 2));
  for (const std::string& t : tables) {
    EXPECT_EQ(Rows(t, 2), 0) << t;
    EXPECT_EQ(Rows(t, 1), 1) << t;
  }

  add(3);  // a host that does not exist
  container_->Find<retention::Service>()->CleanupOrphanMetrics(ctx_);
  for (const std::string& t : tables) {
    EXPECT_EQ(Rows(t, 3), 0) << t;
    EXPECT_EQ(Rows(t, 1), 1) << t;
  }
}

// The registry works through the metric kinds' tables first, then each listed owner's, each with
// the rule its owner declares.
TEST(Container, HostOwnedTablesComeFromTheirOwnersKindsFirst) {
  using enum cluster::hosts::HostRows::OnMerge;
  const std::vector<cluster::hosts::HostOwnedTable> kinds = metrics::registry::HostOwnedTables();
  const std::vector<cluster::hosts::HostOwnedTable> all = modules::HostOwnedTables().tables;
  const struct {
    const char* name;
    cluster::hosts::HostRows::OnMerge on_merge;
  } others[] = {
      // A duplicate of this machine merged into row 1 takes its runs along.
      {"app_backup_runs", kMove},
      {"netbird_agents", kKeep},
      {"netbird_peer_homes", kKeep},
  };
  ASSERT_EQ(all.size(), kinds.size() + std::size(others));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(all[i].name, kinds[i].name);
    EXPECT_EQ(all[i].rows.purge_in_batches, kinds[i].rows.purge_in_batches);
    EXPECT_EQ(all[i].rows.on_merge, kinds[i].rows.on_merge);
  }
  for (std::size_t i = 0; i < std::size(others); ++i) {
    const cluster::hosts::HostOwnedTable& got = all[kinds.size() + i];
    SCOPED_TRACE(got.name);
    EXPECT_EQ(got.name, others[i].name);
    EXPECT_FALSE(got.rows.purge_in_batches);
    EXPECT_EQ(got.rows.on_merge, others[i].on_merge);
  }
}

TEST(Container, TokenLifetimesComeFromTheAccountsSettings) {
  using std::chrono::hours;
  using std::chrono::minutes;
  testing::TempDir dir;
  auto defaults = NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ((*defaults)->Find<auth::users::TokenService>()->AccessTokenTTL(), hours(1));
  EXPECT_EQ((*defaults)->Find<auth::users::TokenService>()->RefreshTokenTTL(), hours(2160));

  testing::TempDir other;
  config::Config cfg = testing::ContainerConfig(other);
  cfg.ModuleSettings = {{"AUTH_ACCESS_TTL", "15m"}, {"AUTH_REFRESH_TTL", "48h"}};
  auto built = NewContainer(QuietLogger(), cfg);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ((*built)->Find<auth::users::TokenService>()->AccessTokenTTL(), minutes(15));
  EXPECT_EQ((*built)->Find<auth::users::TokenService>()->RefreshTokenTTL(), hours(48));
}

// The records the modules bind over the root's live settings follow a settings change made while
// the server runs: the next read sees it, and forgetting it gives the environment back.
TEST(Container, ASettingsChangeReachesTheRecordsTheModulesBindLive) {
  testing::ScopedEnv env;
  env.Unset("KELDRA_IPV4").Unset("KELDRA_APP_PREFIX_GROUPING");
  testing::TempDir dir;
  auto c = NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(c) << c.error().Message();
  const auto& host = *(*c)->Find<const cluster::hosts::SettingsSource>();
  const auto& docker = *(*c)->Find<const metrics::docker::SettingsSource>();
  EXPECT_EQ(host().ipv4, "");
  EXPECT_TRUE(docker().prefix_grouping);

  config::SetRunningValue("KELDRA_IPV4", "10.9.8.7");
  config::SetRunningValue("KELDRA_APP_PREFIX_GROUPING", "off");
  EXPECT_EQ(host().ipv4, "10.9.8.7");
  EXPECT_FALSE(docker().prefix_grouping);

  config::ClearRunningValue("KELDRA_IPV4");
  config::ClearRunningValue("KELDRA_APP_PREFIX_GROUPING");
  EXPECT_EQ(host().ipv4, "");
  EXPECT_TRUE(docker().prefix_grouping);
  EXPECT_TRUE((*c)->Find<cluster::raft::Membership>()->Close());
}

// Every write that hands back the new row's id (accounts, refresh tokens, invitations, hosts)
// fails when the disk takes nothing, and leaves no row behind: a caller told "done" must find
// the row later.
TEST(Container, WritesThatReturnAnIdFailWhenTheDiskIsFull) {
  testing::TempDir dir;
  auto c = NewContainer(QuietLogger(), testing::ContainerConfig(dir));
  ASSERT_TRUE(c) << c.error().Message();
  db::Database& db = (*c)->GetDB();
  const Context ctx = Context::Background();
  auto users = auth::users::NewUserRepository(db);
  auto refresh = auth::users::NewRefreshTokenRepository(db);
  auto invitations = auth::invitations::NewRepository(db);
  auto hosts = cluster::hosts::NewRepository(db);
  auth::users::User owner{
      .Email = "owner@example.com", .PasswordHash = "$2b$10$x", .Role = "ADMIN"};
  ASSERT_TRUE(users->Create(ctx, owner));

  struct Case {
    const char* name;
    std::function<Status()> write;
    const char* table;
  } cases[] = {
      {"account",
       [&]() -> Status {
         auth::users::User u{
             .Email = "new@example.com", .PasswordHash = "$2b$10$y", .Role = "USER"};
         return users->Create(ctx, u);
       },
       "user_accounts"},
      {"refresh token",
       [&]() -> Status {
         auth::users::RefreshToken t{.UserID = owner.ID,
                                     .JTI = "jti-1",
                                     .TokenHash = std::string(64, 'a'),
                                     .ExpiresAt = std::chrono::system_clock::now()};
         return refresh->Create(ctx, t);
       },
       "user_refresh_tokens"},
      {"invitation",
       [&]() -> Status {
         auth::invitations::UserInvitation inv{
             .Token = std::string(64, 'b'), .Email = "friend@example.com", .CreatedBy = owner.ID};
         return invitations->Create(ctx, inv);
       },
       "user_invitations"},
      {"host",
       [&]() -> Status {
         auto h = hosts->UpsertHost(
             ctx, {.Name = "remote", .MacAddress = "02:00:00:00:00:09", .OS = "linux"});
         if (!h) return Fail(h.error());
         return Ok();
       },
       "hosts"},
  };
  auto count = [&](const char* table) {
    long long n = -1;
    (void)db.With([&](db::Session& s) -> Status {
      s.Sql() << std::string("SELECT COUNT(*) FROM ") + table, soci::into(n);
      return Ok();
    });
    return n;
  };
  for (const Case& k : cases) {
    const long long before = count(k.table);
    ASSERT_GE(before, 0) << k.table;
    Status st = Ok();
    {
      testing::FailingDiskWrites full;
      st = k.write();
    }
    EXPECT_FALSE(st) << k.name << ": reported success with nothing stored";
    EXPECT_EQ(count(k.table), before) << k.name;
  }
}

}  // namespace
}  // namespace keldra::app::di
