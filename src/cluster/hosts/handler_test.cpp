/*
 * Drives the HTTP handlers against a real repository and service on a test database, without a
 * server: a test calls a handler through a member pointer and checks status and JSON body. The
 * fixture replaces the reading of the machine by a fixed answer and gives repository, service and
 * alert store one fake clock. Most tests first register the machine as row 1, then add guests
 * directly through the repository. Changes are then checked by reading the repository again, so
 * that what was stored can be told from what was only answered.
 */
#include "cluster/hosts/handler.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;
using Method = void (Handler::*)(http::Request&, http::Response&);
using nlohmann::json;

// Knows the browser URL of the nodes reporting some hosts, by host name.
class NamedNodeURLs final : public DashboardURLSource {
 public:
  // Notes the id before looking for the name, so a question without an answer is recorded too.
  // That lets a test check which hosts were looked up and which were left alone.
  std::string DashboardURL(const Context&, const Host& host) override {
    asked.push_back(host.ID);
    auto it = urls.find(host.Name);
    return it == urls.end() ? std::string() : it->second;
  }

  std::map<std::string, std::string> urls;
  std::vector<HostID> asked;
};

class HostHandlerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), PendingChangesTable()));
    repo_ = NewRepository(Db(), {.clock = &clock_});
    log::Options quiet;
    quiet.to_stderr = false;
    // The collect function stands in for reading the machine. It looks at collect_error_ on each
    // call, so a test can register successfully first and make a later collection fail by setting
    // the text.
    service_ = std::make_unique<HostService>(
        log::Logger(quiet), *repo_,
        ServiceOptions{.collect = [this](const Context&) -> Result<HostInfo> {
                         if (!collect_error_.empty()) return Failf("{}", collect_error_);
                         return HostInfo{.Name = "node1",
                                         .MacAddress = "02:42:ac:11:00:02",
                                         .IPv4 = "10.0.0.5",
                                         .OS = "linux",
                                         .BootTime = 1700000000};
                       },
                       .clock = &clock_,
                       .alerts = &alerts_});
    handler_ = NewHandler(log::Logger(quiet), *service_);
  }

  // Runs one handler on a request made up here and checks the JSON content type of each answer,
  // errors included, so the tests need not repeat it.
  http::Response Call(Method method, std::map<std::string, std::string, std::less<>> params = {}) {
    http::Request req;
    req.params = std::move(params);
    req.client_ip = "192.0.2.10";
    req.headers.Set("User-Agent", "handler-test");
    http::Response resp;
    ((*handler_).*method)(req, resp);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    return resp;
  }

  static json Body(const http::Response& resp) { return json::parse(resp.body); }

  // Creates a guest as a connector would report it, past the service. A failure is recorded, but
  // the test goes on with an empty Host.
  Host Guest(std::string name, std::string mac, std::string external_id) {
    auto host = repo_->UpsertConnectorHost(
        ctx_, ConnectorHostInfo{{.Name = std::move(name), .MacAddress = std::move(mac)},
                                "qemu",
                                "",
                                std::move(external_id),
                                "running"});
    EXPECT_TRUE(host) << host.error().Message();
    return host.value_or(Host{});
  }

  // Parks a change of one field, the MAC. The ASSERT leaves only this helper, so the calling test
  // still continues after a failure.
  void Park(const std::string& change_id, const std::string& host_mac, const std::string& new_mac) {
    ASSERT_TRUE(repo_->UpsertPendingChange(
        ctx_, {.ChangeID = change_id,
               .HostMAC = host_mac,
               .HostName = "vm1",
               .Source = "proxmox",
               .Changes = EncodeFieldChanges({{"mac_address", host_mac, new_mac}}),
               .Status = "pending"}));
  }

  Context ctx_ = Context::Background();
  keldra::testing::FakeClock clock_;
  // Declaration order matters from here on: the alert store reads clock_, the service refers to
  // the repository and the alerts, and the handler to the service. Members are destroyed in
  // reverse, so the users go first.
  NodeAlertStore alerts_{180s, [this] { return clock_.Now(); }};
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<HostService> service_;
  std::unique_ptr<Handler> handler_;
  std::string collect_error_;
};

