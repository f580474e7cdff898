/*
 * Runs HostService against a real repository on a test database, with a fake clock and a
 * replicator that only records what it is given. The cases cover the throttling of cluster
 * submissions, the choice between the cluster and the local path, the facts added to listings and
 * the conflict check on approvals. SetUp builds a service without collaborators, and a case that
 * needs some calls Build again before its first registration. Time moves only through
 * clock_.Advance, so the waits are tested to the second.
 */
#include "cluster/hosts/service.h"

#include <gtest/gtest.h>

#include "cluster/hosts/identity.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;

// Applies nothing to the database. With the cluster on, a test can therefore tell a submitted
// change from a local one by the row that stays as it was.
class FakeReplicator final : public RaftReplicator {
 public:
  bool Enabled() const override { return enabled; }
  Status SubmitHostDelete(const Context&, std::string_view mac) override {
    deletes.emplace_back(mac);
    return Ok();
  }
  Status SubmitHostPendingApply(const Context&, std::string_view id) override {
    applies.emplace_back(id);
    return Ok();
  }
  Status SubmitHostPendingUpsert(const Context&, const HostPendingChange& c) override {
    pending.push_back(c);
    return Ok();
  }
  Status SubmitHostUpsert(const Context&, const HostInfo& info) override {
    // Recorded before the failure is returned, so the size of upserts counts attempts, not
    // successes.
    upserts.push_back(info);
    if (fail_upserts) return Failf("raft: not the leader");
    return Ok();
  }

  bool enabled = true;
  bool fail_upserts = false;
  std::vector<HostInfo> upserts;
  std::vector<std::string> deletes, applies;
  std::vector<HostPendingChange> pending;
};

class FixedStatics final : public StaticHardwareSource {
 public:
  // Lets a test prove that a call never asked for hardware facts.
  int reads = 0;
  // The return type needs its namespace because the method has the same name and would hide the
  // type inside the class. The model carries the id, so a listing that mixed up its rows would
  // show it.
  hosts::HostStatics HostStatics(const Context&, HostID id) override {
    ++reads;
    return {.CPUModel = "cpu" + std::to_string(id), .CPUCores = 4};
  }
};

HostInfo SampleMachine() {
  return HostInfo{.Name = "node1",
                  .MacAddress = "02:42:ac:11:00:02",
                  .IPv4 = "10.0.0.5",
                  .OS = "linux",
                  .HostID = "abc",
                  .BootTime = 1700000000};
}

class HostServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Returning from the base SetUp does not end this one. Without the check, a skipped or failed
    // database setup would go on to migrate tables in a database that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), PendingChangesTable()));
    repo_ = NewRepository(Db(), {.clock = &clock_});
    Build();
  }

  // The service with the given collaborators; none by default.
  void Build(RaftReplicator* raft = nullptr, StaticHardwareSource* statics = nullptr,
             NodeAlertSource* alerts = nullptr) {
    log::Options quiet;
    quiet.to_stderr = false;
    // The lambdas read the fixture's members at call time, so a test can change machine_,
    // collect_error_ or hostname_ without building again. A new service starts with empty throttle
    // state, while the rows in the repository remain.
    service_ = std::make_unique<HostService>(
        log::Logger(quiet), *repo_,
        ServiceOptions{.collect = [this](const Context&) -> Result<HostInfo> {
                         if (!collect_error_.empty()) return Failf("{}", collect_error_);
                         return machine_;
                       },
                       .clock = &clock_,
                       .settings = [this] { return Settings{.hostname = hostname_}; },
                       .raft = raft,
                       .statics = statics,
                       .alerts = alerts});
  }

  Result<Host> Register() { return service_->RegisterOrUpdateCurrentHost(ctx_); }

  Context ctx_ = Context::Background();
  keldra::testing::FakeClock clock_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<HostService> service_;
  FakeReplicator raft_;
  HostInfo machine_ = SampleMachine();
  std::string collect_error_;
  std::string hostname_;
};

// A replicator that is present but disabled must behave like none at all: the row is written and
// no submission is made.
TEST_P(HostServiceTest, RegistrationWithClusterOffWritesRowOneAndSubmitsNothing) {
  Build(&raft_);
  raft_.enabled = false;
  auto host = Register();
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->ID, kLocalHostID);
  EXPECT_EQ(host->MacAddress, "02:42:ac:11:00:02");
  // An empty Source is accepted as well as "agent".
  EXPECT_EQ(host->Source.empty() ? "agent" : host->Source, "agent");
  EXPECT_TRUE(raft_.upserts.empty());
  // Turning the layer on later: the first registration submits (nothing was recorded while off).
  raft_.enabled = true;
  ASSERT_TRUE(Register());
  EXPECT_EQ(raft_.upserts.size(), 1u);
}

