#include <gtest/gtest.h>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "connectors/registry/appliers.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::connectors::registry {
namespace {

using namespace std::chrono_literals;

class ConnectorRepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), ConnectorsTable()));
    repo_ = NewRepository(Db(), clock_);
  }
  Connector Row(std::string fp) {
    return Connector{.Type = "proxmox",
                     .Endpoint = "https://pve:8006",
                     .TokenID = "root@pam!keldra",
                     .SecretEnc = std::string("\x00\x01sealed\xff", 9),
                     .Fingerprint = std::move(fp),
                     .Enabled = true};
  }
  keldra::testing::FakeClock clock_;
  std::unique_ptr<Repository> repo_;
  Context ctx_ = Context::Background();
};

TEST_P(ConnectorRepositoryTest, ResavingUpdatesConfigurationAndKeepsLocalStatus) {
  Connector first = Row("cluster/lab");
  first.PollerNode = "node-a";
  ASSERT_TRUE(repo_->Upsert(ctx_, first));
  auto stored = repo_->GetByFingerprint(ctx_, "cluster/lab");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_EQ(stored->SecretEnc, first.SecretEnc);  // binary bytes survive the text column
  auto born = stored->CreatedAt;

  clock_.Advance(5s);
  ASSERT_TRUE(repo_->UpdateLocalStatus(ctx_, stored->ID, "ok", "", clock_.Now()));
  auto synced = clock_.Now();
  clock_.Advance(5s);
  // A failure keeps the last successful sync time.
  ASSERT_TRUE(repo_->UpdateLocalStatus(ctx_, stored->ID, "unreachable", "down", {}));

  Connector again = Row("cluster/lab");
  again.Endpoint = "https://pve2:8006";
  again.Enabled = false;  // and an empty pin clears the old one
  again.Status = "ok";    // never overrides the local status
  ASSERT_TRUE(repo_->Upsert(ctx_, again));
  auto after = repo_->GetByFingerprint(ctx_, "cluster/lab");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, stored->ID);
  EXPECT_EQ(after->Endpoint, "https://pve2:8006");
  EXPECT_FALSE(after->Enabled);
  EXPECT_EQ(after->PollerNode, "");
  EXPECT_EQ(after->Status, "unreachable");
  EXPECT_EQ(after->LastError, "down");
  EXPECT_EQ(after->LastSyncAt, db::TruncateTime(synced));
  EXPECT_EQ(after->CreatedAt, born);

  auto list = repo_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
}

TEST_P(ConnectorRepositoryTest, MissingRowsAndCarriedStatus) {
  EXPECT_TRUE(repo_->GetByID(ctx_, 42).error().Is(db::kErrRecordNotFound));
  EXPECT_TRUE(repo_->GetByFingerprint(ctx_, "x").error().Is(db::kErrRecordNotFound));
  EXPECT_TRUE(repo_->DeleteByFingerprint(ctx_, "x"));
  EXPECT_TRUE(repo_->UpdateLocalStatus(ctx_, 42, "ok", "", clock_.Now()));

  Connector carried = Row("node/a@h");
  carried.Status = "ok";
  ASSERT_TRUE(repo_->Upsert(ctx_, carried));
  EXPECT_EQ(repo_->GetByFingerprint(ctx_, "node/a@h")->Status, "ok");
  ASSERT_TRUE(repo_->DeleteByFingerprint(ctx_, "node/a@h"));
  EXPECT_TRUE(repo_->List(ctx_)->empty());
}