TEST_P(HostHandlerTest, ListingsCarryAlertsAndLookedUpURLsWithoutStoringThem) {
  ASSERT_EQ(Call(&Handler::HandleRegisterCurrentHost).status, 200);
  Host vm = Guest("vm1", "bc:24:11:00:00:01", "proxmox:fp/lab/qemu/101");
  Host db = Guest("db", "bc:24:11:00:00:02", "proxmox:fp/lab/qemu/102");
  // This stored URL is what the answer must show; the source below knows another one for "db",
  // which would appear if the stored one were overridden.
  ASSERT_TRUE(repo_->UpdateDashboardURL(ctx_, db.ID, "https://stored.example:8443"));
  alerts_.Set(1, NodeAlert{.Kind = "raft_isolated", .Severity = "critical", .Title = "Cut off"});

  // The handler keeps a bare pointer to this local object, so it must live as long as the listings
  // that use it.
  NamedNodeURLs urls;
  urls.urls = {{"vm1", "https://node2.example:8443"}, {"db", "https://never.example"}};
  handler_->SetDashboardURLSource(&urls);

  http::Response resp = Call(&Handler::HandleGetAllHosts);
  ASSERT_EQ(resp.status, 200) << resp.body;
  json body = Body(resp);
  ASSERT_EQ(body.size(), 1u);
  const json& hosts = body.at("hosts");
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0]["id"], 1);
  EXPECT_EQ(hosts[0]["node_alert"]["kind"], "raft_isolated");
  EXPECT_FALSE(hosts[0].contains("dashboard_url")) << "no node is known for row 1";
  EXPECT_EQ(hosts[1]["id"], vm.ID);
  EXPECT_EQ(hosts[1]["dashboard_url"], "https://node2.example:8443");
  EXPECT_FALSE(hosts[1].contains("node_alert"));
  EXPECT_EQ(hosts[2]["dashboard_url"], "https://stored.example:8443")
      << "a stored URL is not looked up";
  // Row 1 was asked about although nothing is known for it; "db" is missing because it has a
  // stored URL.
  EXPECT_EQ(urls.asked, (std::vector<HostID>{1, vm.ID}));

  auto stored = repo_->GetHostByID(ctx_, vm.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->DashboardURL.empty()) << "the looked-up URL is only in the answer";

  // Without a source the stored values are answered as they are.
  handler_->SetDashboardURLSource(nullptr);
  json plain = Body(Call(&Handler::HandleGetAllHosts));
  EXPECT_FALSE(plain["hosts"][1].contains("dashboard_url"));
}

// Right after this node began to hear the other machines (its join), the rows it holds carry the
// times the cluster last wrote down: one it has not heard of since is "unheard" for the offline
// window, not offline by an old time.
TEST_P(HostHandlerTest, MachinesNotHeardOfSinceTheNodeBeganToListenAreUnheardForAWhile) {
  ASSERT_EQ(Call(&Handler::HandleRegisterCurrentHost).status, 200);
  Guest("quiet", "bc:24:11:00:00:01", "proxmox:fp/lab/qemu/101");
  Host heard = Guest("heard", "bc:24:11:00:00:02", "proxmox:fp/lab/qemu/102");
  // The real clock, not the fake one: the handler compares the mark with system_clock::now().
  const auto now = std::chrono::system_clock::now();
  auto unheard = [&] {
    std::vector<std::string> names;
    const json body = Body(Call(&Handler::HandleGetAllHosts));
    for (const json& h : body["hosts"]) {
      // A missing key reads as false here, which is what the handler leaves for machines it does
      // not mark.
      if (h.value("unheard", false)) names.push_back(h["name"]);
    }
    return names;
  };
  Hearing hearing;
  handler_->SetHearing(&hearing);
  EXPECT_TRUE(unheard().empty()) << "a node that hears nobody marks nobody";
  // One second old, so well inside the 45 s window. "heard" is then moved to now, one second after
  // the mark, while "quiet" keeps the fake clock's time, which lies before it.
  hearing.MarkSince(now - 1s);
  ASSERT_TRUE(repo_->UpdateLastSeenAndAgentSession(ctx_, heard.ID, now, std::nullopt));
  EXPECT_EQ(unheard(), std::vector<std::string>{"quiet"}) << "row 1 is this machine";
  // 46 s is past the window of 45 s, so nothing is marked although the last-seen time of "quiet"
  // is still older than the mark.
  hearing.MarkSince(now - 46s);
  EXPECT_TRUE(unheard().empty()) << "past the offline window an old time means offline";
}