TEST_P(HostServiceTest, UnchangedIdentityIsResubmittedOnlyEveryTenMinutes) {
  Build(&raft_);
  struct Step {
    std::chrono::seconds advance;
    std::string ipv4;
    // The running total of submissions, not the number made in this step.
    std::size_t want_submits;
  } steps[] = {
      {0s, "10.0.0.5", 1},    // first registration
      {30s, "10.0.0.5", 1},   // unchanged
      {30s, "10.0.0.6", 2},   // changed address: at once
      {570s, "10.0.0.6", 2},  // 570 s since the last submit
      {30s, "10.0.0.6", 3},   // 600 s
  };
  // The steps fall at 0, 30, 60, 630 and 660 s. The changed address is submitted at 60 s, which
  // restarts the period, so the next submission is due at 660 s and not at 600 s.
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    machine_.IPv4 = s.ipv4;
    ASSERT_TRUE(Register());
    EXPECT_EQ(raft_.upserts.size(), s.want_submits) << "after " << s.advance.count() << " s";
  }
}

// The attempts fail at 0, 1 and 2 s. The third starts the back-off, which ends at 62 s.
TEST_P(HostServiceTest, RepeatedSubmitFailuresBackOffButNeverFailRegistration) {
  Build(&raft_);
  raft_.fail_upserts = true;
  for (int i = 1; i <= 3; ++i) {
    auto host = Register();
    ASSERT_TRUE(host) << "a failed submission still returns the stored row";
    EXPECT_EQ(raft_.upserts.size(), static_cast<std::size_t>(i)) << "retried at once";
    clock_.Advance(1s);
  }
  // The loop has already advanced to 3 s, so this makes it 32 s, inside the wait.
  clock_.Advance(29s);  // 30 s after the third failure
  ASSERT_TRUE(Register());
  EXPECT_EQ(raft_.upserts.size(), 3u);
  // Now 62 s, the exact end of the wait, which already allows a submission. The identity has not
  // changed since the failures, so this also shows that a failure makes it count as new.
  clock_.Advance(30s);  // 60 s after it
  raft_.fail_upserts = false;
  ASSERT_TRUE(Register());
  EXPECT_EQ(raft_.upserts.size(), 4u);
  clock_.Advance(1s);
  ASSERT_TRUE(Register());
  EXPECT_EQ(raft_.upserts.size(), 4u) << "success clears the failures; unchanged waits again";
}

// A node that has just put the cluster's secret in force registers anew: neither the back-off
// of the refusals under its own secret nor an unchanged identity holds that submission back.
TEST_P(HostServiceTest, RegisteringAnewSubmitsAtOnceWhateverCameBefore) {
  Build(&raft_);
  raft_.fail_upserts = true;
  // The clock stands still here: the first three attempts go out at once and the fourth
  // registration below is held back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Register());
  ASSERT_TRUE(Register());
  ASSERT_EQ(raft_.upserts.size(), 3u) << "backing off";
  raft_.fail_upserts = false;
  auto host = service_->RegisterCurrentHostAnew(ctx_);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->ID, kLocalHostID);
  EXPECT_EQ(raft_.upserts.size(), 4u);
  // The submission just before succeeded, so a plain registration would be held as unchanged. This
  // shows that the recorded identity is cleared as well as the failures.
  ASSERT_TRUE(service_->RegisterCurrentHostAnew(ctx_));
  EXPECT_EQ(raft_.upserts.size(), 5u) << "unchanged, and submitted all the same";
  ASSERT_TRUE(Register());
  EXPECT_EQ(raft_.upserts.size(), 5u) << "the loop's registrations wait again as before";
}

// The collector's error reaches the caller unaltered, and no row is written from a failed
// collection.
TEST_P(HostServiceTest, CollectionFailureStoresNothing) {
  collect_error_ = "no valid MAC address found";
  auto host = Register();
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Message(), "no valid MAC address found");
  EXPECT_TRUE(repo_->GetHostByID(ctx_, 1).error().Is(db::kErrRecordNotFound));
}

