#include "cluster/raft/control/catalog.h"

#include <gtest/gtest.h>

#include "cluster/hosts/entities.h"
#include "cluster/raft/cluster_tables.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft::control {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A node counts as alive while its batches keep its host row here fresh; the row is found by
// the URL the node advertises, as advertised or in the browser's form of a TLS node.
TEST(NodeAliveTest, FollowsTheLastSeenTimeOfTheNodesHostRow) {
  testing::TempDir dir;
  auto opened = db::Database::OpenSQLite(dir.Join("app.db"));
  ASSERT_TRUE(opened);
  db::Database& db = **opened;
  ASSERT_TRUE(db::AutoMigrate(db, PeerNodeAdvertiseTable()));
  ASSERT_TRUE(db::AutoMigrate(db, hosts::HostsTable()));
  const TimePoint now = TimePoint{} + 1'700'000'000s;
  auto advertise = [&](const std::string& node, const std::string& url, const std::string& caps) {
    static const std::string kUpsert =
        db::UpsertSQL("peer_node_advertise", {"cluster_id", "node_id", "url", "capabilities"},
                      {"cluster_id", "node_id"}, {"url", "capabilities"});
    ASSERT_TRUE(db.With([&](db::Session& s) -> keldra::Status {
      std::string c = "c1", n = node, u = url, k = caps;
      s.Sql() << kUpsert, soci::use(c, "cluster_id"), soci::use(n, "node_id"), soci::use(u, "url"),
          soci::use(k, "capabilities");
      return Ok();
    }));
  };
  auto host = [&](const std::string& mac, const std::string& url, TimePoint seen) {
    ASSERT_TRUE(db.With([&](db::Session& s) -> keldra::Status {
      std::string m = mac, u = url;
      long long at = db::StoredTime(seen);
      s.Sql() << "INSERT INTO hosts (name, mac_address, dashboard_url, last_seen) VALUES (:m, :m, "
                 ":u, :at)",
          soci::use(m, "m"), soci::use(u, "u"), soci::use(at, "at");
      return Ok();
    }));
  };
  advertise("fresh", "http://10.0.0.2:8080/", "");
  host("02:00:00:00:00:02", "http://10.0.0.2:8080", now - 119s);
  advertise("stale", "http://10.0.0.3:8080", "");
  host("02:00:00:00:00:03", "http://10.0.0.3:8080", now - 121s);
  advertise("tls", "http://10.0.0.4:8080", "federation,https");
  host("02:00:00:00:00:04", "https://10.0.0.4:8080", now - 5s);
  advertise("unpublished", "", "");

  const Context ctx = Context::Background();
  struct Case {
    std::string node;
    bool alive;
  };
  for (const Case& c : std::vector<Case>{{"fresh", true},
                                         {"stale", false},
                                         {"tls", true},
                                         {"unpublished", false},
                                         {"unknown", false}}) {
    EXPECT_EQ(NodeAlive(ctx, db, "c1", c.node, now), c.alive) << c.node;
  }
  EXPECT_FALSE(NodeAlive(ctx, db, "other", "fresh", now)) << "a node of another cluster";
}

}  // namespace
}  // namespace keldra::cluster::raft::control
