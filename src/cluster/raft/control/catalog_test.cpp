/*
 * Checks how a cluster node is matched, through the URL it advertises, to a row in the hosts
 * table, and what the catalog lookups derive from that match: liveness, last-seen time and host
 * id. The tests write advertisements and host rows to a temporary SQLite database, then call the
 * lookups with the callbacks from Hosts(), which query that same database. Ages are counted from a
 * fixed instant, so the expected results do not move with the wall clock.
 */
#include "cluster/raft/control/catalog.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "cluster/hosts/dashboard_urls.h"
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

// A catalog and a hosts table in a real SQLite file: nodes advertise URLs, host rows carry them.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::OpenSQLite(dir_.Join("app.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null db_.
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    ASSERT_TRUE(db::AutoMigrate(*db_, PeerNodeAdvertiseTable()));
    ASSERT_TRUE(db::AutoMigrate(*db_, hosts::HostsTable()));
  }

  // The machine registry's answers, as the composition hands them in.
  MachinesAtURL Hosts() {
    // Both callbacks capture the fixture and use db_ when called, so the result must not outlive
    // the test object.
    return {.last_seen =
                [this](const Context& ctx, const std::string& url, const std::string& browser) {
                  return hosts::LastSeenAtDashboardURL(ctx, *db_, url, browser);
                },
            .ids =
                [this](const Context& ctx, const std::string& url, const std::string& browser) {
                  return hosts::IDsAtDashboardURL(ctx, *db_, url, browser);
                }};
  }

  void Advertise(const std::string& node, const std::string& url, const std::string& caps) {
    // Keyed by cluster and node: advertising a node again replaces its URL and capabilities
    // instead of adding a second row.
    static const std::string kUpsert =
        db::UpsertSQL("peer_node_advertise", {"cluster_id", "node_id", "url", "capabilities"},
                      {"cluster_id", "node_id"}, {"url", "capabilities"});
    ASSERT_TRUE(db_->With([&](db::Session& s) -> keldra::Status {
      // SOCI binds by reference, so the values sit in locals that live until the statement has
      // run. Advertisements all go to cluster "c1", which is why lookups under "other" find
      // nothing.
      std::string c = "c1", n = node, u = url, k = caps;
      s.Sql() << kUpsert, soci::use(c, "cluster_id"), soci::use(n, "node_id"), soci::use(u, "url"),
          soci::use(k, "capabilities");
      return Ok();
    }));
  }

  // The id of the new row.
  long long Host(const std::string& mac, const std::string& url, TimePoint seen) {
    // Stays 0 if the insert fails; EXPECT is used because ASSERT needs a function that returns
    // void.
    long long id = 0;
    EXPECT_TRUE(db_->With([&](db::Session& s) -> keldra::Status {
      std::string m = mac, u = url;
      long long at = db::StoredTime(seen);
      s.Sql() << "INSERT INTO hosts (name, mac_address, dashboard_url, last_seen) VALUES (:m, :m, "
                 ":u, :at)",
          soci::use(m, "m"), soci::use(u, "u"), soci::use(at, "at");
      // The tests only ever add hosts, so the highest id is that of the row just inserted.
      s.Sql() << "SELECT max(id) FROM hosts", soci::into(id);
      return Ok();
    }));
    return id;
  }

  // Members are destroyed in reverse order, so the database closes before the directory object
  // that holds its file goes.
  testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  const TimePoint now_ = TimePoint{} + 1'700'000'000s;
};

// A node counts as alive while its batches keep its host row here fresh; the row is found by
// the URL the node advertises, as advertised or in the browser's form of a TLS node.
TEST_F(CatalogTest, NodeAliveFollowsTheLastSeenTimeOfTheNodesHostRow) {
  Advertise("fresh", "http://10.0.0.2:8080/", "");
  // 119 seconds still counts as alive and the 121 seconds below does not, which pins the limit
  // between them. The advertised URL ends in a slash and this one does not, yet they must match.
  Host("02:00:00:00:00:02", "http://10.0.0.2:8080", now_ - 119s);
  Advertise("stale", "http://10.0.0.3:8080", "");
  Host("02:00:00:00:00:03", "http://10.0.0.3:8080", now_ - 121s);
  Advertise("tls", "http://10.0.0.4:8080", "federation,https");
  Host("02:00:00:00:00:04", "https://10.0.0.4:8080", now_ - 5s);
  Advertise("unpublished", "", "");

  const Context ctx = Context::Background();
  struct Case {
    std::string node;
    bool alive;
    std::optional<TimePoint> seen;
  };
  // "stale" is not alive but still reports its time; a node without a row reports none.
  for (const Case& c : std::vector<Case>{{"fresh", true, now_ - 119s},
                                         {"stale", false, now_ - 121s},
                                         {"tls", true, now_ - 5s},
                                         {"unpublished", false, std::nullopt},
                                         {"unknown", false, std::nullopt}}) {
    EXPECT_EQ(NodeAlive(ctx, *db_, Hosts(), "c1", c.node, now_), c.alive) << c.node;
    EXPECT_EQ(NodeLastSeen(ctx, *db_, Hosts(), "c1", c.node), c.seen) << c.node;
  }
  EXPECT_FALSE(NodeAlive(ctx, *db_, Hosts(), "other", "fresh", now_))
      << "a node of another cluster";
}

// A node's host row is the one row carrying its advertised URL; two rows with that URL leave the
// node without a row rather than guess.
TEST_F(CatalogTest, NodeHostIDFindsTheOneRowCarryingTheNodesURL) {
  Host("02:00:00:00:00:01", "http://10.0.0.1:8080", now_);  // this machine, row 1
  Advertise("plain", "http://10.0.0.2:8080/", "");
  // An hour-old row would not count as alive, but its id must still be found.
  const long long plain = Host("02:00:00:00:00:02", "http://10.0.0.2:8080", now_ - 1h);
  Advertise("tls", "http://10.0.0.4:8080", "https");
  const long long tls = Host("02:00:00:00:00:04", "https://10.0.0.4:8080", now_);
  Advertise("twice", "http://10.0.0.5:8080", "");
  Host("02:00:00:00:00:05", "http://10.0.0.5:8080", now_);
  // The rows before and after this one spell the URL identically, so the match is ambiguous
  // whether or not the slash counts.
  Host("02:00:00:00:00:06", "http://10.0.0.5:8080/", now_);
  Host("02:00:00:00:00:07", "http://10.0.0.5:8080", now_);
  Advertise("unpublished", "", "");
  Advertise("rowless", "http://10.0.0.9:8080", "");

  const Context ctx = Context::Background();
  struct Case {
    std::string cluster, node;
    std::optional<std::uint64_t> host;
  };
  for (const Case& c : std::vector<Case>{{"c1", "plain", static_cast<std::uint64_t>(plain)},
                                         {"c1", "tls", static_cast<std::uint64_t>(tls)},
                                         {"c1", "twice", std::nullopt},
                                         {"c1", "unpublished", std::nullopt},
                                         {"c1", "rowless", std::nullopt},
                                         {"c1", "unknown", std::nullopt},
                                         {"c1", "", std::nullopt},
                                         {"other", "plain", std::nullopt}}) {
    EXPECT_EQ(NodeHostID(ctx, *db_, Hosts(), c.cluster, c.node), c.host)
        << c.cluster << "/" << c.node;
  }
}

}  // namespace
}  // namespace keldra::cluster::raft::control
