#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gateway/files/render.h"
#include "gateway/model/entities.h"
#include "gateway/model/repository.h"
#include "lib/db/database.h"
#include "lib/record/json.h"
#include "testing/raft_cluster.h"

namespace keldra::gateway {
namespace {

using namespace std::chrono_literals;
using keldra::testing::RaftCluster;

// Each member's routes and blocks, read through the gateway's own repositories from its database.
struct Stored {
  std::vector<Route> routes;
  std::vector<Block> blocks;
};

Stored Read(RaftCluster& c, int i) {
  auto db = db::Database::OpenSQLite(c.At(i).db_path);
  if (!db) return {};
  auto routes = NewRepository(**db)->List(Context::Background());
  auto blocks = NewBlockRepository(**db)->ListBlocks(Context::Background());
  return {routes ? *routes : std::vector<Route>{}, blocks ? *blocks : std::vector<Block>{}};
}

// The rows as JSON with the local row number left out: it is the one thing that may differ.
std::string Picture(const Stored& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (Route r : s.routes) {
    r.ID = 0;
    auto row = ToJson(r);
    row["basic_auth_users"] = r.BasicAuthUsers;
    j.push_back(row);
  }
  for (Block b : s.blocks) {
    b.ID = 0;
    j.push_back(ToJson(b));
  }
  return j.dump();
}

// Waits until every member holds what the member `like` holds and `want` accepts it.
bool WaitAlike(RaftCluster& c, int like, const std::function<bool(const Stored&)>& want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    Stored first = Read(c, like);
    bool same = want(first);
    for (int i = 0; i < c.Size() && same; i++) same = Picture(Read(c, i)) == Picture(first);
    if (same) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A route and a block written through a follower, changed and deleted through the leader, land
// alike in every member's database, times included, and every node renders the same files from
// them; a route the appliers refuse is reported to the writer and stored nowhere.
TEST(GatewayClusterTest, RoutesAndBlocksLandAlikeOnEveryNode) {
  RaftCluster c(3);
  ASSERT_TRUE(c.StartAll()) << c.Logs(0) << c.Logs(1) << c.Logs(2);
  int leader = c.WaitLeader(30s);
  ASSERT_GE(leader, 0) << c.Logs(0);
  int follower = (leader + 1) % 3;

  Route route{.RouteID = "a1b2c3d4e5f6",
              .Name = "App",
              .Mode = "http",
              .Domain = "app.example.org",
              .PathPrefix = "/api",
              .TargetScheme = "https",
              .TargetHost = "10.0.0.5",
              .TargetPort = 8443,
              .TLS = true,
              .RequestHeaders = "X-Quote: \"q\"",
              .Enabled = true};
  auto post = [&](int via, const nlohmann::ordered_json& body) {
    return c.Post(via, "/test/gateway", nlohmann::json::parse(body.dump()));
  };
  auto ok = [&](int via, const nlohmann::ordered_json& body) {
    auto reply = post(via, body);
    EXPECT_EQ(reply.status, 200) << body.dump() << ": " << reply.body;
  };
  ok(follower,
     {{"op", "route"},
      {"route", ToJson(route)},
      {"basic_auth_users", "bo:$2b$10$0123456789012345678901uJxYfKj3eTp9DkGbVxwGzXaD0Hn0qRm"}});
  ok(follower,
     {{"op", "block"}, {"block", {{"block_id", "b00000000001"}, {"cidr", "203.0.113.0/24"}}}});
  ASSERT_TRUE(WaitAlike(
      c, leader, [](const Stored& s) { return s.routes.size() == 1 && s.blocks.size() == 1; }))
      << Picture(Read(c, 0)) << "\n"
      << Picture(Read(c, 1)) << "\n"
      << Picture(Read(c, 2));
  Stored first = Read(c, leader);
  EXPECT_EQ(first.routes[0].RequestHeaders, "X-Quote: \"q\"");
  EXPECT_NE(first.routes[0].CreatedAt, TimePoint{});
  const Config cfg{.Mode = "managed", .ACMEEnabled = true};
  const TimePoint now = std::chrono::system_clock::now();
  auto rendered = files::RenderFiles(first.routes, first.blocks, cfg, now);
  ASSERT_TRUE(rendered && rendered->Routes && rendered->Blocks);
  EXPECT_NE(rendered->Routes->find("kd-a1b2c3d4e5f6-auth"), std::string::npos) << *rendered->Routes;
  for (int i = 0; i < 3; i++) {
    Stored s = Read(c, i);
    auto mine = files::RenderFiles(s.routes, s.blocks, cfg, now);
    ASSERT_TRUE(mine) << i;
    EXPECT_EQ(mine->Routes, rendered->Routes) << "node " << i;
    EXPECT_EQ(mine->Blocks, rendered->Blocks) << "node " << i;
  }

  route.TargetPort = 9443;
  ok(leader, {{"op", "route"}, {"route", ToJson(route)}});
  ASSERT_TRUE(WaitAlike(c, leader, [](const Stored& s) {
    return s.routes.size() == 1 && s.routes[0].TargetPort == 9443;
  }));
  EXPECT_EQ(Read(c, follower).routes[0].CreatedAt, first.routes[0].CreatedAt);

  auto refused = post(follower, {{"op", "route"},
                                 {"route", {{"route_id", "a1b2c3d4e5f7"}}},
                                 {"basic_auth_users", "bo:plain-password"}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("user:hash"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("refusal"), std::string::npos) << "a fault is no refusal";

  // Another route claiming the same traffic, written through a follower: the leader's appliers
  // refuse it, and the refusal crosses the forward as one, with its reason alone.
  Route rival = route;
  rival.RouteID = "a1b2c3d4e5f8";
  rival.Name = "Rival";
  auto conflict = post(follower, {{"op", "route"}, {"route", ToJson(rival)}});
  EXPECT_EQ(conflict.status, 500) << conflict.body;
  auto answer = nlohmann::json::parse(conflict.body, nullptr, false);
  EXPECT_EQ(answer.value("refusal", ""), "app.example.org/api is already routed (App)")
      << conflict.body;
  EXPECT_TRUE(answer.value("error", "").starts_with("gateway route conflict: ")) << conflict.body;
  EXPECT_EQ(Read(c, leader).routes.size(), 1u) << "the refused route was stored";

  ok(leader, {{"op", "block-delete"}, {"block_id", "b00000000001"}});
  ok(follower, {{"op", "route-delete"}, {"route_id", route.RouteID}});
  EXPECT_TRUE(
      WaitAlike(c, leader, [](const Stored& s) { return s.routes.empty() && s.blocks.empty(); }));
}

}  // namespace
}  // namespace keldra::gateway