TEST(HostInfoFingerprintTest, EveryFieldCounts) {
  HostInfo base = SampleMachine();
  auto fp = HostInfoFingerprint(base);
  // An equal identity built separately gives the same hash, so the result depends on the values
  // alone.
  EXPECT_EQ(HostInfoFingerprint(SampleMachine()), fp);
  std::vector<std::function<void(HostInfo&)>> changes = {
      [](HostInfo& h) { h.OriginCluster = "x"; },
      [](HostInfo& h) { h.Name = "x"; },
      [](HostInfo& h) { h.MacAddress = "x"; },
      [](HostInfo& h) { h.IPv4 = "x"; },
      [](HostInfo& h) { h.OS = "x"; },
      [](HostInfo& h) { h.Platform = "x"; },
      [](HostInfo& h) { h.PlatformFamily = "x"; },
      [](HostInfo& h) { h.PlatformVersion = "x"; },
      [](HostInfo& h) { h.KernelVersion = "x"; },
      [](HostInfo& h) { h.VirtualizationSystem = "x"; },
      [](HostInfo& h) { h.VirtualizationRole = "x"; },
      [](HostInfo& h) { h.HostID = "x"; },
      [](HostInfo& h) { h.HardwareUUID = "x"; },
      [](HostInfo& h) { h.BootTime += 1; },
  };
  // Each change starts from a fresh copy of the base, so a difference comes from that one field. A
  // field added to the fingerprint needs an entry in the list above.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    HostInfo h = base;
    changes[i](h);
    EXPECT_NE(HostInfoFingerprint(h), fp) << "change " << i;
  }
  // The separator keeps neighbouring fields apart.
  HostInfo a = base, b = base;
  // Joined without a separator, both pairs would read "abc".
  a.Name = "ab";
  a.MacAddress = "c";
  b.Name = "a";
  b.MacAddress = "bc";
  EXPECT_NE(HostInfoFingerprint(a), HostInfoFingerprint(b));
}

// One guest is removed twice: the cluster path leaves its row in place, so the same row can then
// show the local path.
TEST_P(HostServiceTest, RemoveHostRules) {
  Build(&raft_);
  ASSERT_TRUE(Register());
  auto guest = repo_->UpsertConnectorHost(
      ctx_, ConnectorHostInfo{{.Name = "vm1", .MacAddress = "bc:24:11:00:00:01"},
                              "qemu",
                              "",
                              "proxmox:fp/lab/qemu/101",
                              "running"});
  ASSERT_TRUE(guest) << guest.error().Message();

  auto self = service_->RemoveHost(ctx_, 1);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Is(kErrCannotRemoveSelf));
  // The lookup comes before the choice of path, so an unknown id fails here although the cluster
  // is on, and nothing is submitted.
  auto missing = service_->RemoveHost(ctx_, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(db::kErrRecordNotFound));

  // Cluster on: the delete travels through the log by MAC.
  ASSERT_TRUE(service_->RemoveHost(ctx_, guest->ID));
  // The exact list also shows that the two refused removals above submitted nothing.
  EXPECT_EQ(raft_.deletes, std::vector<std::string>{"bc:24:11:00:00:01"});
  EXPECT_TRUE(repo_->GetHostByID(ctx_, guest->ID)) << "removed by the applier, not here";

  // Cluster off: removed locally.
  raft_.enabled = false;
  ASSERT_TRUE(service_->RemoveHost(ctx_, guest->ID));
  EXPECT_TRUE(repo_->GetHostByID(ctx_, guest->ID).error().Is(db::kErrRecordNotFound));
}

TEST_P(HostServiceTest, ListingsFillDisplayNameParentsAndStatics) {
  // The spaces around the name check that it is trimmed before it becomes the display name.
  hostname_ = "  edge-01 ";
  FixedStatics statics;
  NodeAlertStore alerts(180s, [this] { return clock_.Now(); });
  Build(nullptr, &statics, &alerts);
  ASSERT_TRUE(Register());
  auto hv = repo_->UpsertConnectorHost(
      ctx_, ConnectorHostInfo{{.Name = "pve1", .MacAddress = "aa:bb:cc:dd:ee:01"},
                              "hypervisor",
                              "",
                              "proxmox:fp/node/pve1",
                              "online"});
  // The parent MAC is given in upper case while the hypervisor's own is in lower case, so the
  // match depends on both being lowered.
  auto vm = repo_->UpsertConnectorHost(
      ctx_, ConnectorHostInfo{{.Name = "vm1", .MacAddress = "bc:24:11:00:00:01"},
                              "qemu",
                              "AA:BB:CC:DD:EE:01",
                              "proxmox:fp/lab/qemu/101",
                              "running"});
  ASSERT_TRUE(hv && vm);
  // The alert is set under id 1, the local row, where Enrich looks it up by host id.
  alerts.Set(1, NodeAlert{.Kind = "raft_isolated", .Title = "Cut off"});

  auto hosts = service_->GetAllHosts(ctx_);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ((*hosts)[0].ID, kLocalHostID);
  EXPECT_EQ((*hosts)[0].DisplayName, "edge-01");
  ASSERT_TRUE((*hosts)[0].NodeAlert.has_value());
  // The display name belongs to the local row alone, while the hardware facts are filled in for
  // each row.
  for (const Host& h : *hosts) {
    if (h.ID != kLocalHostID) {
      EXPECT_TRUE(h.DisplayName.empty());
    }
    EXPECT_EQ(h.CPUModel, "cpu" + std::to_string(h.ID));
    if (h.ID == vm->ID) {
      EXPECT_EQ(h.ParentID, hv->ID) << "parent matched whatever the case";
    }
    if (h.ID == hv->ID) {
      EXPECT_EQ(h.ParentID, 0u);
    }
  }
  auto current = service_->GetCurrentHost(ctx_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->CPUCores, 4);
  auto plain = service_->GetHostByID(ctx_, 1);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->CPUModel.empty()) << "single reads are not enriched";
}

