/*
 * Checks the JSON form of the mesh record, the queries over its list of created objects, and its
 * round trip through one database row. The plain tests build a record or request in memory and
 * compare exact text or counts. The store tests go through Store against a migrated table.
 * Expected strings spell out member order, so reordering an entry in Fields shows up here.
 */
#include "netbird/mesh/state.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "lib/record/json.h"
#include "testing/db_fixture.h"

namespace keldra::netbird::mesh {
namespace {

// Each case is read through DecodeRequest and written back through record::ToJson, so both
// directions of the codec are covered. An empty string and null come back as an empty list, while
// the keyword must match in exact case.
TEST(MeshStateJSON, ResourcesReadAndWriteAsOneValue) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: reading fails with the resources message
  } cases[] = {
      {R"([])", R"([])"},
      {R"("this-lan")", R"("this-lan")"},
      {R"(["r1","r2"])", R"(["r1","r2"])"},
      {R"("")", R"([])"},
      {R"(null)", R"([])"},
      {R"(7)", nullptr},
      {R"("This-LAN")", nullptr},
      {R"([1])", nullptr},
  };
  for (const auto& c : cases) {
    auto req = DecodeRequest(std::string(R"({"role":"router","resources":)") + c.in + "}");
    if (c.out == nullptr) {
      ASSERT_FALSE(req) << c.in;
      EXPECT_EQ(req.error().Message(), kResourcesMessage) << c.in;
      continue;
    }
    ASSERT_TRUE(req) << c.in << ": " << req.error().Message();
    EXPECT_EQ(record::ToJson(*req)["resources"].dump(), c.out) << c.in;
  }
  // With both members set the flag wins: ThisLAN plus the id r1 is written as the bare string, and
  // r1 does not appear.
  JoinRequest both{.Role = "router", .Resources = {.ThisLAN = true, .IDs = {"r1"}}};
  EXPECT_EQ(record::ToJson(both)["resources"], "this-lan");
}

TEST(MeshStateJSON, RecordKeepsMemberOrderAndOmitsEmptyOnes) {
  JoinState s{.ID = "abc", .Op = "join", .Step = "setup_key", .Role = "client"};
  s.Request.Role = "client";
  std::string text = EncodeState(s);
  // Members without kOmitEmpty are written even when empty, such as error and failed_step, while
  // peer_name and pending vanish. Unset time points count from the epoch, hence 1970.
  EXPECT_EQ(
      text,
      R"({"id":"abc","op":"join","step":"setup_key","error":"","created":[],)"
      R"("failed_step":"","role":"client","request":{"role":"client","resources":[]},)"
      R"("agent":false,"started_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");
  auto back =
      DecodeState(R"({"id":"x","created":null,"pending":{"kind":"group","id":"","name":"kd-a"}})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->CreatedObjects.empty());
  ASSERT_TRUE(back->Pending);
  EXPECT_EQ(back->Pending->Name, "kd-a");
}

TEST(MeshStateJSON, PublicHidesKnownPeersAndIsACopy) {
  JoinState s{.Op = "join", .Step = "peer"};
  s.KnownPeers = {"p1", "p2"};
  s.KnownTaken = true;
  s.add({.Kind = "group", .ID = "g1", .Name = "kd-a"});
  JoinState pub = s.Public();
  EXPECT_TRUE(pub.KnownPeers.empty());
  EXPECT_FALSE(pub.KnownTaken);
  pub.CreatedObjects.clear();
  EXPECT_EQ(s.CreatedObjects.size(), 1u);
  EXPECT_EQ(s.KnownPeers.size(), 2u);
}

// A finished leave is not managed even with Agent still true. A failed join becomes managed once
// it holds a peer record.
TEST(MeshStateJSON, RunningAndManaged) {
  JoinState left{.Op = "leave", .Step = "done", .Agent = true};
  EXPECT_FALSE(left.Managed());
  EXPECT_FALSE(left.Running());
  JoinState failed{.Op = "join", .Step = "failed"};
  EXPECT_FALSE(failed.Managed());
  failed.add({.Kind = "peer", .ID = "p1", .Name = "web-client"});
  EXPECT_TRUE(failed.Managed());
  EXPECT_TRUE((JoinState{.Op = "join", .Step = "peer"}).Running());
}

// Four adds leave three records, because the second n1 repeats a kind and id and is dropped
// despite its new name. The network passed to findObj must match exactly; an empty one does not
// stand for any network.
TEST(MeshStateJSON, RecordQueries) {
  JoinState s;
  s.add({.Kind = "network", .ID = "n1", .Name = "kd-net-a"});
  s.add({.Kind = "network", .ID = "n1", .Name = "other"});
  s.add({.Kind = "router", .ID = "r1", .Name = "p", .Network = "n1"});
  s.add({.Kind = "group", .ID = "g1", .Name = "kd-a"});
  ASSERT_EQ(s.CreatedObjects.size(), 3u);
  EXPECT_EQ(s.findObj("router", "p", "n1")->ID, "r1");
  EXPECT_EQ(s.findObj("router", "p", ""), nullptr);
  EXPECT_EQ(s.roleObjects().size(), 2u);
  s.remove("network", "n1");
  EXPECT_EQ(s.find("network"), nullptr);
  EXPECT_EQ(s.CreatedObjects.front().Kind, "router");
}

class MeshStoreTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp only ends that function, so this one has to return by itself
    // before it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), MeshStateTable()));
  }
  Context ctx_ = Context::Background();
};

TEST_P(MeshStoreTest, NoRowIsNoStateAndSavesKeepOneRow) {
  Store store(&Db());
  auto none = store.Load(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  JoinState s{.ID = "a1", .Op = "join", .Step = "setup_key", .Role = "router"};
  s.Request = {.Role = "router", .Resources = {.ThisLAN = true}, .PeerName = "web-router"};
  ASSERT_TRUE(store.Save(ctx_, s));
  s.Step = "agent";
  s.add({.Kind = "group", .ID = "g1", .Name = "kd-web"});
  ASSERT_TRUE(store.Save(ctx_, s));

  auto got = store.Load(ctx_);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Step, "agent");
  EXPECT_TRUE((*got)->Request.Resources.ThisLAN);
  EXPECT_EQ(EncodeState(**got), EncodeState(s));
  int rows = 0;
  ASSERT_TRUE(Db().With([&](db::Session& session) -> Status {
    session.Sql() << "SELECT COUNT(*) FROM netbird_mesh_state", soci::into(rows);
    return Ok();
  }));
  EXPECT_EQ(rows, 1);
}

TEST_P(MeshStoreTest, UndecodableRowFailsTheLoad) {
  ASSERT_TRUE(Db().With([&](db::Session& session) -> Status {
    session.Sql() << "INSERT INTO netbird_mesh_state (id, data, updated_at) VALUES "
                     "('local', '{\"request\":{\"resources\":5}}', 0)";
    return Ok();
  }));
  // The number 5 is neither the keyword nor a list, so the codec refuses it and Load passes the
  // message on unchanged.
  auto got = Store(&Db()).Load(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kResourcesMessage);
}

KELDRA_DB_TEST_SUITE(MeshStoreTest);

}  // namespace
}  // namespace keldra::netbird::mesh
