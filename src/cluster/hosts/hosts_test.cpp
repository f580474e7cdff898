/*
 * Tests the host repository on a real test database: which reports are taken as the same machine,
 * what a report may overwrite, and what happens to rows that belong to a host when it is merged or
 * removed. A test lays down rows either through the repository or with raw SQL where it needs a
 * state the repository would not write, makes one call, and reads the result back. Row 1 stands
 * for this machine and has rules of its own. A fake clock makes the times exact, and a hook called
 * after each purge batch lets a test act in the middle of a removal.
 */
#include <gtest/gtest.h>

#include "testing/fake_clock.h"

#include <mutex>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/identity.h"
#include "cluster/hosts/repository.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "testing/db_fixture.h"
#include "testing/record_round_trip.h"

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;

// Start of the fake clock. Expected times are written as offsets from it, such as kHostsT0 + 1min
// after an Advance of one minute.
const TimePoint kHostsT0 = TimePoint{} + 1'765'720'000s;

// A report as an agent sends it. host_id is the machine's own identifier, stored as SystemHostID,
// and not the row's number. Leaving it and uuid empty gives a report without identity, which the
// repository can match by MAC or name alone.
HostInfo Agent(std::string name, std::string mac, std::string host_id = "", std::string uuid = "") {
  HostInfo info;
  info.Name = std::move(name);
  info.MacAddress = std::move(mac);
  info.HostID = std::move(host_id);
  info.HardwareUUID = std::move(uuid);
  info.OS = "linux";
  info.Platform = "debian";
  info.BootTime = 1'700'000'000;
  return info;
}

// A report as a connector sends it. The parent MAC is in upper case on purpose: the tests expect
// it back in lower case. status matters beyond its own column, since it decides whether a new row
// counts as seen.
ConnectorHostInfo Guest(std::string name, std::string mac, std::string external_id,
                        std::string status = "running", std::string origin = "") {
  ConnectorHostInfo info;
  info.Name = std::move(name);
  info.MacAddress = std::move(mac);
  info.ExternalID = std::move(external_id);
  info.GuestStatus = std::move(status);
  info.OriginCluster = std::move(origin);
  info.HostType = "qemu";
  info.ParentMAC = "AA:AA:AA:AA:AA:01";
  info.OS = "linux";
  return info;
}

// The tables whose rows follow a host, as the composition root hands them over (the metric
// kinds' and NetBird's).
constexpr std::string_view kCPUMetricsTable = "cpu_metrics";
constexpr std::string_view kMemoryMetricsTable = "memory_metrics";
constexpr std::string_view kHostMetricDetailsTable = "host_metric_details";
constexpr std::string_view kDockerContainerEntitiesTable = "docker_container_entities";
constexpr std::string_view kNetbirdAgentsTable = "netbird_agents";

// What a merge does with each table's rows: samples move to the surviving host, the metric details
// are dropped, and the NetBird tables carry kKeep. Tests create only the tables they need, so the
// repository also has to pass over the listed ones that do not exist.
std::vector<HostOwnedTable> HostOwned() {
  using enum HostRows::OnMerge;
  const HostRows samples{.purge_in_batches = true, .on_merge = kMove};
  return {{"cpu_metrics", samples},
          {"memory_metrics", samples},
          {"disk_metrics", samples},
          {"network_metrics", samples},
          {"gpu_metrics", samples},
          {"docker_metrics", samples},
          {"docker_container_entities", samples},
          {"host_metric_details", {.purge_in_batches = false, .on_merge = kDrop}},
          {"netbird_agents", {.purge_in_batches = false, .on_merge = kKeep}},
          {"netbird_peer_homes", {.purge_in_batches = false, .on_merge = kKeep}}};
}

// host_id, timestamp and a value, keyed like the real metric tables.
db::Table MetricTable(std::string_view name) {
  // The key of host and timestamp is what makes a merge interesting: two hosts with a sample at
  // the same time cannot both keep it once the rows belong to one host.
  return db::Table{
      .name = std::string(name),
      .columns = {{.name = "host_id", .type = db::ColumnType::kInteger, .not_null = true},
                  {.name = "timestamp", .type = db::ColumnType::kInteger, .not_null = true},
                  {.name = "value", .type = db::ColumnType::kReal}},
      .primary_key = {"host_id", "timestamp"},
  };
}

class HostsRepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), PendingChangesTable()));
    // The hook records each batch and then calls on_batch_, which is looked up at each call, so a
    // test may set it after SetUp. That is how a test gets in between two batches, to cancel or to
    // write as a competitor.
    repo_ = NewRepository(Db(), {.clock = &clock_,
                                 .on_purge_batch =
                                     [this](std::string_view table, long long n) {
                                       batches_.emplace_back(std::string(table), n);
                                       if (on_batch_) on_batch_(table, n);
                                     },
                                 .host_owned = HostOwned()});
  }

  // All tables get the same three columns whatever they hold in production; for these tests the
  // owning host, the time and a value are enough.
  void CreateTables(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) ASSERT_TRUE(db::AutoMigrate(Db(), MetricTable(name)));
  }

  // count samples of one host in consecutive timestamps starting at first.
  void AddSamples(std::string_view table, HostID host, long long first, long long count,
                  double value = 1.0) {
    // The recursive query counts n from 0 to count - 1, so first 0 and count 4 give timestamps 0
    // to 3. The first row does not depend on count, which therefore has to be at least 1. One
    // statement keeps thousands of samples quick to write.
    auto st = Db().With([&](db::Session& s) -> Status {
      long long h = static_cast<long long>(host);
      s.Sql() << "INSERT INTO " + std::string(table) +
                     " (host_id, \"timestamp\", value) WITH RECURSIVE seq(n) AS (SELECT 0 UNION "
                     "ALL SELECT n + 1 FROM seq WHERE n + 1 < :count) SELECT CAST(:host AS "
                     "bigint), :first + n, CAST(:value AS double precision) FROM seq",
          soci::use(count, "count"), soci::use(h, "host"), soci::use(first, "first"),
          soci::use(value, "value");
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Counts the samples of one host. A failed query gives -1, which cannot be mistaken for a host
  // without rows.
  long long Rows(std::string_view table, HostID host) {
    auto n = Db().With([&](db::Session& s) -> Result<long long> {
      long long h = static_cast<long long>(host), count = 0;
      s.Sql() << "SELECT count(*) FROM " + std::string(table) + " WHERE host_id = :h",
          soci::use(h, "h"), soci::into(count);
      return count;
    });
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  // Reads one sample's value, to tell whose row survived when two hosts had one at the same
  // timestamp.
  double Value(std::string_view table, HostID host, long long ts) {
    auto v = Db().With([&](db::Session& s) -> Result<double> {
      long long h = static_cast<long long>(host);
      double value = 0;
      s.Sql() << "SELECT value FROM " + std::string(table) +
                     " WHERE host_id = :h AND \"timestamp\" = :t",
          soci::use(h, "h"), soci::use(ts, "t"), soci::into(value);
      return value;
    });
    EXPECT_TRUE(v) << v.error().Message();
    return v.value_or(-1);
  }

  // A row written behind the repository's back, as an older release or another node left it.
  void Put(const Host& h) {
    auto st = Db().With([&](db::Session& s) -> Status {
      // One time serves as created, updated and last seen; without CreatedAt it is the epoch. The
      // MAC is written as given, so a test wanting the repository's spelling has to pass lower
      // case.
      long long id = static_cast<long long>(h.ID), created = db::StoredTime(h.CreatedAt);
      s.Sql() << "INSERT INTO hosts (id, name, mac_address, system_host_id, hardware_uuid, "
                 "host_type, parent_mac, source, external_id, guest_status, origin_cluster, "
                 "created_at, updated_at, last_seen, boot_time) VALUES (:id, :name, :mac, :sys, "
                 ":uuid, :type, :parent, :source, :ext, :status, :origin, :created, :updated, "
                 ":seen, 0)",
          soci::use(id, "id"), soci::use(h.Name, "name"), soci::use(h.MacAddress, "mac"),
          soci::use(h.SystemHostID, "sys"), soci::use(h.HardwareUUID, "uuid"),
          soci::use(h.HostType, "type"), soci::use(h.ParentMAC, "parent"),
          soci::use(h.Source, "source"), soci::use(h.ExternalID, "ext"),
          soci::use(h.GuestStatus, "status"), soci::use(h.OriginCluster, "origin"),
          soci::use(created, "created"), soci::use(created, "updated"), soci::use(created, "seen");
      // On PostgreSQL an insert with an explicit id does not advance the sequence. Without this
      // the next numbered insert could take an id already in use; after Put of id 2 alone it must
      // get 3.
      if (s.IsPostgres()) {
        long long ignored = 0;
        s.Sql() << "SELECT setval(pg_get_serial_sequence('hosts', 'id'), (SELECT MAX(id) FROM "
                   "hosts))",
            soci::into(ignored);
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  void Exec(const std::string& sql) {
    auto st = Db().Exec(sql);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // A missing row is recorded as a failure and an empty Host returned, so the comparisons that
  // follow still run and show what else differs.
  Host Get(HostID id) {
    auto h = repo_->GetHostByID(ctx_, id);
    EXPECT_TRUE(h) << "host " << id << ": " << h.error().Message();
    return h.value_or(Host{});
  }

  // Only "record not found" counts as gone. Any other error fails the test, as a broken query
  // would otherwise pass for a successful deletion.
  bool Exists(HostID id) {
    auto h = repo_->GetHostByID(ctx_, id);
    EXPECT_TRUE(h || h.error().Is(db::kErrRecordNotFound)) << h.error().Message();
    return h.has_value();
  }

  long long HostCount() {
    auto all = repo_->GetAllHosts(ctx_);
    EXPECT_TRUE(all) << all.error().Message();
    return all ? static_cast<long long>(all->size()) : -1;
  }

  // Registers this machine as row 1.
  Host Local(const HostInfo& info) {
    // Returns what the call answered and not a fresh read. Tests that care whether the two agree
    // compare it with Get(1).
    auto h = repo_->UpsertLocalHost(ctx_, info);
    EXPECT_TRUE(h) << h.error().Message();
    return h.value_or(Host{});
  }

  // The repository keeps the address of clock_, so the clock is declared first and outlives it.
  Context ctx_ = Context::Background();
  keldra::testing::FakeClock clock_{kHostsT0};
  std::unique_ptr<Repository> repo_;
  std::vector<std::pair<std::string, long long>> batches_;
  std::function<void(std::string_view, long long)> on_batch_;
};

TEST_P(HostsRepositoryTest, SchemaKeepsMACUniqueAndNamesShared) {
  Put({.ID = 2, .Name = "web", .MacAddress = "bc:24:11:00:00:01"});
  Put({.ID = 3, .Name = "web", .MacAddress = "bc:24:11:00:00:02"});
  // Id 4 and the name "other" are free, so the MAC is the only thing the insert can violate. The
  // two rows named "web" above went in without complaint.
  auto dup = Db().Exec(
      "INSERT INTO hosts (id, name, mac_address) VALUES (4, 'other', 'bc:24:11:00:00:01')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(db::kErrConstraint)) << dup.error().Message();
}

TEST_P(HostsRepositoryTest, LocalHostIsCreatedAsRow1AndRefreshed) {
  HostInfo info = Agent("node1", "AA:BB:CC:DD:EE:01", "hid-1", "uuid-1");
  // A registration of this machine drops the origin: row 1 is expected with none.
  info.OriginCluster = "ignored";
  Host created = Local(info);
  EXPECT_EQ(created.ID, 1u);
  EXPECT_EQ(created.MacAddress, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(created.Source, "agent");
  EXPECT_EQ(created.OriginCluster, "");
  EXPECT_EQ(created.SystemHostID, "hid-1");
  EXPECT_EQ(created.LastSeen, kHostsT0);
  EXPECT_EQ(Get(1).MacAddress, "aa:bb:cc:dd:ee:01");

  clock_.Advance(1min);
  HostInfo again = Agent("node1-renamed", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1");
  // The reported boot time differs by 2 s, as when it is computed from a running uptime. It counts
  // as the same boot, so the stored value stays; otherwise the boot time would wander with each
  // report.
  again.BootTime = info.BootTime + 2;  // drift, not a reboot
  // An empty field in a registration is a fact too and replaces the old value, here "debian".
  again.Platform = "";
  Host refreshed = Local(again);
  Host stored = Get(1);
  EXPECT_EQ(stored.Name, "node1-renamed");
  EXPECT_EQ(stored.Platform, "");
  EXPECT_EQ(stored.BootTime, info.BootTime);
  EXPECT_EQ(stored.CreatedAt, kHostsT0);
  EXPECT_EQ(stored.LastSeen, kHostsT0 + 1min);
  // The returned Host must match the stored row in all that ToJson writes, including the boot time
  // that was kept and not taken from the report.
  EXPECT_EQ(ToJson(refreshed).dump(), ToJson(stored).dump());

  // Row 1 took its id explicitly; the next numbered row must not collide with it.
  auto other = repo_->UpsertHost(ctx_, Agent("node2", "aa:bb:cc:dd:ee:02", "hid-2"));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->ID, 2u);
}

// Row 1 does not exist yet, so leftovers of this machine have to make way. A row goes if it holds
// the reported MAC, or if it has the same name and also shares the machine's identity. The name
// alone is not enough, since names are not unique.
TEST_P(HostsRepositoryTest, FirstRegistrationReclaimsRowsOfThisMachineOnly) {
  CreateTables({kCPUMetricsTable});
  // Holds this machine's MAC: removed with its samples.
  Put({.ID = 2, .Name = "old-node", .MacAddress = "aa:bb:cc:dd:ee:01", .Source = "connector"});
  AddSamples(kCPUMetricsTable, 2, 0, 10);
  // Same name, another machine: kept.
  Put({.ID = 3, .Name = "node1", .MacAddress = "bc:24:11:00:00:03", .SystemHostID = "other"});
  AddSamples(kCPUMetricsTable, 3, 0, 10);
  // Same name, no identity: kept.
  Put({.ID = 4, .Name = "node1", .MacAddress = "bc:24:11:00:00:04"});
  // Same name and same machine: removed.
  Put({.ID = 5, .Name = "node1", .MacAddress = "bc:24:11:00:00:05", .HardwareUUID = "uuid-1"});

  Host row1 = Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1"));
  EXPECT_EQ(row1.ID, 1u);
  EXPECT_FALSE(Exists(2));
  EXPECT_EQ(Rows(kCPUMetricsTable, 2), 0);
  EXPECT_TRUE(Exists(3));
  EXPECT_EQ(Rows(kCPUMetricsTable, 3), 10);
  EXPECT_TRUE(Exists(4));
  EXPECT_FALSE(Exists(5));
}

// This machine reports a MAC that a connector row holds. That row has no identity speaking against
// it, so it is taken as a duplicate: its link moves to row 1, its samples follow and the row
// disappears.
TEST_P(HostsRepositoryTest, RegistrationMergesConnectorDuplicateIntoRow1) {
  CreateTables({kCPUMetricsTable, kMemoryMetricsTable, kHostMetricDetailsTable});
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
  Put({.ID = 2,
       .Name = "node1-vm",
       .MacAddress = "bc:24:11:00:00:02",
       .HostType = "qemu",
       .ParentMAC = "aa:aa:aa:aa:aa:01",
       .Source = "connector",
       .ExternalID = "proxmox:fp/lab/qemu/101",
       .GuestStatus = "running"});
  AddSamples(kCPUMetricsTable, 1, 2, 1, 9.0);  // row 1's own sample at timestamp 2
  AddSamples(kCPUMetricsTable, 2, 0, 4, 1.0);  // timestamps 0..3, one colliding
  AddSamples(kMemoryMetricsTable, 2, 0, 5);
  AddSamples(kHostMetricDetailsTable, 2, 0, 3);

  clock_.Advance(1min);
  // Reported in upper case while row 2 holds it in lower case, so the duplicate is found only if
  // the MAC is normalised first.
  auto merged = repo_->UpsertLocalHost(ctx_, Agent("node1", "BC:24:11:00:00:02", "hid-1"));
  ASSERT_TRUE(merged) << merged.error().Message();
  Host row1 = Get(1);
  EXPECT_EQ(row1.MacAddress, "bc:24:11:00:00:02");
  // The combined source says that both an agent and a connector know the row. The external id,
  // type and guest status come from the row merged in.
  EXPECT_EQ(row1.Source, "agent+connector");
  EXPECT_EQ(row1.ExternalID, "proxmox:fp/lab/qemu/101");
  EXPECT_EQ(row1.HostType, "qemu");
  EXPECT_EQ(row1.GuestStatus, "running");
  EXPECT_EQ(row1.LastSeen, kHostsT0 + 1min);
  EXPECT_EQ(ToJson(*merged).dump(), ToJson(row1).dump());
  EXPECT_FALSE(Exists(2));
  // Row 2 had timestamps 0, 1, 2 and 3, row 1 only 2. After the move row 1 has its own sample at 2
  // and the others at 0, 1 and 3: four rows, not five.
  EXPECT_EQ(Rows(kCPUMetricsTable, 1), 4);
  EXPECT_EQ(Value(kCPUMetricsTable, 1, 2), 9.0) << "row 1's own sample wins a collision";
  EXPECT_EQ(Rows(kCPUMetricsTable, 2), 0);
  EXPECT_EQ(Rows(kMemoryMetricsTable, 1), 5);
  // Neither moved nor left behind: the details table is marked kDrop.
  EXPECT_EQ(Rows(kHostMetricDetailsTable, 1), 0);
  EXPECT_EQ(Rows(kHostMetricDetailsTable, 2), 0);
}

// A merge is all or nothing. The owned tables are listed with cpu_metrics before gpu_metrics, so
// the CPU samples have already moved when the second table fails and must come back.
TEST_P(HostsRepositoryTest, FailedMergeMovesNothing) {
  CreateTables({kCPUMetricsTable});
  // A table whose move fails after cpu_metrics has moved: a unique label per host.
  Exec(
      "CREATE TABLE gpu_metrics (host_id bigint NOT NULL, \"timestamp\" bigint NOT NULL, label "
      "text, PRIMARY KEY (host_id, \"timestamp\"))");
  Exec("CREATE UNIQUE INDEX idx_gpu_label ON gpu_metrics (host_id, label)");
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
  Put({.ID = 2,
       .Name = "vm",
       .MacAddress = "bc:24:11:00:00:02",
       .Source = "connector",
       .ExternalID = "proxmox:fp/lab/qemu/101"});
  AddSamples(kCPUMetricsTable, 2, 0, 7);
  // The timestamps differ, so the primary key is no obstacle. The clash comes from the label:
  // giving the second row to host 1 would make (1, 'gpu0') appear twice in the unique index.
  Exec("INSERT INTO gpu_metrics VALUES (1, 1, 'gpu0')");
  Exec("INSERT INTO gpu_metrics VALUES (2, 2, 'gpu0')");

  auto merged = repo_->UpsertLocalHost(ctx_, Agent("node1", "bc:24:11:00:00:02", "hid-1"));
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().Is(db::kErrConstraint)) << merged.error().Message();
  // The message names the step, the table and the duplicate's id, so a failing merge can be traced
  // to the rows that stopped it.
  EXPECT_TRUE(merged.error().Message().starts_with("re-home gpu_metrics of duplicate host 2: "))
      << merged.error().Message();
  // All seven are with host 2 again and none with host 1: the move was undone together with the
  // failed one.
  EXPECT_EQ(Rows(kCPUMetricsTable, 2), 7);
  EXPECT_EQ(Rows(kCPUMetricsTable, 1), 0);
  EXPECT_TRUE(Exists(2));
  // The registration fails as a whole too; row 1 has neither the new MAC nor the link.
  EXPECT_EQ(Get(1).MacAddress, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(Get(1).ExternalID, "");
}

// Counterpart to the merge: the reported MAC belongs to a row that may be another machine, either
// because its identity differs or because an agent wrote it. A connector row without identity
// would have been merged. Here row 1 keeps its old MAC, since the column is unique, but takes the
// other reported facts.
TEST_P(HostsRepositoryTest, RegistrationLeavesAnotherMachinesMAC) {
  struct Case {
    const char* what;
    Host holder;
  } cases[] = {
      {"holder with another identity",
       {.ID = 2,
        .Name = "db",
        .MacAddress = "bc:24:11:00:00:02",
        .SystemHostID = "hid-2",
        .Source = "connector"}},
      {"agent holder without identity",
       {.ID = 2, .Name = "db", .MacAddress = "bc:24:11:00:00:02", .Source = "agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ids are given explicitly, so the rows of the previous case have to go first.
    Exec("DELETE FROM hosts");
    Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
    Put(c.holder);
    Host row1 = Local(Agent("node1-new", "bc:24:11:00:00:02", "hid-1"));
    EXPECT_EQ(row1.MacAddress, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(Get(1).Name, "node1-new");
    EXPECT_EQ(Get(2).MacAddress, "bc:24:11:00:00:02");
    EXPECT_EQ(Get(2).Name, "db");
  }
}

TEST_P(HostsRepositoryTest, AgentUpsertOfKnownMACOverwritesReportedFactsOnly) {
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
  // The connector creates the row first; the agent then reports the same MAC and joins that row,
  // so both sources have written to it before the second agent report comes.
  auto linked = repo_->UpsertConnectorHost(
      ctx_, Guest("web", "bc:24:11:00:00:02", "proxmox:fp/lab/qemu/101"));
  ASSERT_TRUE(linked) << linked.error().Message();
  // Gives the row a system id and an origin, so that the next report has something to clear.
  auto first = repo_->UpsertHost(ctx_, [] {
    HostInfo i = Agent("web", "bc:24:11:00:00:02", "hid-2");
    i.OriginCluster = "c2";
    return i;
  }());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->OriginCluster, "c2");

  // Carries no system id, no origin, no OS and no platform. These belong to the agent and are
  // overwritten with nothing, while type, parent, external id and guest status came from the
  // connector and have to stay.
  HostInfo empty = Agent("web-renamed", "BC:24:11:00:00:02");
  empty.OS = "";
  empty.Platform = "";
  auto got = repo_->UpsertHost(ctx_, empty);
  ASSERT_TRUE(got) << got.error().Message();
  Host h = Get(linked->ID);
  EXPECT_EQ(h.Name, "web-renamed");
  EXPECT_EQ(h.OS, "");
  EXPECT_EQ(h.SystemHostID, "");
  EXPECT_EQ(h.OriginCluster, "");
  EXPECT_EQ(h.Source, "agent+connector");
  EXPECT_EQ(h.HostType, "qemu");
  EXPECT_EQ(h.ParentMAC, "aa:aa:aa:aa:aa:01");
  EXPECT_EQ(h.ExternalID, "proxmox:fp/lab/qemu/101");
  EXPECT_EQ(h.GuestStatus, "running");
}

// The reported MAC leads to no usable row, so the row is found by its name together with the
// hardware UUID. Whether it moves to the new MAC depends on that MAC being free.
TEST_P(HostsRepositoryTest, AgentUpsertFindsSameMachineByName) {
  struct Case {
    const char* what;
    bool new_mac_taken;
    std::string want_mac;
  } cases[] = {
      {"new MAC free: row moves to it", false, "bc:24:11:00:00:99"},
      {"new MAC held by row 1: row keeps its MAC", true, "bc:24:11:00:00:02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM hosts");
    Put({.ID = 1, .Name = "node1", .MacAddress = "aa:bb:cc:dd:ee:01", .SystemHostID = "hid-1"});
    Put({.ID = 2,
         .Name = "db",
         .MacAddress = "bc:24:11:00:00:02",
         .HardwareUUID = "uuid-db",
         .Source = "agent"});
    // Any other holder of the MAC would have been matched by MAC first; row 1 is left out there.
    HostInfo info =
        Agent("db", c.new_mac_taken ? "aa:bb:cc:dd:ee:01" : "bc:24:11:00:00:99", "", "uuid-db");
    // Changed in both cases, to show that the row is updated even where its MAC cannot be.
    info.OS = "freebsd";
    auto got = repo_->UpsertHost(ctx_, info);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, 2u);
    EXPECT_EQ(Get(2).MacAddress, c.want_mac);
    EXPECT_EQ(Get(2).OS, "freebsd");
  }
}

// UpsertHost serves reports about other machines, but one may describe this machine. It then
// answers row 1 without writing to it; changes to that row are left to UpsertLocalHost. A matching
// name is enough when the report has no identity, even with an unknown MAC.
TEST_P(HostsRepositoryTest, AgentUpsertRecognisesRow1) {
  struct Case {
    const char* what;
    HostInfo info;
  } cases[] = {
      {"own MAC and identity", Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1")},
      {"own name, no identity", Agent("node1", "bc:24:11:00:00:77")},
      {"own MAC in upper case with its host id", Agent("node1", "AA:BB:CC:DD:EE:01", "hid-1")},
  };
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1"));
  Host before = Get(1);
  // An hour later, so a write that touched only the updated or last-seen time would show in the
  // comparison at the end.
  clock_.Advance(1h);
  for (const Case& c : cases) {
    auto got = repo_->UpsertHost(ctx_, c.info);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got->ID, 1u) << c.what;
  }
  EXPECT_EQ(HostCount(), 1);
  EXPECT_EQ(ToJson(Get(1)).dump(), ToJson(before).dump()) << "row 1 is never written";
}

TEST_P(HostsRepositoryTest, AgentUpsertOfAnotherMachineWithRow1MACGetsSyntheticMAC) {
  Local(Agent("node", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1"));
  // Same name and same MAC as row 1, but both identifiers differ, as with cloned machines. It has
  // to become a row of its own, and since the MAC is unique it cannot keep the reported one.
  HostInfo other = Agent("node", "aa:bb:cc:dd:ee:01", "hid-2", "uuid-2");
  other.OriginCluster = "c2";
  auto got = repo_->UpsertHost(ctx_, other);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, 2u);
  EXPECT_EQ(got->MacAddress, AgentSyntheticMAC(other));
  // The name is taken as well, so it gets the last two octets of the reported aa:bb:cc:dd:ee:01 as
  // a suffix.
  EXPECT_EQ(got->Name, "node [ee:01]");
  EXPECT_EQ(got->OriginCluster, "c2");
  EXPECT_EQ(ToJson(Get(2)).dump(), ToJson(*got).dump());
}

// A report with a foreign origin may name the same MAC, name and external id as this machine and
// still means another one. It gets its own row, and a link that row 1 carried under that external
// id is taken off.
TEST_P(HostsRepositoryTest, ConnectorReportFromAnotherClusterNeverRewritesRow1) {
  struct Case {
    const char* what;
    bool row1_linked;
  } cases[] = {{"row 1 unlinked", false}, {"row 1 carries the reported external id", true}};
  const std::string ext = "proxmox:fp/node/node1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM hosts");
    Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
    if (c.row1_linked) {
      // Without an origin the report counts as this cluster's own and links row 1. That sets up
      // the harder case, in which the external id is already in use here.
      ASSERT_TRUE(repo_->UpsertConnectorHost(ctx_, Guest("node1", "aa:bb:cc:dd:ee:01", ext)));
      ASSERT_EQ(Get(1).Source, "agent+connector");
    }
    auto got =
        repo_->UpsertConnectorHost(ctx_, Guest("node1", "aa:bb:cc:dd:ee:01", ext, "running", "c2"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->ID, 1u);
    // Row 1 holds the real MAC, so the new row gets one derived from origin, external id and name.
    // Derived values are repeatable, so the test can compute the same one.
    EXPECT_EQ(got->MacAddress, ConnectorSyntheticMAC("c2", ext, "node1"));
    EXPECT_EQ(got->OriginCluster, "c2");
    EXPECT_EQ(got->Source, "connector");
    Host row1 = Get(1);
    // Expected in both cases: never linked in the first, unlinked again in the second.
    EXPECT_EQ(row1.Source, "agent");
    EXPECT_EQ(row1.ExternalID, "");
    EXPECT_EQ(row1.HostType, "");
    EXPECT_EQ(row1.MacAddress, "aa:bb:cc:dd:ee:01");
  }
}

TEST_P(HostsRepositoryTest, ConnectorReportFromThisClusterLinksRow1) {
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
  // From here on "c1" means this cluster, so an origin of "c1" and an empty one are treated alike.
  repo_->SetLocalClusterID("c1");
  for (const char* origin : {"", "c1"}) {
    SCOPED_TRACE(origin);
    auto got = repo_->UpsertConnectorHost(
        ctx_, Guest("pve-name", "AA:BB:CC:DD:EE:01", "proxmox:fp/node/pve", "online", origin));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, 1u);
    Host row1 = Get(1);
    EXPECT_EQ(row1.Source, "agent+connector");
    EXPECT_EQ(row1.ExternalID, "proxmox:fp/node/pve");
    EXPECT_EQ(row1.ParentMAC, "aa:aa:aa:aa:aa:01");
    // The origin is stored as reported, although both spellings mean this cluster. Name and MAC
    // stay the agent's, while the connector said "pve-name".
    EXPECT_EQ(row1.OriginCluster, origin);
    EXPECT_EQ(row1.Name, "node1");
    EXPECT_EQ(row1.MacAddress, "aa:bb:cc:dd:ee:01");
  }
  EXPECT_EQ(HostCount(), 1);
}

// The MAC of a row known only to a connector follows the report with limits: a well-formed MAC
// replaces what is there, a malformed one replaces only another malformed one, an empty report
// changes nothing, and a MAC held by another row is not taken.
TEST_P(HostsRepositoryTest, ConnectorOnlyRowMACRules) {
  const std::string ext = "proxmox:fp/lab/qemu/101";
  struct Case {
    const char* what;
    std::string stored, reported, want;
  } cases[] = {
      {"real MAC survives a malformed one", "bc:24:11:00:00:01", "bc-24-11", "bc:24:11:00:00:01"},
      {"malformed MAC gives way to a real one", "bc-24-11", "BC:24:11:00:00:02",
       "bc:24:11:00:00:02"},
      {"malformed MAC gives way to anything non-empty", "bc-24-11", "other", "other"},
      {"empty report keeps the MAC", "bc:24:11:00:00:01", "", "bc:24:11:00:00:01"},
      {"real MAC moves to a free real MAC", "bc:24:11:00:00:01", "bc:24:11:00:00:03",
       "bc:24:11:00:00:03"},
      {"MAC held by another row is not taken", "bc-24-11", "aa:bb:cc:dd:ee:01", "bc-24-11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM hosts");
    Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
    auto created = repo_->UpsertConnectorHost(ctx_, Guest("web01", c.stored, ext));
    ASSERT_TRUE(created) << created.error().Message();
    // Makes sure that the malformed values are stored as they are; otherwise the cases starting
    // from "bc-24-11" would not test what they say.
    ASSERT_EQ(created->MacAddress, c.stored);
    // The same external id ties this report to the row just made, whatever its MAC says.
    auto got = repo_->UpsertConnectorHost(ctx_, Guest("web01", c.reported, ext));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, created->ID);
    EXPECT_EQ(Get(created->ID).MacAddress, c.want);
  }
}

// A connector may report a guest that is switched off. Only "running" and "online" count as a sign
// of life; otherwise the new row starts at the epoch, as never seen, and does not look alive
// because it was just created.
TEST_P(HostsRepositoryTest, NewConnectorHostLastSeenFollowsGuestStatus) {
  struct Case {
    std::string status;
    TimePoint want;
  } cases[] = {
      {"stopped", TimePoint{}}, {"running", kHostsT0}, {"online", kHostsT0}, {"", TimePoint{}}};
  int n = 0;
  for (const Case& c : cases) {
    // A new external id per case, from lab/qemu/1 to lab/qemu/4, makes each report create a row of
    // its own. It also keeps the derived MACs apart, as all four report an empty one.
    std::string ext = "proxmox:fp/lab/qemu/" + std::to_string(++n);
    auto got = repo_->UpsertConnectorHost(ctx_, Guest("vm", "", ext, c.status));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Get(got->ID).LastSeen, c.want) << c.status;
    EXPECT_EQ(got->MacAddress, ConnectorSyntheticMAC("", ext, "vm")) << "empty MAC";
  }
}

TEST_P(HostsRepositoryTest, NewConnectorHostGetsFreeNameFromExternalIDSuffix) {
  Local(Agent("web01", "aa:bb:cc:dd:ee:01", "hid-1"));
  auto got = repo_->UpsertConnectorHost(
      ctx_, Guest("web01", "bc:24:11:00:00:02", "proxmox:fp/lab/qemu/101"));
  ASSERT_TRUE(got) << got.error().Message();
  // Row 1 has the name already, so the guest gets the part of its external id after "proxmox:fp/"
  // as a suffix, which tells it from other guests of that name.
  EXPECT_EQ(got->Name, "web01 [lab/qemu/101]");
  // Its own later reports keep the plain name when nobody else carries it.
  auto again = repo_->UpsertConnectorHost(
      ctx_, Guest("web02", "bc:24:11:00:00:02", "proxmox:fp/lab/qemu/101"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "web02");
}

TEST_P(HostsRepositoryTest, ConnectorReportOfAnOldDuplicateOfThisMachineCollapsesIntoRow1) {
  CreateTables({kCPUMetricsTable});
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1"));
  // An old row of this machine: its hardware UUID is row 1's, its MAC is not. The connector's
  // report matches this row by MAC and external id, yet the link has to end up on row 1 and the
  // old row has to go with its samples.
  Put({.ID = 2,
       .Name = "node1",
       .MacAddress = "bc:24:11:00:00:02",
       .HardwareUUID = "uuid-1",
       .Source = "agent",
       .ExternalID = "proxmox:fp/node/node1"});
  AddSamples(kCPUMetricsTable, 2, 0, 3);
  auto got = repo_->UpsertConnectorHost(
      ctx_, Guest("node1", "bc:24:11:00:00:02", "proxmox:fp/node/node1"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, 1u);
  EXPECT_FALSE(Exists(2));
  EXPECT_EQ(Rows(kCPUMetricsTable, 2), 0);
  EXPECT_EQ(Get(1).ExternalID, "proxmox:fp/node/node1");
  EXPECT_EQ(Get(1).Source, "agent+connector");
}

TEST_P(HostsRepositoryTest, InsertThatLosesARaceForTheMACFailsWithConstraintError) {
  CreateTables({kCPUMetricsTable});
  Put({.ID = 2, .Name = "stale", .MacAddress = "aa:bb:cc:dd:ee:01"});
  AddSamples(kCPUMetricsTable, 2, 0, 3);
  // While the stale row's samples are purged, another writer takes the MAC.
  bool raced = false;
  // The hook can run for several batches, but a second Put would fail on the MAC, hence the flag.
  // That the first Put succeeds shows that the stale host row is deleted before its samples are
  // purged, as the MAC could not be taken otherwise.
  on_batch_ = [&](std::string_view, long long) {
    if (raced) return;
    raced = true;
    Put({.ID = 9, .Name = "racer", .MacAddress = "aa:bb:cc:dd:ee:01"});
  };
  auto got = repo_->UpsertLocalHost(ctx_, Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
  ASSERT_TRUE(raced);
  // The insert of row 1 runs into the racer's MAC. The error is handed to the caller, no half-made
  // row 1 remains, and the racer's row is left as it is.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(db::kErrConstraint)) << got.error().Message();
  EXPECT_FALSE(Exists(1));
  EXPECT_EQ(Get(9).Name, "racer");
}

TEST_P(HostsRepositoryTest, LookupsByKey) {
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1", "uuid-1"));
  ASSERT_TRUE(repo_->UpsertConnectorHost(
      ctx_, Guest("web", "BC:24:11:AA:BB:CC", "proxmox:fp/lab/qemu/101", "running", "c2")));
  ASSERT_TRUE(repo_->UpsertHost(ctx_, Agent("db", "bc:24:11:00:00:03", "hid-3")));

  // Relies on the ids given by the order above: 1 this machine, 2 the guest from "c2", 3 the agent
  // "db". Each lookup is wrapped in a function, so that found and missing cases go through the
  // same loop.
  struct Case {
    const char* what;
    std::function<Result<Host>()> lookup;
    HostID want;  // 0: not found
  } cases[] = {
      {"id", [&] { return repo_->GetHostByID(ctx_, 3); }, 3},
      {"missing id", [&] { return repo_->GetHostByID(ctx_, 42); }, 0},
      {"MAC in any case", [&] { return repo_->GetHostByMacAddress(ctx_, "Bc:24:11:aA:Bb:cC"); }, 2},
      {"external id", [&] { return repo_->GetHostByExternalID(ctx_, "proxmox:fp/lab/qemu/101"); },
       2},
      {"origin and name", [&] { return repo_->GetHostByOriginAndName(ctx_, "c2", "web"); }, 2},
      {"origin and other name", [&] { return repo_->GetHostByOriginAndName(ctx_, "c2", "db"); }, 0},
      {"hardware uuid", [&] { return repo_->GetHostByHardwareUUID(ctx_, "uuid-1"); }, 1},
      {"unlinked agent by name", [&] { return repo_->GetUnlinkedAgentHostByName(ctx_, "db"); }, 3},
      {"connector row is not an unlinked agent",
       [&] { return repo_->GetUnlinkedAgentHostByName(ctx_, "web"); }, 0},
  };
  for (const Case& c : cases) {
    auto got = c.lookup();
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Is(db::kErrRecordNotFound)) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->ID, c.want) << c.what;
    }
  }

  // The full listing comes back in order of id, which puts this machine first.
  auto all = repo_->GetAllHosts(ctx_);
  ASSERT_TRUE(all);
  std::vector<HostID> ids;
  for (const Host& h : *all) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<HostID>{1, 2, 3}));
}

TEST_P(HostsRepositoryTest, EmptyKeysAnswerNotFoundWithoutAQuery) {
  // With the table gone, only a lookup that really queries can fail otherwise.
  Exec("DROP TABLE hosts");
  struct Case {
    const char* what;
    std::function<Result<Host>()> lookup;
  } cases[] = {
      {"external id", [&] { return repo_->GetHostByExternalID(ctx_, ""); }},
      {"hardware uuid", [&] { return repo_->GetHostByHardwareUUID(ctx_, ""); }},
      {"origin", [&] { return repo_->GetHostByOriginAndName(ctx_, "", "web"); }},
      {"name", [&] { return repo_->GetHostByOriginAndName(ctx_, "c2", ""); }},
      {"unlinked name", [&] { return repo_->GetUnlinkedAgentHostByName(ctx_, ""); }},
  };
  for (const Case& c : cases) {
    auto got = c.lookup();
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().Is(db::kErrRecordNotFound)) << c.what << ": " << got.error().Message();
  }
  // The exception among the keys: an empty MAC does go to the database, and the missing table
  // turns that into a database error.
  auto mac = repo_->GetHostByMacAddress(ctx_, "");
  ASSERT_FALSE(mac);
  EXPECT_TRUE(mac.error().Is(db::kErrDatabase)) << "an empty MAC is looked up";
  // An empty prefix would match all external ids, so it has to give an empty list. With the table
  // gone, success also shows that nothing was queried.
  auto prefix = repo_->FindConnectorOnlyHostsByExternalIDPrefix(ctx_, "");
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(prefix->empty());
}

TEST_P(HostsRepositoryTest, UnlinkedAgentRowMayHaveNullExternalID) {
  // Written with an empty external id and then set to NULL. In SQL a comparison of NULL with '' is
  // not true, so a lookup testing only for the empty string would miss this row. It reads back as
  // an empty string.
  Put({.ID = 2, .Name = "legacy", .MacAddress = "bc:24:11:00:00:02", .Source = "agent"});
  Exec("UPDATE hosts SET external_id = NULL WHERE id = 2");
  auto got = repo_->GetUnlinkedAgentHostByName(ctx_, "legacy");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, 2u);
  EXPECT_EQ(got->ExternalID, "");
}

// Covers who is searched and how the key is read. Row 3 is left out as an agent knows it too. Row
// 1 is left out of the prefix search but found by suffix. The percent sign and underscore are
// plain characters: as a pattern "proxmox:f_/" would also match row 2, and "%" all of them.
TEST_P(HostsRepositoryTest, ConnectorOnlySearchesByPrefixAndSuffix) {
  Put({.ID = 1,
       .Name = "node1",
       .MacAddress = "aa:bb:cc:dd:ee:01",
       .Source = "connector",
       .ExternalID = "proxmox:fp/node/node1"});
  Put({.ID = 2,
       .Name = "a",
       .MacAddress = "bc:24:11:00:00:02",
       .Source = "connector",
       .ExternalID = "proxmox:fp/lab/qemu/101"});
  Put({.ID = 3,
       .Name = "b",
       .MacAddress = "bc:24:11:00:00:03",
       .Source = "agent+connector",
       .ExternalID = "proxmox:fp/lab/qemu/102"});
  Put({.ID = 4,
       .Name = "c",
       .MacAddress = "bc:24:11:00:00:04",
       .Source = "connector",
       .ExternalID = "proxmox:f_/lab/lxc/7"});
  Put({.ID = 5,
       .Name = "d",
       .MacAddress = "bc:24:11:00:00:05",
       .Source = "connector",
       .ExternalID = "pbs:fpx/store"});
  struct Case {
    bool prefix;
    std::string key;
    std::vector<HostID> want;
  } cases[] = {
      {true, "proxmox:fp/", {2}},
      {true, "proxmox:f_/", {4}},
      {true, "proxmox:f%", {}},
      {true, "", {}},
      {false, "lab/qemu/101", {2}},
      {false, "qemu/102", {}},
      {false, "node/node1", {1}},
      {false, "_/lab/lxc/7", {4}},
      {false, "%", {}},
      {false, "", {}},
  };
  for (const Case& c : cases) {
    auto got = c.prefix ? repo_->FindConnectorOnlyHostsByExternalIDPrefix(ctx_, c.key)
                        : repo_->FindConnectorOnlyHostsByExternalIDSuffix(ctx_, c.key);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<HostID> ids;
    for (const Host& h : *got) ids.push_back(h.ID);
    EXPECT_EQ(ids, c.want) << (c.prefix ? "prefix " : "suffix ") << c.key;
  }
}

// Labels pushed by an agent are trimmed, and an empty one leaves the stored value alone: " web-2 "
// with no address changes the name only. Row 1 is not changed this way at all, and a missing row
// is no error.
TEST_P(HostsRepositoryTest, AgentPushedLabels) {
  Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
  auto other = repo_->UpsertHost(ctx_, Agent("web", "bc:24:11:00:00:02", "hid-2"));
  ASSERT_TRUE(other);
  struct Case {
    HostID id;
    std::string name, ipv4;
    std::string want_name, want_ipv4;
    bool written;
  } cases[] = {
      {1, "renamed", "10.0.0.1", "node1", "", false},
      {2, "  ", "\t", "web", "", false},
      {2, " web-2 ", "", "web-2", "", true},
      {2, "", " 10.0.0.2 ", "web-2", "10.0.0.2", true},
  };
  for (const Case& c : cases) {
    // Moves the clock before each push, so that UpdatedAt tells a real write from one that was
    // skipped.
    clock_.Advance(1s);
    TimePoint before = Get(c.id).UpdatedAt;
    ASSERT_TRUE(repo_->UpdateHostLabelsFromAgentPush(ctx_, c.id, c.name, c.ipv4));
    Host h = Get(c.id);
    EXPECT_EQ(h.Name, c.want_name);
    EXPECT_EQ(h.IPv4, c.want_ipv4);
    EXPECT_EQ(h.UpdatedAt, c.written ? clock_.Now() : before) << c.name << "/" << c.ipv4;
  }
  EXPECT_TRUE(repo_->UpdateHostLabelsFromAgentPush(ctx_, 99, "x", "y")) << "missing row";
}

TEST_P(HostsRepositoryTest, DashboardURLWritesOnlyAChange) {
  Put({.ID = 2, .Name = "web", .MacAddress = "bc:24:11:00:00:02", .CreatedAt = kHostsT0});
  // An SQL inequality with NULL is not true, so an update that looks only for a different value
  // would never set the first URL. The first case checks that it is written.
  Exec("UPDATE hosts SET dashboard_url = NULL WHERE id = 2");
  struct Case {
    std::string url;
    bool written;
  } cases[] = {{"https://n2:8443", true}, {"https://n2:8443", false}, {"https://n3", true}};
  for (const Case& c : cases) {
    clock_.Advance(1s);
    // The same URL again must leave UpdatedAt as it was, so repeated reports do not make the row
    // look changed.
    TimePoint before = Get(2).UpdatedAt;
    ASSERT_TRUE(repo_->UpdateDashboardURL(ctx_, 2, c.url));
    EXPECT_EQ(Get(2).DashboardURL, c.url);
    EXPECT_EQ(Get(2).UpdatedAt, c.written ? clock_.Now() : before) << c.url;
  }
}

TEST_P(HostsRepositoryTest, LastSeenAndAgentSession) {
  Put({.ID = 2, .Name = "web", .MacAddress = "bc:24:11:00:00:02", .CreatedAt = kHostsT0});
  ASSERT_TRUE(repo_->UpdateLastSeenAndAgentSession(ctx_, 2, kHostsT0 + 5s, kHostsT0 + 1s));
  EXPECT_EQ(Get(2).LastSeen, kHostsT0 + 5s);
  EXPECT_EQ(Get(2).AgentSessionStartedAt, kHostsT0 + 1s);
  // No session start is given here: last seen moves on from 5 s to 9 s while the session keeps its
  // start at 1 s.
  ASSERT_TRUE(repo_->UpdateLastSeenAndAgentSession(ctx_, 2, kHostsT0 + 9s, std::nullopt));
  EXPECT_EQ(Get(2).LastSeen, kHostsT0 + 9s);
  EXPECT_EQ(Get(2).AgentSessionStartedAt, kHostsT0 + 1s) << "kept without a new session";
  clock_.Set(kHostsT0 + 1h);
  // This call takes the time from the clock instead of an argument and sets the updated time along
  // with it.
  ASSERT_TRUE(repo_->UpdateLastSeen(ctx_, 2));
  EXPECT_EQ(Get(2).LastSeen, kHostsT0 + 1h);
  EXPECT_EQ(Get(2).UpdatedAt, kHostsT0 + 1h);
  EXPECT_TRUE(repo_->UpdateLastSeen(ctx_, 42)) << "missing row";
}

TEST_P(HostsRepositoryTest, UnlinkConnectorHosts) {
  CreateTables({kCPUMetricsTable});
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove hosts" : "keep hosts");
    Exec("DELETE FROM hosts");
    Local(Agent("node1", "aa:bb:cc:dd:ee:01", "hid-1"));
    ASSERT_TRUE(repo_->UpsertConnectorHost(
        ctx_, Guest("node1", "aa:bb:cc:dd:ee:01", "proxmox:fp/node/node1")));
    auto guest = repo_->UpsertConnectorHost(
        ctx_, Guest("vm", "bc:24:11:00:00:02", "proxmox:fp/lab/qemu/101"));
    // Its external id starts with "proxmox:fpx/". The slash at the end of the prefix used below
    // keeps it from matching "proxmox:fp/".
    auto lookalike = repo_->UpsertConnectorHost(
        ctx_, Guest("vm2", "bc:24:11:00:00:03", "proxmox:fpx/lab/qemu/101"));
    ASSERT_TRUE(guest && lookalike);
    AddSamples(kCPUMetricsTable, guest->ID, 0, 4);

    // Row 1 is only unlinked, whatever the flag says, as an agent knows it as well. A guest known
    // only to the connector either goes with its samples or stays with them, without external id
    // and guest status.
    ASSERT_TRUE(repo_->UnlinkConnectorHosts(ctx_, "proxmox:fp/", remove));
    Host row1 = Get(1);
    EXPECT_EQ(row1.Source, "agent");
    EXPECT_EQ(row1.ExternalID, "");
    EXPECT_EQ(row1.HostType, "");
    EXPECT_EQ(row1.ParentMAC, "");
    EXPECT_EQ(row1.GuestStatus, "");
    if (remove) {
      EXPECT_FALSE(Exists(guest->ID));
      EXPECT_EQ(Rows(kCPUMetricsTable, guest->ID), 0);
    } else {
      Host kept = Get(guest->ID);
      EXPECT_EQ(kept.Source, "connector");
      EXPECT_EQ(kept.ExternalID, "");
      EXPECT_EQ(kept.GuestStatus, "");
      EXPECT_EQ(Rows(kCPUMetricsTable, guest->ID), 4);
    }
    EXPECT_EQ(Get(lookalike->ID).ExternalID, "proxmox:fpx/lab/qemu/101");
    // The kept guest's samples remain after the first round. If the next guest got the same id,
    // new samples at the same timestamps would violate the primary key.
    Exec("DELETE FROM cpu_metrics");
  }
  EXPECT_TRUE(repo_->UnlinkConnectorHosts(ctx_, "", true)) << "empty prefix does nothing";
}

TEST_P(HostsRepositoryTest, CascadeDeletesInBatchesAndSkipsMissingTables) {
  CreateTables({kCPUMetricsTable, kMemoryMetricsTable, kHostMetricDetailsTable, kNetbirdAgentsTable,
                kDockerContainerEntitiesTable});
  Put({.ID = 2, .Name = "web", .MacAddress = "bc:24:11:00:00:02"});
  Put({.ID = 3, .Name = "db", .MacAddress = "bc:24:11:00:00:03"});
  // Chosen to need more than two full batches of 5000: 12,001 is 5000 + 5000 + 2001. Host 3 has
  // rows in the same tables, to show that the purge keeps to one host.
  AddSamples(kCPUMetricsTable, 2, 0, 12'001);
  AddSamples(kCPUMetricsTable, 3, 0, 10);
  for (auto table : {kMemoryMetricsTable, kHostMetricDetailsTable, kNetbirdAgentsTable,
                     kDockerContainerEntitiesTable}) {
    AddSamples(table, 2, 0, 3);
    AddSamples(table, 3, 0, 3);
  }
  using Park = std::pair<const char*, const char*>;
  // Pending changes are tied to a host by MAC and not by id. c2 is parked in upper case, so it
  // goes with host 2 only if the spelling is evened out.
  for (auto [id, mac] : {Park{"c2", "BC:24:11:00:00:02"}, Park{"c3", "bc:24:11:00:00:03"}}) {
    ASSERT_TRUE(
        repo_->UpsertPendingChange(ctx_, {.ChangeID = id, .HostMAC = mac, .Status = "pending"}));
  }

  ASSERT_TRUE(repo_->DeleteHostCascade(ctx_, 2));
  EXPECT_FALSE(Exists(2));
  for (auto table : {kCPUMetricsTable, kMemoryMetricsTable, kHostMetricDetailsTable,
                     kNetbirdAgentsTable, kDockerContainerEntitiesTable}) {
    EXPECT_EQ(Rows(table, 2), 0) << table;
    EXPECT_EQ(Rows(table, 3), table == kCPUMetricsTable ? 10 : 3) << table;
  }
  std::vector<long long> cpu;
  for (const auto& [table, n] : batches_) {
    if (table == kCPUMetricsTable) cpu.push_back(n);
  }
  // The purge goes on until a batch deletes nothing, so a short batch is followed by an empty one
  // and the hook sees a final 0.
  EXPECT_EQ(cpu, (std::vector<long long>{5000, 5000, 2001, 0}));
  auto pending = repo_->ListPendingChanges(ctx_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().ChangeID, "c3");
}

TEST_P(HostsRepositoryTest, CascadeCancelledDuringPurgeReportsSuccess) {
  CreateTables({kCPUMetricsTable, kMemoryMetricsTable});
  Put({.ID = 2, .Name = "web", .MacAddress = "bc:24:11:00:00:02"});
  AddSamples(kCPUMetricsTable, 2, 0, 6000);
  AddSamples(kMemoryMetricsTable, 2, 0, 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels after the first batch: 6000 - 5000 leaves 1000 CPU samples, and the memory table is
  // not reached. The host row is already gone by then, so the call reports success, and the
  // samples left over belong to no host.
  on_batch_ = [&](std::string_view, long long) { cancel(); };
  ASSERT_TRUE(repo_->DeleteHostCascade(ctx, 2));
  EXPECT_FALSE(Exists(2));
  EXPECT_EQ(Rows(kCPUMetricsTable, 2), 1000);
  EXPECT_EQ(Rows(kMemoryMetricsTable, 2), 10);
}

TEST_P(HostsRepositoryTest, PendingChangeUpsertKeepsCreatedAtAndOverwritesStatus) {
  // The id is derived from MAC and source, so a later report from the same source about the same
  // machine meets the same row and does not park a second change.
  HostPendingChange change{.ChangeID = PendingChangeID("AA:BB:CC:DD:EE:01", "proxmox"),
                           .HostMAC = "AA:BB:CC:DD:EE:01",
                           .HostName = "web01",
                           .Source = "proxmox",
                           .Changes = EncodeFieldChanges({{"name", "web01", "web02"}}),
                           .Fingerprint = "f1",
                           .Status = "pending"};
  ASSERT_TRUE(repo_->UpsertPendingChange(ctx_, change));
  clock_.Advance(1h);
  change.Status = "rejected";
  change.Fingerprint = "f2";
  // Status and fingerprint are overwritten without conditions, even from pending to rejected. The
  // creation time stays with the first report, as the listing order depends on it.
  ASSERT_TRUE(repo_->UpsertPendingChange(ctx_, change));
  auto got = repo_->GetPendingChange(ctx_, change.ChangeID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->HostMAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(got->Status, "rejected");
  EXPECT_EQ(got->Fingerprint, "f2");
  EXPECT_EQ(got->CreatedAt, kHostsT0);
  EXPECT_EQ(got->UpdatedAt, kHostsT0 + 1h);
  ASSERT_TRUE(got->FieldChanges);
  EXPECT_EQ(got->FieldChanges->front().New, "web02");

  // A change without an id is refused with its own message. Deleting is more lenient: an empty or
  // unknown id counts as done.
  auto missing = repo_->UpsertPendingChange(ctx_, {.HostMAC = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pending change requires a change_id");
  EXPECT_TRUE(repo_->GetPendingChange(ctx_, "nope").error().Is(db::kErrRecordNotFound));
  EXPECT_TRUE(repo_->DeletePendingChange(ctx_, ""));
  EXPECT_TRUE(repo_->DeletePendingChange(ctx_, "nope"));
}

TEST_P(HostsRepositoryTest, PendingChangesListOldestFirstWithTiesById) {
  struct Step {
    std::string id, status;
    // "late" is written first, so the order of writing cannot pass for the order by age. "first"
    // and "second" have the same time and are ordered by id. The rejected one is listed too:
    // status does not filter here.
    TimePoint at;
  } steps[] = {{"late", "pending", kHostsT0 + 1s},
               {"first", "rejected", kHostsT0},
               {"second", "pending", kHostsT0},
               {"broken", "pending", kHostsT0 + 2s}};
  for (const Step& s : steps) {
    clock_.Set(s.at);
    ASSERT_TRUE(repo_->UpsertPendingChange(
        ctx_, {.ChangeID = s.id, .HostMAC = "m", .Changes = "[{", .Status = s.status}));
  }
  auto list = repo_->ListPendingChanges(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const HostPendingChange& c : *list) ids.push_back(c.ChangeID);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "late", "broken"}));
  EXPECT_EQ(ToJson(list->back())["changes"], nullptr);
}

// At this level a taken MAC is skipped without an error and the rest is applied, whereas an
// approval through the service answers with a conflict. A taken name gets a suffix, and empty
// values and fields other than MAC and name are passed over.
TEST_P(HostsRepositoryTest, ApplyPendingChange) {
  const std::string ext = "proxmox:fp/lab/qemu/101";
  using Changes = std::vector<PendingFieldChange>;
  struct Case {
    const char* what;
    Changes changes;
    bool host_exists;
    std::string want_name, want_mac;
  } cases[] = {
      {"free MAC and free name",
       Changes{{"mac_address", "", "BC:24:11:00:00:09"}, {"name", "web01", "web03"}}, true, "web03",
       "bc:24:11:00:00:09"},
      {"taken MAC skipped, taken name suffixed",
       Changes{{"mac_address", "", "bc:24:11:00:00:03"}, {"name", "web01", "db"}}, true,
       "db [lab/qemu/101]", "bc:24:11:00:00:02"},
      {"empty values and other fields ignored", Changes{{"name", "web01", ""}, {"os", "", "bsd"}},
       true, "web01", "bc:24:11:00:00:02"},
      {"host gone", Changes{{"name", "web01", "web03"}}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM hosts");
    Exec("DELETE FROM host_pending_changes");
    // The row that holds the name and the MAC some cases ask for; it must come out of each case
    // unchanged.
    Put({.ID = 3, .Name = "db", .MacAddress = "bc:24:11:00:00:03"});
    HostID id = 0;
    if (c.host_exists) {
      // Reported in upper case; stored, parked and approved in one spelling.
      auto row = repo_->UpsertConnectorHost(ctx_, Guest("web01", "BC:24:11:00:00:02", ext));
      ASSERT_TRUE(row) << row.error().Message();
      id = row->ID;
    }
    std::string change_id = PendingChangeID("BC:24:11:00:00:02", "proxmox");
    ASSERT_TRUE(repo_->UpsertPendingChange(ctx_, {.ChangeID = change_id,
                                                  .HostMAC = "BC:24:11:00:00:02",
                                                  .Changes = EncodeFieldChanges(c.changes),
                                                  .Status = "pending"}));
    ASSERT_TRUE(repo_->ApplyPendingChange(ctx_, change_id));
    // The parked change is used up in all cases, even where the host is gone and there was nothing
    // to apply it to.
    EXPECT_TRUE(repo_->GetPendingChange(ctx_, change_id).error().Is(db::kErrRecordNotFound));
    if (c.host_exists) {
      EXPECT_EQ(Get(id).Name, c.want_name);
      EXPECT_EQ(Get(id).MacAddress, c.want_mac);
    }
    EXPECT_EQ(Get(3).Name, "db");
  }
  EXPECT_TRUE(repo_->ApplyPendingChange(ctx_, "no-such-change"));
}

TEST_P(HostsRepositoryTest, ApprovedRenameTakesMACTailWithoutExternalID) {
  Put({.ID = 2, .Name = "old", .MacAddress = "bc:24:11:00:00:02", .Source = "connector"});
  Put({.ID = 3, .Name = "web", .MacAddress = "bc:24:11:00:00:03"});
  ASSERT_TRUE(
      repo_->UpsertPendingChange(ctx_, {.ChangeID = "c",
                                        .HostMAC = "bc:24:11:00:00:02",
                                        .Changes = EncodeFieldChanges({{"name", "old", "web"}}),
                                        .Status = "pending"}));
  ASSERT_TRUE(repo_->ApplyPendingChange(ctx_, "c"));
  // Row 3 has the name "web" already. Row 2 has no external id to take a suffix from, so the last
  // two octets of its own MAC bc:24:11:00:00:02 are used.
  EXPECT_EQ(Get(2).Name, "web [00:02]");
}

KELDRA_DB_TEST_SUITE(HostsRepositoryTest);

// Kept apart from the repository's fixture, as it needs only the database and the two table
// descriptions.
class HostTablesTest : public keldra::testing::DatabaseTest {};

// Guards against a column that is written but not read back, or read into another field, which can
// happen when one is added on one side only.
TEST_P(HostTablesTest, EachStoredRecordReadsBackWhatItsColumnsWereBoundTo) {
  keldra::testing::ExpectRoundTrip<Host>(Db(), HostsTable());
  keldra::testing::ExpectRoundTrip<HostPendingChange>(Db(), PendingChangesTable());
}

KELDRA_DB_TEST_SUITE(HostTablesTest);

}  // namespace
}  // namespace keldra::cluster::hosts