// A deleted connector takes away exactly its own hosts, whatever characters its fingerprint
// holds: the host prefix match must not treat "_" or "%" as wildcards.
TEST_P(ConnectorRepositoryTest, AppliedDeleteUnlinksOnlyItsOwnHosts) {
  ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::HostsTable()));
  ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::PendingChangesTable()));
  auto hosts = cluster::hosts::NewRepository(Db());
  cluster::hosts::HostInfo self;
  self.Name = "this-server";
  self.MacAddress = "aa:00:00:00:00:ff";
  ASSERT_TRUE(hosts->UpsertLocalHost(ctx_, self));  // row 1, never a connector's to remove
  auto add = [&](std::string name, std::string mac, std::string ext) {
    cluster::hosts::ConnectorHostInfo info;
    info.Name = std::move(name);
    info.MacAddress = std::move(mac);
    info.ExternalID = std::move(ext);
    info.HostType = "vm";
    info.GuestStatus = "running";
    ASSERT_TRUE(hosts->UpsertConnectorHost(ctx_, info));
  };
  add("mine", "aa:00:00:00:00:01", "proxmox:node/a_b%c@h/a_b%c/qemu/100");
  add("other", "aa:00:00:00:00:02", "proxmox:node/aXbYc@h/aXbYc/qemu/100");
  ASSERT_TRUE(repo_->Upsert(ctx_, Row("node/a_b%c@h")));

  ASSERT_TRUE(
      ApplyConnectorDelete(ctx_, repo_.get(), hosts.get(), "proxmox", "node/a_b%c@h", true));
  EXPECT_TRUE(repo_->GetByFingerprint(ctx_, "node/a_b%c@h").error().Is(db::kErrRecordNotFound));
  EXPECT_FALSE(hosts->GetHostByMacAddress(ctx_, "aa:00:00:00:00:01"));
  auto other = hosts->GetHostByMacAddress(ctx_, "aa:00:00:00:00:02");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ExternalID, "proxmox:node/aXbYc@h/aXbYc/qemu/100");
}

TEST_P(ConnectorRepositoryTest, AppliedUpsertKeepsTheLocalPinForImportedRows) {
  Connector local = Row("pexels");
  local.PollerNode = "here";
  ASSERT_TRUE(repo_->Upsert(ctx_, local));

  Connector imported = Row("pexels");
  imported.PollerNode = "their-node";
  imported.Endpoint = "https://new";
  ASSERT_TRUE(ApplyConnectorUpsert(ctx_, repo_.get(), imported, /*remote_origin=*/true));
  auto row = repo_->GetByFingerprint(ctx_, "pexels");
  EXPECT_EQ(row->PollerNode, "here");
  EXPECT_EQ(row->Endpoint, "https://new");

  ASSERT_TRUE(ApplyConnectorUpsert(ctx_, repo_.get(), imported, /*remote_origin=*/false));
  EXPECT_EQ(repo_->GetByFingerprint(ctx_, "pexels")->PollerNode, "their-node");

  Connector no_fp = Row("");
  auto refused = ApplyConnectorUpsert(ctx_, repo_.get(), no_fp, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "raft: ConnectorUpsert requires fingerprint");
  EXPECT_EQ(
      ApplyConnectorDelete(ctx_, repo_.get(), nullptr, "proxmox", "", false).error().Message(),
      "raft: ConnectorDelete requires fingerprint");
  // Without a repository the command is accepted and nothing is written.
  EXPECT_TRUE(ApplyConnectorUpsert(ctx_, nullptr, Row("other"), false));
}

KELDRA_DB_TEST_SUITE(ConnectorRepositoryTest);

