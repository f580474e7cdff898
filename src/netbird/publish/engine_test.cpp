#include "netbird/publish/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "netbird/publish/publish_fixture.h"

namespace keldra::netbird::publish {
namespace {

// Routes exposed through NetBird converge to exactly one service per domain, named for the
// cluster; a pass with nothing changed calls NetBird for the listing only.
TEST_P(PublishTest, ConvergesToOneServicePerDomain) {
  node_->Add("r1", "App.example.com", "10.0.0.5");
  node_->Add("r2", "app.example.com", "10.0.0.6", json::object(), "/api");
  node_->Add("r3", "web.example.com", "100.64.0.5", {{"auth", "password"}, {"password", "pw"}});
  ASSERT_TRUE(node_->Pass());
  json all = Services();
  ASSERT_EQ(all.size(), 2u) << all.dump();
  json app = ServiceNamed("keldra:c1:app.example.com");
  ASSERT_FALSE(app.is_null()) << all.dump();
  EXPECT_EQ(app["domain"], "app.example.com");
  ASSERT_EQ(app["targets"].size(), 2u);
  EXPECT_EQ(app["targets"][0]["target_id"], "s1");
  EXPECT_EQ(app["targets"][1]["path"], "/api");
  EXPECT_EQ(app["targets"][1]["options"]["path_rewrite"], "preserve");
  json web = ServiceNamed("keldra:c1:web.example.com");
  ASSERT_FALSE(web.is_null());
  EXPECT_EQ(web["targets"][0]["target_type"], "peer");
  EXPECT_EQ(web["auth"]["password_auth"]["enabled"], true);
  EXPECT_EQ(web["auth"]["password_auth"]["password"], "pw");

  for (const char* id : {"r1", "r2"}) {
    auto s = node_->State(id);
    EXPECT_EQ(s.ServiceID, app["id"]) << id;
    EXPECT_EQ(s.Status, "active") << id;
    EXPECT_EQ(s.Creating, "") << id;
    EXPECT_TRUE(s.NamedAt.has_value()) << id;
  }
  // No credential of the route lands in its state.
  auto r3 = node_->Get("r3");
  EXPECT_EQ(gateway::ToJson(r3).dump().find("\"pw\""), std::string::npos);

  fake_.ClearRequests();
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Writes(), std::vector<std::string>{});
  EXPECT_EQ(Services().size(), 2u);

  // A change of the wish is sent as an update; a route that leaves NetBird takes its service
  // along and its state is cleared.
  auto r2 = node_->Get("r2");
  r2.TargetPort = 9090;
  ASSERT_TRUE(node_->routes->Upsert(Context::Background(), r2));
  auto r3g = node_->Get("r3");
  r3g.Exposure.clear();
  r3g.NetBird.reset();
  ASSERT_TRUE(node_->routes->Upsert(Context::Background(), r3g));
  ASSERT_TRUE(node_->Pass());
  all = Services();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all[0]["targets"][1]["port"], 9090);
  EXPECT_FALSE(node_->Get("r3").NetBirdStateRecord.has_value());
}

// The two write-ahead boundaries. A node that stops after recording its intent and before asking
// NetBird, or after NetBird created the service and before the answer was recorded, converges
// after a restart to the same one service.
TEST_P(PublishTest, ACrashAtEitherWriteAheadBoundaryLeavesNoDuplicate) {
  node_->Add("r1", "app.example.com", "10.0.0.5");
  // Between the intent and the create: the state says "creating", NetBird has nothing.
  ASSERT_TRUE(node_->routes->SetNetBirdState(
      Context::Background(), "r1",
      NetBirdState{.Status = "pending", .Creating = "keldra:c1:app.example.com"}));
  node_->Restart();
  ASSERT_TRUE(node_->Pass());
  ASSERT_EQ(Services().size(), 1u);
  EXPECT_EQ(node_->State("r1").ServiceID, Services()[0]["id"]);

  // Between the create and the flush: NetBird creates, the answer never arrives.
  node_->Add("r2", "blog.example.com", "10.0.0.7");
  fake_.DropAfterNextWrite(4s);
  ASSERT_TRUE(node_->Pass());
  ASSERT_EQ(Services().size(), 2u);
  auto lost = node_->State("r2");
  EXPECT_EQ(lost.ServiceID, "");
  EXPECT_EQ(lost.Creating, "keldra:c1:blog.example.com");
  EXPECT_EQ(lost.Status, "error");
  node_->Restart();
  ASSERT_TRUE(node_->Pass());
  ASSERT_EQ(Services().size(), 2u) << Services().dump();
  auto found = node_->State("r2");
  EXPECT_EQ(found.ServiceID, ServiceNamed("keldra:c1:blog.example.com")["id"]);
  EXPECT_EQ(found.Creating, "");
  EXPECT_EQ(found.Status, "active");

  // A create refused once by a server error is simply made again by the next pass.
  node_->Add("r3", "shop.example.com", "10.0.0.8");
  fake_.FailNext("POST", "/reverse-proxies/services", 502);
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(node_->State("r3").Status, "error");
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Services().size(), 3u);
  EXPECT_EQ(node_->State("r3").Status, "active");
}