TEST_P(HostHandlerTest, CurrentHostIsEnrichedButTheRegistrationAnswerIsNot) {
  // Nothing registered yet (a machine with only a loopback never is): no host to show.
  http::Response missing = Call(&Handler::HandleGetCurrentHost);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(Body(missing), json({{"host", nullptr}}));

  // Set before the registration, so its absence from that answer shows that the alert was left out
  // and not that there was none yet.
  alerts_.Set(1, NodeAlert{.Kind = "raft_isolated", .Title = "Cut off"});
  http::Response registered = Call(&Handler::HandleRegisterCurrentHost);
  ASSERT_EQ(registered.status, 200) << registered.body;
  json reg = Body(registered);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg["host"]["id"], 1);
  EXPECT_EQ(reg["host"]["mac_address"], "02:42:ac:11:00:02");
  EXPECT_FALSE(reg["host"].contains("node_alert"));

  http::Response current = Call(&Handler::HandleGetCurrentHost);
  ASSERT_EQ(current.status, 200) << current.body;
  json cur = Body(current);
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur["host"]["name"], "node1");
  EXPECT_EQ(cur["host"]["node_alert"]["title"], "Cut off");

  // From here on collection fails; the text must reach the body unchanged.
  collect_error_ = "no valid MAC address found";
  http::Response failed = Call(&Handler::HandleRegisterCurrentHost);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed), json({{"error", "no valid MAC address found"}}));
}

TEST_P(HostHandlerTest, DeleteRules) {
  ASSERT_EQ(Call(&Handler::HandleRegisterCurrentHost).status, 200);
  Host vm = Guest("vm1", "bc:24:11:00:00:01", "proxmox:fp/lab/qemu/101");

  struct Case {
    std::string id;
    int status;
    json body;
  };
  const std::string vm_id = std::to_string(vm.ID);
  // The cases run in this order on one store: the guest's id succeeds once and is then not found.
  // "18446744073709551616" is 2 to the power of 64, one more than 64 bits hold.
  const Case cases[] = {
      {"0", 400, {{"error", "invalid host id"}}},
      {"abc", 400, {{"error", "invalid host id"}}},
      {"", 400, {{"error", "invalid host id"}}},
      {"-2", 400, {{"error", "invalid host id"}}},
      {"+2", 400, {{"error", "invalid host id"}}},
      {"2x", 400, {{"error", "invalid host id"}}},
      {"18446744073709551616", 400, {{"error", "invalid host id"}}},
      {"1", 400, {{"error", "cannot remove this node's own host; use leave cluster"}}},
      {"999", 404, {{"error", "host not found"}}},
      {vm_id, 200, {{"removed", vm.ID}}},
      {vm_id, 404, {{"error", "host not found"}}},  // already gone
  };
  for (const Case& c : cases) {
    http::Response resp = Call(&Handler::HandleDeleteHost, {{"id", c.id}});
    EXPECT_EQ(resp.status, c.status) << "id " << c.id;
    EXPECT_EQ(Body(resp), c.body) << "id " << c.id;
  }
  // The refused removal must not have touched the row, while the guest is really gone and not just
  // answered as removed.
  EXPECT_TRUE(repo_->GetHostByID(ctx_, 1)) << "row 1 stays";
  EXPECT_TRUE(repo_->GetHostByID(ctx_, vm.ID).error().Is(db::kErrRecordNotFound));
}

TEST_P(HostHandlerTest, PendingChangesAreListedApprovedAndRejected) {
  ASSERT_EQ(Call(&Handler::HandleRegisterCurrentHost).status, 200);
  http::Response none = Call(&Handler::HandleListPendingChanges);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"changes":[]})");

  Host vm = Guest("vm1", "bc:24:11:00:00:01", "proxmox:fp/lab/qemu/101");
  Park("c-approve", "bc:24:11:00:00:01", "bc:24:11:00:00:0a");
  // Separates the two creation times, so that the listing order checked below follows from age.
  clock_.Advance(1s);
  Park("c-reject", "bc:24:11:00:00:01", "bc:24:11:00:00:0b");

  json listed = Body(Call(&Handler::HandleListPendingChanges));
  ASSERT_EQ(listed["changes"].size(), 2u);
  EXPECT_EQ(listed["changes"][0]["change_id"], "c-approve") << "oldest first";
  EXPECT_EQ(listed["changes"][0]["changes"],
            json::parse(R"([{"field":"mac_address","old":"bc:24:11:00:00:01",
                             "new":"bc:24:11:00:00:0a"}])"));

  // Rejecting is repeatable; the id is taken as it is, without trimming or case change.
  for (int i = 0; i < 2; ++i) {
    http::Response rejected =
        Call(&Handler::HandleRejectPendingChange, {{"change_id", "c-reject"}});
    EXPECT_EQ(rejected.status, 200);
    EXPECT_EQ(Body(rejected), json({{"rejected", "c-reject"}}));
  }
  // Both handlers must treat these as unknown: one differs in case, one in a leading blank, one in
  // everything.
  for (const char* id : {"C-REJECT", " c-reject", "nope"}) {
    for (Method m : {&Handler::HandleApprovePendingChange, &Handler::HandleRejectPendingChange}) {
      http::Response resp = Call(m, {{"change_id", id}});
      EXPECT_EQ(resp.status, 404) << id;
      EXPECT_EQ(Body(resp), json({{"error", "pending change not found"}})) << id;
    }
  }

  http::Response applied = Call(&Handler::HandleApprovePendingChange, {{"change_id", "c-approve"}});
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Body(applied), json({{"applied", "c-approve"}}));
  auto moved = repo_->GetHostByID(ctx_, vm.ID);
  ASSERT_TRUE(moved);
  // Approval changes the MAC of the existing row; the guest is found under the same id as before.
  EXPECT_EQ(moved->MacAddress, "bc:24:11:00:00:0a");
  http::Response again = Call(&Handler::HandleApprovePendingChange, {{"change_id", "c-approve"}});
  EXPECT_EQ(again.status, 404) << "an applied change is gone";
}