TEST(PollerOfTest, OwnerRule) {
  auto alive_set = [](std::vector<std::string> ids) {
    return
        [ids](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  };
  struct Case {
    const char* name;
    PollerView view;
    std::string pin;
    std::string want;
  };
  std::vector<Case> cases = {
      {"standalone owns even a pinned connector", {.Standalone = true, .Self = "me"}, "x", "me"},
      {"pin to self without liveness", {.Self = "me", .Leader = "lead"}, "me", "me"},
      {"pin to a dead node falls back to the leader",
       {.Self = "me", .Leader = "lead", .Alive = alive_set({})},
       "gone",
       "lead"},
      {"pin to a live node",
       {.Self = "me", .Leader = "lead", .Alive = alive_set({"other"})},
       "other",
       "other"},
      {"smallest live member without a leader",
       {.Self = "node-c",
        .Members = {"node-b", "node-a", "node-c"},
        .Alive = alive_set({"node-a", "node-b"})},
       "",
       "node-a"},
      {"capitals sort first",
       {.Self = "b", .Members = {"b", "Z"}, .Alive = alive_set({"Z"})},
       "",
       "Z"},
      {"self outside the members and no liveness", {.Self = "me", .Members = {"a", "b"}}, "", "me"},
  };
  for (const auto& c : cases) {
    Connector conn{.PollerNode = c.pin};
    EXPECT_EQ(PollerOf(c.view, conn), c.want) << c.name;
  }
}

// A pinned node's "ok" reads as stale once the node is past the liveness window, and only while
// the status is still that node's last report: the node polling in its place syncs after the
// window and its status shows as it is.
TEST(ShownStatusTest, StaleWhileThePinnedNodesLastReportStands) {
  using namespace std::chrono_literals;
  const TimePoint now = TimePoint{} + 1'700'000'000s;
  const TimePoint seen = now - 125s;  // the pinned node "gone", last heard of here
  PollerView view{.Self = "me",
                  .Leader = "lead",
                  .Alive = [](std::string_view id) { return id != "gone" && id != "never"; },
                  .SeenAt = [&](std::string_view id) -> std::optional<TimePoint> {
                    if (id == "never") return std::nullopt;
                    return id == "gone" ? seen : now - 5s;
                  },
                  .AliveWindow = 120s};
  struct Case {
    const char* name;
    std::string pin, status;
    TimePoint synced;
    bool enabled;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the away node's last sync, a batch after its last sighting", "gone", "ok", seen + 20s, true,
       "stale"},
      {"a sync long before it", "gone", "ok", seen - 300s, true, "stale"},
      {"the node polling in its place has synced", "gone", "ok", now - 3s, true, "ok"},
      {"an error stays as reported", "gone", "unreachable", seen, true, "unreachable"},
      {"a disabled connector is not polled by anyone", "gone", "ok", seen, false, "ok"},
      {"the pinned node is alive", "other", "ok", seen, true, "ok"},
      {"pinned to this node", "me", "ok", seen, true, "ok"},
      {"not pinned", "", "ok", seen, true, "ok"},
      {"a pinned node never heard of", "never", "ok", seen, true, "ok"},
  };
  for (const auto& c : cases) {
    Connector conn{
        .PollerNode = c.pin, .Enabled = c.enabled, .Status = c.status, .LastSyncAt = c.synced};
    EXPECT_EQ(ShownStatus(view, conn), c.want) << c.name;
  }
  Connector standalone{.PollerNode = "gone", .Enabled = true, .Status = "ok", .LastSyncAt = seen};
  EXPECT_EQ(ShownStatus(PollerView{.Standalone = true, .Self = "me"}, standalone), "ok");
}

TEST(StatusGateTest, LetsUnchangedReportsThroughOncePerMinute) {
  StatusGate gate;
  auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  std::vector<StatusReport> reports = {{.Type = "proxmox", .Fingerprint = "f", .Status = "ok"}};
  EXPECT_EQ(gate.Next(reports, t0).size(), 1u);
  EXPECT_TRUE(gate.Next({}, t0 + 10s).empty());  // does not reset the comparison
  EXPECT_TRUE(gate.Next(reports, t0 + 59s).empty());
  EXPECT_EQ(gate.Next(reports, t0 + 60s).size(), 1u);
  auto changed = reports;
  changed[0].LastSyncAt = t0 + 61s;
  EXPECT_EQ(gate.Next(changed, t0 + 61s).size(), 1u);
}

TEST(ConnectorJsonTest, SecretIsNeverSerialisedAndEmptyMembersFollowTheirRules) {
  Connector c{.ID = 3, .Type = "proxmox", .SecretEnc = "sealed", .Fingerprint = "f"};
  auto j = ToJson(c);
  EXPECT_FALSE(j.contains("secret_enc"));
  EXPECT_FALSE(j.contains("polled_by"));
  EXPECT_FALSE(j.contains("config"));
  EXPECT_TRUE(j.contains("last_sync_at"));
  EXPECT_TRUE(j.contains("poller_node"));
  c.PolledBy = "node-a";
  EXPECT_EQ(ToJson(c)["polled_by"], "node-a");
}

}  // namespace
}  // namespace keldra::connectors::registry