// The account changing under the engine: a service deleted by hand is created again, one renamed
// by hand is left alone and the route says so, and a route whose peer is gone holds its service
// back unchanged.
TEST_P(PublishTest, TheAccountChangesUnderTheEngine) {
  node_->Add("r1", "app.example.com", "100.64.0.5");
  node_->Add("r2", "web.example.com", "10.0.0.5");
  ASSERT_TRUE(node_->Pass());
  ASSERT_EQ(Services().size(), 2u);
  const std::string app_id = node_->State("r1").ServiceID;

  // Deleted by hand.
  json left = json::array();
  for (const auto& svc : Services()) {
    if (svc["id"] != app_id) left.push_back(svc);
  }
  fake_.Set("/reverse-proxies/services", left);
  ASSERT_TRUE(node_->Pass());
  json again = ServiceNamed("keldra:c1:app.example.com");
  ASSERT_FALSE(again.is_null());
  EXPECT_NE(again["id"], app_id);
  EXPECT_EQ(node_->State("r1").ServiceID, again["id"]);

  // Renamed by hand: neither changed nor deleted, even when its route stops wanting it.
  json renamed = Services();
  for (auto& svc : renamed) {
    if (svc["domain"] == "web.example.com") svc["name"] = "my web";
  }
  fake_.Set("/reverse-proxies/services", renamed);
  fake_.ClearRequests();
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(node_->State("r2").Error,
            "the NetBird service was renamed to \"my web\" — release this route or adopt the "
            "service again");
  auto r2 = node_->Get("r2");
  r2.Exposure.clear();
  ASSERT_TRUE(node_->routes->Upsert(Context::Background(), r2));
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Writes(), std::vector<std::string>{});
  EXPECT_EQ(Services().size(), 2u);

  // The peer behind a route is gone: the route says why, the service is left as it was.
  const json before = ServiceNamed("keldra:c1:app.example.com");
  node_->snapshot.Peers.clear();
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(node_->State("r1").Status, "unmapped");
  EXPECT_NE(node_->State("r1").Error.find("no NetBird network resource covers 100.64.0.5"),
            std::string::npos);
  EXPECT_EQ(ServiceNamed("keldra:c1:app.example.com"), before);
}

// Services this cluster did not create are never changed or deleted: a hand-made one for a
// routed domain, a service of our own name that nothing recorded creating, another cluster's
// service that a route records; a released service stays as it is.
TEST_P(PublishTest, ForeignServicesAreNeverTouched) {
  fake_.Set("/reverse-proxies/services", json::array({{{"id", "hand"},
                                                       {"name", "by hand"},
                                                       {"domain", "hand.example.com"},
                                                       {"mode", "http"},
                                                       {"enabled", true}},
                                                      {{"id", "ours?"},
                                                       {"name", "keldra:c1:orphan.example.com"},
                                                       {"domain", "orphan.example.com"},
                                                       {"mode", "http"}},
                                                      {{"id", "theirs"},
                                                       {"name", "keldra:c2:other.example.com"},
                                                       {"domain", "other.example.com"},
                                                       {"mode", "http"}}}));
  node_->Add("r1", "hand.example.com", "10.0.0.5");
  node_->Add("r2", "orphan.example.com", "10.0.0.5");
  auto r3 = node_->Add("r3", "other.example.com", "10.0.0.5");
  ASSERT_TRUE(node_->routes->SetNetBirdState(
      Context::Background(), "r3",
      NetBirdState{.ServiceID = "theirs", .Name = "keldra:c2:other.example.com"}));
  const json before = Services();
  fake_.ClearRequests();
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Writes(), std::vector<std::string>{});
  EXPECT_EQ(Services(), before);
  EXPECT_NE(node_->State("r1").Error.find("is already published in NetBird as \"by hand\""),
            std::string::npos);
  EXPECT_NE(node_->State("r2").Error.find("keldra has no record of creating it"),
            std::string::npos);
  EXPECT_NE(node_->State("r3").Error.find("owned elsewhere: named for cluster c2"),
            std::string::npos);
  EXPECT_EQ(node_->State("r3").Status, "error");

  // Routes that stop wanting these services leave them alone too.
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(node_->routes->DeleteByRouteID(Context::Background(), id));
  }
  node_->Add("r4", "kept.example.com", "10.0.0.5");
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Services().size(), 4u);
  // A released service (its routes deleted) stays in NetBird untouched.
  json kept = ServiceNamed("keldra:c1:kept.example.com");
  ASSERT_TRUE(node_->routes->DeleteByRouteID(Context::Background(), "r4"));
  node_->Add("r5", "else.example.com", "10.0.0.5");
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(ServiceNamed("keldra:c1:kept.example.com"), kept);
}

