/*
 * Pins down the registry's contents and the exact order of each derived list, then runs the built
 * kinds against a real database. The plain tests need only the static descriptors and hand-made
 * samples. The database tests first migrate the kinds' tables, then collect from the machine they
 * run on and store the result as if host 2 had sent it. Adding a kind or a table means extending
 * the expected lists here.
 */
#include "metrics/registry/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "metrics/cpu/kind.h"
#include "metrics/docker/kind.h"
#include "metrics/memory/kind.h"
#include "testing/db_fixture.h"

namespace keldra::metrics::registry {
namespace {

using Names = std::vector<std::string>;

// The insert's second value is false for a name already in the set, so a duplicate fails at the
// declaration that repeats it. Table and family names are checked across all kinds, not just
// within one. The final comparison fixes both the set of kinds and their order.
TEST(Registry, ListsEveryKindOnceAndEveryTableOnce) {
  Names kinds;
  std::set<std::string> tables, families;
  for (const kind::Descriptor& k : Descriptors()) {
    kinds.push_back(k.name);
    for (const kind::TableDecl& t : k.tables) {
      EXPECT_TRUE(tables.insert(t.table.name).second) << t.table.name << " declared twice";
    }
    for (const kind::ExportedFamily& f : k.families) {
      EXPECT_TRUE(families.insert(f.name).second) << f.name << " declared twice";
      EXPECT_TRUE(f.read) << f.name;
    }
  }
  EXPECT_EQ(kinds,
            (Names{"cpu", "memory", "disk", "network", "gpu", "detail", "docker", "sensors"}));
}

// The orders are those in which the migration, the retention and the cascade have always worked,
// so that their statements and log lines come in the same order, and those in which batches and
// the live stream have always carried the kinds' members.
TEST(Registry, DerivedListsKeepTheirOrders) {
  // Tables and batch members are reduced to their names first, so that all the lists can be
  // compared in one table of cases. Note the deliberate differences: docker precedes gpu among the
  // batch members but follows it among the live ones, which also lack sensors.
  Names migrated, batched;
  for (const db::Table& t : Tables()) migrated.push_back(t.name);
  for (const kind::BatchMember& m : BatchMembers()) batched.push_back(m.key);
  const struct {
    const char* what;
    Names got;
    Names want;
  } cases[] = {
      {"migrated",
       migrated,
       {"cpu_metrics", "memory_metrics", "disk_metrics", "network_metrics", "gpu_metrics",
        "host_metric_details", "docker_metrics", "docker_container_entities"}},
      {"retained",
       RetainedTables(),
       {"cpu_metrics", "memory_metrics", "disk_metrics", "network_metrics", "gpu_metrics",
        "docker_metrics"}},
      {"host-owned",
       HostOwnedTableNames(),
       {"cpu_metrics", "memory_metrics", "disk_metrics", "network_metrics", "gpu_metrics",
        "docker_metrics", "docker_container_entities", "host_metric_details"}},
      {"rekeyed",
       LegacySingleKeyTables(),
       {"cpu_metrics", "memory_metrics", "disk_metrics", "network_metrics", "docker_metrics"}},
      {"batch members", batched, {"cpu", "memory", "disk", "network", "docker", "gpu", "sensors"}},
      {"live members", LiveBatchMembers(), {"cpu", "memory", "disk", "network", "gpu", "docker"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Ties the two host-row settings together: tables purged in batches move their rows to the
// surviving host on a merge, while the one small table is purged in one go and drops them. A new
// table that needs another combination has to get its own branch here.
TEST(Registry, HostRowsFollowTheSizeOfTheirTable) {
  using enum cluster::hosts::HostRows::OnMerge;
  for (const cluster::hosts::HostOwnedTable& t : HostOwnedTables()) {
    SCOPED_TRACE(t.name);
    if (t.name == "host_metric_details") {
      EXPECT_FALSE(t.rows.purge_in_batches);
      EXPECT_EQ(t.rows.on_merge, kDrop) << "row 1 keeps its own documents";
    } else {
      EXPECT_TRUE(t.rows.purge_in_batches);
      EXPECT_EQ(t.rows.on_merge, kMove);
    }
  }
}

// Starts without a CPU sample to show that a missing kind gives zero, then adds one to the same
// list and expects 12.5. The container figure must come from the running count, 2, and not from
// the total, 3.
TEST(Registry, SummaryReadsItsKindsSamples) {
  kind::Samples samples = {
      memory::SnapshotSample({.Total = 1000, .Used = 400, .UsagePercent = 40}),
      docker::SnapshotSample({.Inventory = {.TotalContainers = 3, .RunningContainers = 2}}),
  };
  CollectionSummary s = Summarize(samples);
  EXPECT_EQ(s.cpu_percent, 0) << "no CPU sample";
  EXPECT_EQ(s.memory_percent, 40);
  EXPECT_EQ(s.running_containers, 2);

  samples.push_back(cpu::SnapshotSample({.UsagePercent = 12.5, .LoadAvg1 = 0.5}));
  EXPECT_EQ(Summarize(samples).cpu_percent, 12.5);
}

// The kinds' own tables, on both dialects.
class RegistrySchemaTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base fixture may skip the test or fail while setting up. Returning from its SetUp does
    // not end this one, so the state is checked before Db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const db::Table& t : Tables()) ASSERT_TRUE(db::AutoMigrate(Db(), t)) << t.name;
  }
};

// What another node sends of a kind is what this node's collection makes of it: each kind that
// travels stores the member a snapshot of this machine carries, and refuses what is no sample.
TEST_P(RegistrySchemaTest, RelayedSamplesAreStoredAsCollected) {
  log::Logger quiet(log::Options{});
  Kinds kinds(kind::Deps{.logger = quiet, .db = Db()});
  // One limit of 30 seconds covers all the collecting and storing below, not each call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  kind::Samples samples;
  for (auto* part : kinds.SnapshotParts()) {
    // A kind that cannot be collected on this machine is left out rather than failing the test.
    // The payload and the sample list are filled side by side, because a relay may draw on either.
    if (auto sample = part->Collect(ctx)) {
      (*sample)->AddTo(payload);
      samples.push_back(*sample);
    }
  }
  Names relayed;
  const auto now = std::chrono::system_clock::now();
  for (const auto& [name, relay] : kinds.Relays()) {
    relayed.push_back(name);
    ASSERT_TRUE(relay.store) << name;
    // The text is valid JSON, but a string instead of an object, so the refusal must come from
    // decoding the sample. This runs before the good store, so a row wrongly written here would
    // show up in the count at the end.
    EXPECT_TRUE(
        relay.store(ctx, 2, "\"not a sample\"", now).error().Is(kind::kErrUndecodableSample))
        << name;
    std::optional<std::string> json;
    // A relay with its own outgoing writer makes its text from the samples; the others send their
    // member of the snapshot payload unchanged.
    if (relay.outgoing) {
      json = relay.outgoing(samples, now);
    } else if (payload.contains(name)) {
      json = payload[name].dump();
    }
    if (!json) continue;  // nothing of it on this machine
    auto st = relay.store(ctx, 2, *json, now);
    EXPECT_TRUE(st) << name << ": " << st.error().Message();
  }
  // Compared as sets, since the order is covered by DerivedListsKeepTheirOrders. The detail kind
  // is missing because it has no batch member.
  EXPECT_EQ(
      std::set<std::string>(relayed.begin(), relayed.end()),
      (std::set<std::string>{"cpu", "memory", "disk", "network", "gpu", "docker", "sensors"}));
  auto stored = Db().With([&](db::Session& s) -> Result<long long> {
    long long n = 0;
    s.Sql() << "SELECT COUNT(*) FROM " + std::string(cpu::kTableName) + " WHERE host_id = 2",
        soci::into(n);
    return n;
  });
  ASSERT_TRUE(stored);
  // Exactly one row for host 2: the refused text stored nothing and the collected sample was
  // stored once. This relies on a CPU sample being collectable wherever the test runs.
  EXPECT_EQ(*stored, 1);
}

KELDRA_DB_TEST_SUITE(RegistrySchemaTest);

}  // namespace
}  // namespace keldra::metrics::registry