// Resolving "this machine" for a request needs row 1's id, not the hardware facts read from the
// metric stores for listings; before registration it fails as GetCurrentHost does.
TEST_P(HostServiceTest, TheCurrentHostsIdNeedsNoStatics) {
  FixedStatics statics;
  Build(nullptr, &statics);
  auto before = service_->CurrentHostID(ctx_);
  // With no row yet the id is an error, not an assumed 1.
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(db::kErrRecordNotFound));
  ASSERT_TRUE(Register());
  auto id = service_->CurrentHostID(ctx_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, kLocalHostID);
  // Covers both calls, the failed one and the successful one.
  EXPECT_EQ(statics.reads, 0);
}

TEST_P(HostServiceTest, ApproveAndRejectPendingChanges) {
  Build(&raft_);
  raft_.enabled = false;
  ASSERT_TRUE(Register());
  auto vm = repo_->UpsertConnectorHost(
      ctx_, ConnectorHostInfo{{.Name = "vm1", .MacAddress = "bc:24:11:00:00:01"},
                              "qemu",
                              "",
                              "proxmox:fp/lab/qemu/101",
                              "running"});
  ASSERT_TRUE(vm);
  // Stores a pending MAC change for the guest directly in the repository. Only the encoded Changes
  // text is written, so the conflict below also depends on the repository decoding it on read. An
  // ASSERT inside the lambda leaves the lambda, not the test.
  auto park = [&](std::string id, std::string new_mac) {
    ASSERT_TRUE(repo_->UpsertPendingChange(
        ctx_, {.ChangeID = id,
               .HostMAC = "bc:24:11:00:00:01",
               .Changes = EncodeFieldChanges({{"mac_address", "bc:24:11:00:00:01", new_mac}}),
               .Status = "pending"}));
  };
  // Moving the guest to the MAC of this node's own row is refused with the holder's name.
  park("c1", "02:42:AC:11:00:02");
  auto conflict = service_->ApprovePendingChange(ctx_, "c1");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(kErrMACConflict));
  EXPECT_NE(conflict.error().Message().find("node1"), std::string::npos)
      << conflict.error().Message();
  // A MAC held by the changed row itself is fine.
  park("c2", "BC:24:11:00:00:01");
  EXPECT_TRUE(service_->ApprovePendingChange(ctx_, "c2"));

  // The MAC is free, so an approval would have passed. The rejection stores the change again under
  // the same id with its new status.
  park("c3", "bc:24:11:00:00:09");
  ASSERT_TRUE(service_->RejectPendingChange(ctx_, "c3"));
  auto rejected = repo_->GetPendingChange(ctx_, "c3");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->Status, "rejected");

  // Both methods load the change first, so an unknown id ends in the repository's error.
  for (auto st : {service_->ApprovePendingChange(ctx_, "nope"),
                  service_->RejectPendingChange(ctx_, "nope")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(db::kErrRecordNotFound));
  }

  // Cluster on: both go through the log.
  raft_.enabled = true;
  park("c4", "bc:24:11:00:00:08");
  ASSERT_TRUE(service_->ApprovePendingChange(ctx_, "c4"));
  // Only c4 is listed, because c2 was approved while the cluster was off and went straight to the
  // repository.
  EXPECT_EQ(raft_.applies, std::vector<std::string>{"c4"});
  // c3 is already rejected. Rejecting it again is accepted and submits the whole change, not just
  // its id.
  ASSERT_TRUE(service_->RejectPendingChange(ctx_, "c3"));
  ASSERT_EQ(raft_.pending.size(), 1u);
  EXPECT_EQ(raft_.pending[0].Status, "rejected");
}

KELDRA_DB_TEST_SUITE(HostServiceTest);

}  // namespace
}  // namespace keldra::cluster::hosts