// Two clusters publish into one account side by side; neither touches the other's services, and
// the second to want a domain is told who has it.
TEST_P(PublishTest, TwoClustersShareOneAccount) {
  // The other cluster keeps its tables in a database of its own.
  auto other_db = db::Database::OpenSQLite(dir_.Join("other.db"));
  ASSERT_TRUE(other_db);
  ASSERT_TRUE(db::AutoMigrate(**other_db, gateway::RoutesTable()));
  ASSERT_TRUE(db::AutoMigrate(**other_db, connectors::registry::ConnectorsTable()));
  Node other(**other_db, fake_, "c2");
  other.snapshot = Account();
  node_->Add("a1", "a.example.com", "10.0.0.5");
  other.Add("b1", "b.example.com", "10.0.0.6");
  other.Add("b2", "a.example.com", "10.0.0.6");
  ASSERT_TRUE(node_->Pass());
  ASSERT_TRUE(other.Pass());
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Services().size(), 2u) << Services().dump();
  EXPECT_FALSE(ServiceNamed("keldra:c1:a.example.com").is_null());
  EXPECT_FALSE(ServiceNamed("keldra:c2:b.example.com").is_null());
  EXPECT_NE(other.State("b2").Error.find(
                "owned elsewhere: a.example.com is already published by keldra as "
                "\"keldra:c1:a.example.com\""),
            std::string::npos)
      << other.State("b2").Error;
  // One cluster dropping its routes removes only its own service.
  ASSERT_TRUE(other.routes->DeleteByRouteID(Context::Background(), "b2"));
  auto b1 = other.Get("b1");
  b1.Exposure.clear();
  ASSERT_TRUE(other.routes->Upsert(Context::Background(), b1));
  ASSERT_TRUE(other.Pass());
  EXPECT_EQ(Services().size(), 1u);
  EXPECT_FALSE(ServiceNamed("keldra:c1:a.example.com").is_null());
}

// What can't be published is said on the route and nothing is created: an upstream no NetBird
// object covers, a management without a reverse proxy, an SSO group that is gone.
TEST_P(PublishTest, RoutesThatCantBePublishedSayWhy) {
  node_->Add("r1", "lost.example.com", "192.168.9.9");
  ASSERT_TRUE(node_->Pass());
  auto s = node_->State("r1");
  EXPECT_EQ(s.Status, "unmapped");
  EXPECT_NE(s.Error.find("no NetBird network resource covers 192.168.9.9"), std::string::npos);
  EXPECT_EQ(Services().size(), 0u);

  auto r = node_->Get("r1");
  r.TargetHost = "10.0.0.9";
  r.NetBird->Auth = "sso";
  r.NetBird->SSOGroups = {"ops", "gone"};
  ASSERT_TRUE(node_->routes->Upsert(Context::Background(), r));
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(node_->State("r1").Error, "NetBird group gone (SSO) no longer exists");
  EXPECT_EQ(Services().size(), 0u);

  fake_.SetNoReverseProxy(true);
  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(node_->State("r1").Error, "this NetBird management has no reverse proxy");
}

// A route deleted while it had a service is a tombstone: the pass deletes the service, then the
// row. A connector this node does not own gives a pass that writes nothing.
TEST_P(PublishTest, TombstonesAndOwnership) {
  node_->Add("r1", "app.example.com", "10.0.0.5");
  ASSERT_TRUE(node_->Pass());
  ASSERT_EQ(Services().size(), 1u);
  auto r = node_->Get("r1");
  r.NetBirdDeleting = true;
  ASSERT_TRUE(node_->routes->Upsert(Context::Background(), r));

  Deps deps = node_->engine->deps();
  deps.Owns = [](const connectors::registry::Connector&) { return false; };
  Engine stranger(deps);
  fake_.ClearRequests();
  ASSERT_TRUE(stranger.SyncOnce(Context::Background()));
  EXPECT_EQ(fake_.Requests(), std::vector<std::string>{});

  ASSERT_TRUE(node_->Pass());
  EXPECT_EQ(Services().size(), 0u);
  EXPECT_FALSE(node_->routes->GetByRouteID(Context::Background(), "r1"));
}