TEST_P(HostHandlerTest, ApprovingAMACHeldByAnotherHostIsAConflictNamingTheHolder) {
  ASSERT_EQ(Call(&Handler::HandleRegisterCurrentHost).status, 200);
  Guest("vm1", "bc:24:11:00:00:01", "proxmox:fp/lab/qemu/101");
  // The quotes in the name check the escaping on both levels: as part of the message and again in
  // the JSON.
  Host web = Guest("web \"front\"", "bc:24:11:00:00:07", "proxmox:fp/lab/qemu/107");
  // Parked in upper case against a holder stored in lower case: the conflict must be found
  // regardless of case, and the message shows the lower-case spelling.
  Park("c1", "bc:24:11:00:00:01", "BC:24:11:00:00:07");

  http::Response resp = Call(&Handler::HandleApprovePendingChange, {{"change_id", "c1"}});
  EXPECT_EQ(resp.status, 409);
  // Compared as text and not as parsed JSON, since parsing would lose the order of the members.
  EXPECT_EQ(
      resp.body,
      nlohmann::ordered_json(
          {{"error", "mac_conflict"},
           {"message", "MAC bc:24:11:00:00:07 is already held by host \"web \\\"front\\\"\" (id " +
                           std::to_string(web.ID) + "); remove that host or reject this change"},
           {"holder_host_id", web.ID}})
          .dump())
      << "members in this order, the holder id a number";
  json listed = Body(Call(&Handler::HandleListPendingChanges));
  EXPECT_EQ(listed["changes"].size(), 1u) << "a refused change stays parked";
}

TEST_P(HostHandlerTest, StoreFailuresAnswer500WithTheirText) {
  ASSERT_EQ(Call(&Handler::HandleRegisterCurrentHost).status, 200);
  // With the table gone the next query fails. The error text has to name the table, which shows
  // that the store's own message is passed on.
  ASSERT_TRUE(Db().Exec("DROP TABLE host_pending_changes"));
  // The listing ignores its empty change_id; the other two get one that passes straight to the
  // store.
  for (auto [method, params] :
       {std::pair<Method, std::string>{&Handler::HandleListPendingChanges, ""},
        {&Handler::HandleApprovePendingChange, "c1"},
        {&Handler::HandleRejectPendingChange, "c1"}}) {
    http::Response resp = Call(method, {{"change_id", params}});
    EXPECT_EQ(resp.status, 500) << resp.body;
    json body = Body(resp);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_NE(body["error"].get<std::string>().find("host_pending_changes"), std::string::npos)
        << body;
  }
  ASSERT_TRUE(Db().Exec("DROP TABLE hosts"));
  for (Method m :
       {&Handler::HandleGetAllHosts, &Handler::HandleGetCurrentHost, &Handler::HandleDeleteHost}) {
    // 5 is a valid id, so the delete handler gets past parsing and fails at the store; the two
    // reading handlers ignore the parameter.
    http::Response resp = Call(m, {{"id", "5"}});
    EXPECT_EQ(resp.status, 500) << resp.body;
    EXPECT_TRUE(Body(resp)["error"].is_string());
  }
}

KELDRA_DB_TEST_SUITE(HostHandlerTest);

}  // namespace
}  // namespace keldra::cluster::hosts
