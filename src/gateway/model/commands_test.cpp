/*
 * Runs gateway commands through the registered appliers against real tables and checks the rows
 * and errors that result. The fixture creates the tables, builds both repositories over one
 * command clock and registers the appliers; Apply then looks up a handler by command type and
 * calls it directly, with no Raft log in between. The order of Apply calls therefore stands for
 * the order of the log, which is how the tests play out two nodes writing at once. An origin
 * passed to Apply makes the command come from another cluster, and at_ is the time the next
 * command will carry.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster/hosts/repository.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "gateway/model/commands.h"
#include "gateway/model/conflict.h"
#include "gateway/model/entities.h"
#include "gateway/model/repository.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"

namespace keldra::gateway {
namespace {

using namespace std::chrono_literals;
namespace raft = cluster::raft;

// The gateway's appliers over real tables, as the state machine calls them.
class GatewayCommandsTest : public keldra::testing::DatabaseTest {
 protected:
  // The order matters: tables before repositories, repositories before deps_, and deps_ before
  // registration, because the handlers copy the pointers held in deps_ at that moment.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class does not end this function by itself, so it has to return before
    // touching the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BlocksTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), raft::ClusterConfigTable()));
    // A small stand-alone hosts table with just an id and an address is enough for the machine
    // check.
    ASSERT_TRUE(Db().Exec("CREATE TABLE hosts (id integer PRIMARY KEY, ipv4 text)"));
    routes_ = NewRepository(Db(), clock_);
    blocks_ = NewBlockRepository(Db(), clock_);
    // Commands with origin "site-b" count as remote beside the cluster id "here". The address
    // function queries the table on each call, so hosts that a test inserts later are seen.
    deps_ = {.Env = {.ClusterID = "here", .Clock = &clock_},
             .Routes = routes_.get(),
             .Blocks = blocks_.get(),
             .DB = &Db(),
             .MachineAddresses = [this] { return cluster::hosts::MachineAddresses(Db()); }};
    ASSERT_TRUE(RegisterCommands(registry_, deps_));
  }
  // Payloads go in as JSON text, so decoding and its required members are tested along with the
  // applier. An empty origin means a command of this cluster.
  Status Apply(raft::CommandType type, const nlohmann::ordered_json& payload,
               std::string origin = "") {
    const auto* entry = registry_.Find(type);
    if (entry == nullptr) return Failf("no applier for {}", type);
    return entry->Apply(1, raft::Command{.Type = type,
                                         .OriginClusterID = std::move(origin),
                                         .Timestamp = at_,
                                         .Payload = payload.dump()});
  }
  // Sorted, so that comparisons do not hang on the order of the list and binary_search may be used
  // on the result.
  std::vector<std::string> BlockIDs() {
    std::vector<std::string> out;
    auto blocks = blocks_->ListBlocks(ctx_);
    for (const Block& b : *blocks) out.push_back(b.BlockID);
    std::ranges::sort(out);
    return out;
  }
  raft::CommandClock clock_;
  raft::CommandRegistry registry_;
  CommandsDeps deps_;
  std::unique_ptr<Repository> routes_;
  std::unique_ptr<BlockRepository> blocks_;
  Context ctx_ = Context::Background();
  // Cut to whole microseconds, so that a time read back from a column of that precision compares
  // equal to the one sent.
  TimePoint at_ =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
};

TEST_P(GatewayCommandsTest, RoutesAreWrittenChangedStatedAndDeleted) {
  Route r{.RouteID = "a1b2c3d4e5f6",
          .Mode = "http",
          .Domain = "app.example.org",
          .TargetScheme = "http",
          .TargetHost = "10.0.0.5",
          .TargetPort = 80,
          .Enabled = true};
  ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(r))));
  auto stored = routes_->GetByRouteID(ctx_, r.RouteID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CreatedAt, at_) << "stamped with the command's time on every node";
  // ApplyRouteUpsert sets only CreatedAt; the update time comes from the repository, which works
  // on the same command clock.
  EXPECT_EQ(stored->UpdatedAt, at_);

  ASSERT_TRUE(Apply(command::kGatewayRouteNetBirdState,
                    {{"route_id", r.RouteID}, {"state", {{"service_id", "svc"}}}}));
  EXPECT_EQ(routes_->GetByRouteID(ctx_, r.RouteID)->NetBirdServiceID(), "svc");
  r.TargetPort = 81;
  // Moving the time on separates the two upserts: a CreatedAt one second behind at_ shows that the
  // second one kept the first creation time.
  at_ += 1s;
  ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(r))));
  stored = routes_->GetByRouteID(ctx_, r.RouteID);
  EXPECT_EQ(stored->TargetPort, 81);
  EXPECT_EQ(stored->CreatedAt, at_ - 1s);
  EXPECT_EQ(stored->NetBirdServiceID(), "svc") << "an upsert leaves the publishing state";

  ASSERT_TRUE(Apply(command::kGatewayRouteDelete, {{"route_id", r.RouteID}}));
  // The second delete finds no row and must still succeed, so a repeated command does not fail.
  ASSERT_TRUE(Apply(command::kGatewayRouteDelete, {{"route_id", r.RouteID}})) << "idempotent";
  EXPECT_TRUE(routes_->List(ctx_)->empty());
}

// A node upgraded inside a running cluster applies the upserts the earlier release wrote (its own
// member order, zeros spelled out) to the same row as its own, sealed members included.
TEST_P(GatewayCommandsTest, AnUpsertOfTheEarlierReleaseIsStoredWhole) {
  const std::string hash = "bo:$2b$10$0123456789012345678901uJxYfKj3eTp9DkGbVxwGzXaD0Hn0qRm";
  auto earlier = nlohmann::ordered_json::parse(R"({"route_id":"a1b2c3d4e5f6","name":"app",
      "domain":"app.example.org","target_scheme":"http","target_host":"10.0.0.5",
      "target_port":80,"target_insecure_skip_verify":false,"mode":"http","tls":true,
      "max_conns_per_ip":0,"enabled":true,"forward_auth_url":"https://auth.example.org/check",
      "netbird_password_enc":"sealed","netbird_deleting":false})");
  // Set apart from the literal so that the same string serves for the payload and for the
  // comparison below.
  earlier["basic_auth_users"] = hash;
  ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, earlier));
  auto stored = routes_->GetByRouteID(ctx_, "a1b2c3d4e5f6");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ForwardAuthURL, "https://auth.example.org/check");
  EXPECT_EQ(stored->BasicAuthUsers, hash);
  EXPECT_EQ(stored->NetBirdPasswordEnc, "sealed");
  EXPECT_TRUE(stored->Enabled);
  EXPECT_TRUE(stored->TLS);

  // What this release writes for the stored route reads back as the same row.
  at_ += 1s;
  ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(*stored))));
  auto again = routes_->GetByRouteID(ctx_, "a1b2c3d4e5f6");
  ASSERT_TRUE(again);
  // Comparing the whole JSON text covers every member the payload writes, so a member lost between
  // reading and writing shows up without being named here.
  EXPECT_EQ(ToJson(RoutePayload(*again)).dump(), ToJson(RoutePayload(*stored)).dump());
  // An unchanged row id shows that the upsert updated the row in place and did not delete and
  // insert it.
  EXPECT_EQ(again->ID, stored->ID);
  EXPECT_EQ(again->CreatedAt, stored->CreatedAt);
}

// Each case breaks one rule and names a piece of the error it must give. A payload without
// route_id is stopped before ApplyRouteUpsert, whose own message would read "invalid route id";
// the block cases cover a range that is too wide, text that is no range, and a good address under
// an id with a space in it.
TEST_P(GatewayCommandsTest, RefusesIdsThatCannotNameObjectsAndPasswordsInTheClear) {
  struct Case {
    raft::CommandType type;
    nlohmann::ordered_json payload;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {command::kGatewayRouteUpsert, {{"name", "x"}}, "requires route_id"},
           {command::kGatewayRouteUpsert, {{"route_id", "a-b"}}, "invalid route id \"a-b\""},
           {command::kGatewayRouteUpsert, {{"route_id", "x: {a"}}, "invalid route id \"x: {a\""},
           {command::kGatewayRouteUpsert,
            {{"route_id", "a1b2c3d4e5f6"}, {"basic_auth_users", "bo:secret"}},
            "must be user:hash lines"},
           {command::kGatewayBlockUpsert,
            {{"block_id", "b1"}, {"cidr", "0.0.0.0/0"}},
            "gateway: range \"0.0.0.0/0\" is too wide — /8 or narrower only"},
           {command::kGatewayBlockUpsert,
            {{"block_id", "b1"}, {"cidr", "10.0.0.1`) || ClientIP(`0.0.0.0/0"}},
            "is not a valid CIDR"},
           {command::kGatewayBlockUpsert,
            {{"block_id", "b 1"}, {"cidr", "10.0.0.1"}},
            "invalid block id"},
       }) {
    auto st = Apply(c.type, c.payload);
    // Ends the test if a command was accepted, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(st) << c.payload.dump();
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
  }
  // Both tables must still be empty: a refusal comes before any write.
  EXPECT_TRUE(routes_->List(ctx_)->empty());
  EXPECT_TRUE(blocks_->ListBlocks(ctx_)->empty());
}

// Plays one block from this cluster and several from "site-b" against the same exemptions and
// machine, to show that these rules bind imports alone.
TEST_P(GatewayCommandsTest, LocalBlocksAreStoredCanonicalAndRemoteOnesObeyTheSitesRules) {
  ASSERT_TRUE(Db().Exec("INSERT INTO hosts (id, ipv4) VALUES (1, '203.0.113.7'), (2, '')"));
  // One exemption is a range and the other a bare address, so both branches of Overlaps are used.
  ASSERT_TRUE(raft::UpsertClusterConfig(ctx_, Db(), std::string(kAutoBlockExemptKey),
                                        R"([{"cidr":"198.51.100.0/24"},{"cidr":"10.1.2.3"}])",
                                        at_));
  // Inside this cluster, a block is written whatever it covers.
  ASSERT_TRUE(Apply(command::kGatewayBlockUpsert,
                    {{"block_id", "local1"}, {"cidr", "203.0.113.9/24"}, {"source", "manual"}}));
  auto local = *blocks_->ListBlocks(ctx_);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].CIDR, "203.0.113.0/24");
  EXPECT_EQ(local[0].OriginSite, "");

  struct Case {
    std::string cidr, reason;
  };
  for (const auto& c : std::vector<Case>{
           {"203.0.113.0/24", "covers this site's machine 203.0.113.7"},
           {"198.51.100.5", "covers an exempted address (198.51.100.0/24)"},
           {"10.0.0.0/8", "covers an exempted address (10.1.2.3)"},
           {"not a range", "unparseable range"},
       }) {
    // The reason is asked for directly because Apply does not return it: a refused import reports
    // success and is at most logged.
    EXPECT_EQ(RemoteBlockRefusal(ctx_, deps_, c.cidr), c.reason) << c.cidr;
    ASSERT_TRUE(
        Apply(command::kGatewayBlockUpsert, {{"block_id", "r1"}, {"cidr", c.cidr}}, "site-b"));
  }
  EXPECT_EQ(BlockIDs(), std::vector<std::string>{"local1"}) << "refused imports write nothing";
  ASSERT_TRUE(
      Apply(command::kGatewayBlockUpsert, {{"block_id", "r2"}, {"cidr", "192.0.2.9"}}, "site-b"));
  auto imported = *blocks_->ListBlocks(ctx_);
  ASSERT_EQ(imported.size(), 2u);
  // The later write is expected first in the list, although at_ did not move between the two
  // commands.
  EXPECT_EQ(imported[0].OriginSite, "site-b");
  ASSERT_TRUE(Apply(command::kGatewayBlockDelete, {{"block_id", "r2"}}, "site-b"));
  EXPECT_EQ(BlockIDs(), std::vector<std::string>{"local1"});
}

// At the cap, an import makes room by dropping the oldest imports only.
TEST_P(GatewayCommandsTest, ImportsMakeRoomAtTheCap) {
  struct Case {
    int rows, imported, want_rows;
  };
  // With 900 rows and 10 imports, 5 go to reach 895 and the new one makes 896. With only 2 imports
  // both go, leaving 898 local rows and 899 in the end, over the cap. With 895 rows nothing has to
  // go.
  for (const auto& c : std::vector<Case>{{900, 10, 896}, {900, 2, 899}, {895, 5, 896}}) {
    // Each case starts from an empty table, since ids such as "b0" are used again.
    ASSERT_TRUE(Db().Exec("DELETE FROM gateway_blocks"));
    for (int i = 0; i < c.rows; i++) {
      // A new time per row gives the blocks a clear age, which decides which imports are dropped
      // first.
      at_ += 1ms;
      ASSERT_TRUE(
          Apply(command::kGatewayBlockUpsert,
                {{"block_id", "b" + std::to_string(i)},
                 {"cidr", "192.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)}},
                i < c.imported ? "site-b" : ""));
    }
    ASSERT_TRUE(Apply(command::kGatewayBlockUpsert, {{"block_id", "new"}, {"cidr", "192.1.0.1"}},
                      "site-b"));
    auto ids = BlockIDs();
    EXPECT_EQ(static_cast<int>(ids.size()), c.want_rows) << c.rows << "/" << c.imported;
    EXPECT_TRUE(std::ranges::binary_search(ids, std::string("new")));
    // The last row is local in every case, so it has to survive the trimming.
    EXPECT_TRUE(std::ranges::binary_search(ids, "b" + std::to_string(c.rows - 1)))
        << "local blocks stay";
  }
}

// Two nodes that each saw room for one more block write at once: the log orders them, and every
// node refuses the one past the cap alike; a block already there still changes.
TEST_P(GatewayCommandsTest, ALocalBlockPastTheCapIsRefused) {
  ASSERT_TRUE(Db().Exec("DELETE FROM gateway_blocks"));
  // Fills the list exactly to the limit. Splitting i by 250 keeps the last part of the address
  // valid and each address distinct: i = 1023 gives 192.0.4.23.
  for (int i = 0; i < kBlockListCap; i++) {
    ASSERT_TRUE(Apply(command::kGatewayBlockUpsert, {{"block_id", "b" + std::to_string(i)},
                                                     {"cidr", "192.0." + std::to_string(i / 250) +
                                                                  "." + std::to_string(i % 250)}}));
  }
  auto st = Apply(command::kGatewayBlockUpsert, {{"block_id", "late"}, {"cidr", "192.1.0.1"}});
  ASSERT_FALSE(st);
  // RefusalOf yields the text meant for the user, which marks this as a refusal and not as a
  // failure of the store.
  EXPECT_EQ(raft::RefusalOf(st.error()),
            "block list is full (1024 entries) — remove stale entries first");
  // "b7" is already stored with this address, so the upsert changes its reason and adds no row,
  // which the count below confirms.
  EXPECT_TRUE(Apply(command::kGatewayBlockUpsert,
                    {{"block_id", "b7"}, {"cidr", "192.0.0.7"}, {"reason", "again"}}));
  EXPECT_EQ(BlockIDs().size(), static_cast<std::size_t>(kBlockListCap));
}

// Two nodes that each found a host name free write it at once: the log orders them, and every
// node refuses the later one alike.
TEST_P(GatewayCommandsTest, TheLaterOfTwoRoutesOfOneHostIsRefused) {
  Route first{.RouteID = "aaaaaaaaaaaa",
              .Name = "first",
              .Mode = "http",
              .Domain = "app.example.org",
              .TargetScheme = "http",
              .TargetHost = "10.0.0.5",
              .TargetPort = 80,
              .Enabled = true};
  // Only the id and name differ, so host and path are what the two routes fight over.
  Route second = first;
  second.RouteID = "bbbbbbbbbbbb";
  second.Name = "second";
  ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(first))));
  auto st = Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(second)));
  ASSERT_FALSE(st);
  // The message carries the conflict prefix and the name of the route that holds the host.
  EXPECT_EQ(st.error().Message(),
            "gateway route conflict: app.example.org is already routed (first)");
  EXPECT_FALSE(routes_->GetByRouteID(ctx_, second.RouteID));
  // The winner changes itself freely; another path of the same host is no conflict.
  first.TargetPort = 81;
  // A route must not be held in conflict with its own stored row, or no saved route could be
  // changed again.
  EXPECT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(first))));
  second.PathPrefix = "/api";
  EXPECT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(second))));
}

// An import through the log applies route after route: every one is stored, each write is
// checked against the rows that may claim its traffic, and what it refuses is what a check
// against every row refuses, with the same reason.
TEST_P(GatewayCommandsTest, ManyRoutesApplyAndEachIsJudgedAsAgainstEveryRow) {
  auto http = [](std::string id, std::string domain, std::string prefix = "") {
    return Route{.RouteID = std::move(id),
                 .Name = domain,
                 .Mode = "http",
                 .Domain = domain,
                 .PathPrefix = std::move(prefix),
                 .TargetScheme = "http",
                 .TargetHost = "10.0.0.5",
                 .TargetPort = 80,
                 .Enabled = true};
  };
  auto stream = [](std::string id, std::string protocol, std::int64_t port) {
    return Route{.RouteID = std::move(id),
                 .Name = protocol + " " + std::to_string(port),
                 .Mode = "stream",
                 .TargetHost = "10.0.0.6",
                 .TargetPort = port,
                 .Protocol = std::move(protocol),
                 .ListenPort = port,
                 .Enabled = true};
  };
  constexpr int kRoutes = 300;
  for (int i = 0; i < kRoutes; ++i) {
    // Ids are 12 hexadecimal digits counted from 1, so i = 9 becomes "00000000000a" while its host
    // is host9.example.org.
    Route r = http(fmt::format("{:012x}", i + 1), fmt::format("host{}.example.org", i));
    ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(r)))) << i;
  }
  // Rows as an older release may have stored them: a host in capitals among blanks, aliases.
  Route odd = http("abc000000001", "  Odd.Example.ORG ");
  odd.Aliases = "x.example.org,  Y.Example.org";
  Route wild = http("abc000000002", "*.wild.example.org");
  Route prefixed = http("abc000000003", "pp.example.org", "/api");
  for (const Route& r : {odd, wild, prefixed, stream("abc000000004", "tcp", 5432)}) {
    ASSERT_TRUE(Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(r)))) << r.RouteID;
  }
  ASSERT_EQ(routes_->List(ctx_)->size(), static_cast<std::size_t>(kRoutes + 4));

  Route alias_clash = http("fff000000002", "new.example.org");
  // The new domain is free, so only the alias can cause the refusal.
  alias_clash.Aliases = "host9.example.org";
  struct Case {
    std::string name;
    Route route;
    bool refused;
  };
  // The cases include near misses: "ahost7.example.org" contains a stored host as text but is
  // another host, and port 5432 over udp does not collide with tcp. In SQL LIKE a "%" also matches
  // nothing at all, so "odd%.example.org" could be taken for odd.example.org; it must be accepted.
  const std::vector<Case> cases = {
      {"a stored host", http("fff000000001", "host7.example.org"), true},
      {"an alias naming a stored host", alias_clash, true},
      {"a stored host written otherwise", http("fff000000003", "odd.example.org"), true},
      {"a stored alias", http("fff000000004", "y.example.org"), true},
      {"a host holding a stored one", http("fff000000005", "ahost7.example.org"), false},
      {"the same wildcard", http("fff000000006", "*.wild.example.org"), true},
      {"another path of a host", http("fff000000007", "pp.example.org", "/web"), false},
      {"the same path of a host", http("fff000000008", "pp.example.org", "/api"), true},
      {"a forwarded port", stream("fff000000009", "tcp", 5432), true},
      {"the port in the other protocol", stream("fff00000000a", "udp", 5432), false},
      {"a host no pattern can hold", http("fff00000000b", "odd%.example.org"), false},
  };
  for (const Case& c : cases) {
    // Read again for each case, because routes accepted earlier in the loop are now rows too, and
    // before Apply, so that the route is judged without its own row.
    auto every = routes_->List(ctx_);
    ASSERT_TRUE(every);
    // The full table gives the expected verdict, while the applier sees just the rows from
    // Claimants. A row missed by that narrower search would show up as a difference between the
    // two.
    const auto want = DomainConflict(*every, c.route);
    EXPECT_EQ(want.has_value(), c.refused) << c.name;
    auto st = Apply(command::kGatewayRouteUpsert, ToJson(RoutePayload(c.route)));
    EXPECT_EQ(!st, c.refused) << c.name;
    if (want && !st) {
      EXPECT_EQ(st.error().Message(), std::string(kConflictPrefix) + *want) << c.name;
    }
  }
}

KELDRA_DB_TEST_SUITE(GatewayCommandsTest);

}  // namespace
}  // namespace keldra::gateway