// A node's route store that counts the routes read, over the real one.
class CountingStore final : public RouteStore {
 public:
  explicit CountingStore(std::unique_ptr<RouteStore> inner) : inner_(std::move(inner)) {}
  Status Delete(const Context& ctx, std::string_view id) override {
    return inner_->Delete(ctx, id);
  }
  Result<Route> Get(const Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  Result<std::vector<Route>> List(const Context& ctx) override {
    return Counted(inner_->List(ctx));
  }
  Result<std::vector<Route>> ListRelevant(const Context& ctx) override {
    return Counted(inner_->ListRelevant(ctx));
  }
  Result<std::string> ChangeMark(const Context& ctx) override { return inner_->ChangeMark(ctx); }
  Status SetState(const Context& ctx, std::string_view id,
                  const std::optional<NetBirdState>& state) override {
    return inner_->SetState(ctx, id, state);
  }
  Status Upsert(const Context& ctx, const Route& r) override { return inner_->Upsert(ctx, r); }

  std::size_t reads = 0, rows = 0;

 private:
  Result<std::vector<Route>> Counted(Result<std::vector<Route>> got) {
    ++reads;
    if (got) rows += got->size();
    return got;
  }
  std::unique_ptr<RouteStore> inner_;
};

// The loop's look at a table that did not change reads no route, and a table whose routes do not
// matter to publishing is never read whole: only a change of the routes that matter (or a
// trigger, or the forced pass while some route matters) asks for a pass.
TEST_P(PublishTest, ALookAtAnUnchangedTableReadsNoRoute) {
  auto counting = std::make_unique<CountingStore>(std::move(node_->store));
  CountingStore& store = *counting;
  node_->store = std::move(counting);
  node_->Restart();
  Engine& engine = *node_->engine;
  const Context ctx = Context::Background();
  for (int i = 0; i < 20; ++i) {
    gateway::Route r{.RouteID = fmt::format("g{:02}", i),
                     .Mode = "http",
                     .Domain = fmt::format("site{}.example.com", i),
                     .TargetHost = "10.0.0.9",
                     .TargetPort = 80,
                     .Enabled = true};
    ASSERT_TRUE(node_->routes->Upsert(ctx, r));
  }

  struct Look {
    const char* what;
    std::function<void()> change;
    bool trigger, forced;
    bool wanted;
    std::size_t reads;  // reads of routes the look makes
  };
  const std::vector<Look> looks = {
      {"first look, nothing exposed", nullptr, false, true, false, 1},
      {"nothing changed", nullptr, false, true, false, 0},
      {"a gateway route changed",
       [&] {
         auto r = node_->Get("g03");
         r.TargetPort = 81;
         ASSERT_TRUE(node_->routes->Upsert(ctx, r));
       },
       false, false, false, 1},
      {"a trigger", nullptr, true, false, true, 0},
      {"a route exposed", [&] { node_->Add("r1", "app.example.com", "10.0.0.5"); }, false, false,
       true, 1},
      // The service the pass made is recorded in the route: one more pass, as always.
      {"the pass ran", [&] { ASSERT_TRUE(node_->Pass()); }, false, false, true, 1},
      {"the second pass ran", [&] { ASSERT_TRUE(node_->Pass()); }, false, false, false, 0},
      {"nothing changed since the passes", nullptr, false, false, false, 0},
      {"forced while a route matters", nullptr, false, true, true, 0},
  };
  std::size_t rows_looked_at = 0;
  for (const Look& look : looks) {
    if (look.change) look.change();
    const std::size_t reads = store.reads, rows = store.rows;
    EXPECT_EQ(engine.PassWanted(ctx, look.trigger, look.forced), look.wanted) << look.what;
    EXPECT_EQ(store.reads - reads, look.reads) << look.what;
    rows_looked_at += store.rows - rows;
  }
  // The gateway routes were never among the rows the looks read: only the exposed route, once
  // after it came and once after the pass wrote its state.
  EXPECT_EQ(rows_looked_at, 2u);
}

KELDRA_DB_TEST_SUITE(PublishTest);

}  // namespace
}  // namespace keldra::netbird::publish
