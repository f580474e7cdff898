// A cluster whose nodes each keep their rows in a PostgreSQL server of their own, and one of those
// servers going away while writes go on through every node: stopped for an upgrade, or crashed,
// first under a follower, then under the leader. No write a node acknowledged may be missing
// anywhere once the database is back, and nobody restarts keldra for that.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fleet.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Fleet;
using e2e::Reply;
using e2e::Within;
using json = nlohmann::json;

// One machine's PostgreSQL server, which the test stops and starts again. It keeps PostgreSQL's
// own durability (a commit it answered survives its crash), as a production server does. Its
// machine reaches it through the server's socket in the shared file system: the machines' network
// namespaces have no route to the test's loopback address.
class MachinePostgres {
 public:
  MachinePostgres() {
    // The server runs as the postgres user, who must reach its directory.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    auto dsn = Run({"start", dir_.Join("pg"), "durable"});
    const auto at = dsn.find("port=");
    if (at != std::string::npos) port_ = std::stoi(dsn.substr(at + 5));
    // While it is down (an outage the test makes) no other test's server may take its port:
    // it must come back on it.
    if (port_ != 0) (void)testing::ClaimPort(port_);
  }
  ~MachinePostgres() { (void)Run({"stop", dir_.Join("pg")}); }

  bool Running() const { return port_ != 0; }
  const std::string& Why() const { return why_; }
  std::string DSN() const {
    return "host=" + dir_.Join("pg/sock") + " port=" + std::to_string(port_) +
           " user=keldra password=keldra dbname=keldra sslmode=disable";
  }
  // "fast" as an upgrade or a restart stops it, "immediate" as a crash does.
  void Halt(const std::string& mode) { (void)Run({"halt", dir_.Join("pg"), mode}); }
  // Back on the same socket, so that its machine's settings still name it.
  bool Start() {
    auto dsn = Run({"start", dir_.Join("pg")});
    if (dsn.find("port=" + std::to_string(port_) + " ") != std::string::npos) return true;
    if (why_.empty()) why_ = "came back elsewhere: " + dsn;
    return false;
  }

 private:
  std::string Run(std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.args = std::move(args);
    options.clean_env = false;
    // The script's own limits (initdb, then a start it waits up to 180 s for) hold on a loaded
    // two-core machine, where a durable cluster's initdb alone can take a minute.
    options.timeout = std::chrono::seconds(300);
    auto done = testing::RunProcess(KELDRA_PG_TEST_SERVER, options);
    if (done.status != 0)
      why_ = done.timed_out ? "pg-test-server timed out: " + done.err : done.err;
    std::string out = done.out;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
  }

  testing::TempDir dir_;
  int port_ = 0;
  std::string why_;
};

// Writers through every machine, each adding blocks of addresses, one after another, while the
// test lets them run; every block a machine answered 201 for is remembered. The gateway keeps at
// most 1,024 blocks, so the writers stop short of that: a full list would refuse every write and
// leave nothing in flight when a database goes away.
class Writers {
 public:
  static constexpr int kMostBlocks = 1000;

  Writers(Fleet& f, std::size_t machines) {
    for (std::size_t i = 0; i < machines; ++i) {
      threads_.emplace_back([this, w = i, b = f.SignedIn(i)]() mutable {
        while (!stop_.load()) {
          if (!running_.load()) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          const int n = next_.fetch_add(1);
          if (n >= kMostBlocks) return;
          const std::string cidr =
              "198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + "/32";
          Reply r = b.Post("/api/v1/gateway/blocks", json{{"cidr", cidr}}.dump());
          {
            std::lock_guard lock(mu_);
            statuses_[r.status]++;
            if (r.status == 201) {
              acked_.insert(Object(r).value("block", json::object()).value("block_id", ""));
            } else if (r.status == 202) {
              // Made in the cluster, applied on that machine once its database is back.
              made_.insert(cidr);
            } else if ((r.status / 100 == 4 || (r.status / 100 == 5 && r.status != 503)) &&
                       refusals_.size() < 5) {
              refusals_.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200) +
                                  " (through " + std::to_string(w) + ")");
            }
            if (r.status == 503 && r.Header("retry-after").empty()) unpaced_++;
          }
          std::this_thread::sleep_for(250ms);
        }
      });
    }
  }
  ~Writers() { Stop(); }
  // Writes go on only between Run() and Pause(), so that the checks between outages see a
  // settled list and the block list lasts the whole test.
  void Run() { running_ = true; }
  void Pause() { running_ = false; }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::set<std::string> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // Waits (a minute at most) until n more writes than now are acknowledged.
  void AckedMore(std::size_t n) {
    const std::size_t now = Acked().size();
    EXPECT_TRUE(Within(60s, [&] { return Acked().size() >= now + n; })) << Statuses();
  }
  // The addresses of the blocks answered 202: made, not yet applied where they were asked.
  std::set<std::string> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  int Answered(int status) {
    std::lock_guard lock(mu_);
    return statuses_[status];
  }
  // 503 answers that did not say when to come back.
  int Unpaced() {
    std::lock_guard lock(mu_);
    return unpaced_;
  }
  std::string Statuses() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto [status, n] : statuses_)
      out += std::to_string(status) + "×" + std::to_string(n) + " ";
    for (const auto& r : refusals_) out += "\n  refused: " + r;
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> next_{0};
  std::mutex mu_;
  std::set<std::string> acked_;
  std::set<std::string> made_;
  int unpaced_ = 0;
  std::map<int, int> statuses_;
  std::vector<std::string> refusals_;
  std::vector<std::thread> threads_;
};

// The blocks of `want` that machine i does not list, by their id or by another member of theirs.
std::set<std::string> MissingOn(Browser& b, const std::set<std::string>& want,
                                const std::string& by = "block_id") {
  std::set<std::string> have;
  for (const auto& block : Object(b.Get("/api/v1/gateway/blocks")).value("blocks", json::array())) {
    have.insert(block.value(by, ""));
  }
  std::set<std::string> missing;
  for (const auto& id : want) {
    if (!have.contains(id)) missing.insert(id);
  }
  return missing;
}

// A machine's warnings and errors, and what its consensus layer said.
std::string Notable(const Fleet::Machine& m) {
  std::string out, line;
  std::istringstream in(m.proc ? m.proc->ErrSoFar() : std::string());
  while (std::getline(in, line)) {
    if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos ||
        line.find("raft") != std::string::npos) {
      out += line.substr(0, 400) + "\n";
    }
  }
  return "--- " + m.name + ", notable ---\n" + out;
}

// Three machines, each with a PostgreSQL server of its own, formed into one cluster, and a
// signed-in administrator on each.
class DatabaseOutageE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (testing::TestPostgresDSN().empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
    for (int i = 0; i < 3; ++i) {
      pg.push_back(std::make_unique<MachinePostgres>());
      ASSERT_TRUE(pg.back()->Running()) << pg.back()->Why();
    }
    fleet = std::make_unique<Fleet>(3, "dbo");
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(fleet->Start(i, {{"DB_TYPE", "postgres"}, {"DB_DSN", pg[i]->DSN()}}));
    }
    ASSERT_NO_FATAL_FAILURE(fleet->FormCluster({0, 1, 2}));
    for (std::size_t i = 0; i < 3; ++i) admin.push_back(fleet->SignedIn(i));
  }

  json StatusOf(std::size_t i) {
    return Object(admin[i].Get("/api/v1/raft/status")).value("status", json::object());
  }
  std::optional<std::size_t> Leader() {
    for (std::size_t i = 0; i < 3; ++i) {
      if (StatusOf(i).value("state", "") == "Leader") return i;
    }
    return std::nullopt;
  }

  std::vector<std::unique_ptr<MachinePostgres>> pg;
  std::unique_ptr<Fleet> fleet;
  std::vector<Browser> admin;
};

TEST_F(DatabaseOutageE2ETest, NoAcknowledgedWriteIsMissingOnceANodesDatabaseIsBack) {
  Fleet& f = *fleet;
  auto leader = [&] { return Leader(); };
  // Each machine's host id as the others know it, for the alert on its entry.
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> host_id;
  for (std::size_t on = 0; on < 3; ++on) {
    for (std::size_t of = 0; of < 3; ++of) {
      if (on == of) continue;
      ASSERT_TRUE(Within(60s, [&] { return (host_id[{on, of}] = f.HostIDOn(on, of)) != 0; }));
    }
  }

  Writers writers(f, 3);
  writers.Run();
  ASSERT_TRUE(Within(30s, [&] { return writers.Acked().size() >= 10; })) << writers.Statuses();
  writers.Pause();

  struct Outage {
    const char* name;
    bool of_leader;
    const char* mode;
    std::chrono::seconds down;
  };
  const Outage outages[] = {
      {"a follower's database restarted", false, "fast", 5s},
      {"a follower's database crashed", false, "immediate", 15s},
      {"the leader's database restarted", true, "fast", 5s},
      {"the leader's database crashed", true, "immediate", 15s},
  };
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.name);
    std::optional<std::size_t> lead;
    ASSERT_TRUE(Within(60s, [&] { return (lead = leader()).has_value(); })) << f.Logs();
    const std::size_t victim = o.of_leader ? *lead : (*lead + 1) % 3;
    const std::size_t other = (victim + 1) % 3;

    writers.Run();
    const std::size_t acked_before = writers.Acked().size();
    pg[victim]->Halt(o.mode);
    // The node's own API answers a signed-in user only while its database does (a session is
    // checked there), so its status may not be readable at all during the outage; where it is,
    // it must say the node is stalled. The other nodes always see the alert.
    bool stalled = false, alerted = false, status_read = false, degraded = false;
    const auto back_at = std::chrono::steady_clock::now() + o.down;
    while (std::chrono::steady_clock::now() < back_at) {
      // The health answer needs no database: it says the node's database takes no writes.
      if (!degraded) {
        const json health = Object(admin[victim].Get("/api/v1/health"));
        degraded =
            health.value("status", "") == "degraded" &&
            health.value("problems", json::array()).dump().find("database takes no writes") !=
                std::string::npos;
      }
      if (!stalled) {
        Reply r = admin[victim].Get("/api/v1/raft/status");
        if (r.status == 200) {
          status_read = true;
          stalled = Object(r).value("status", json::object()).value("apply_stalled", false);
        }
      }
      if (!alerted) {
        for (const auto& h :
             Object(admin[other].Get("/api/v1/hosts")).value("hosts", json::array())) {
          if (h.value("id", 0ull) == host_id[{other, victim}] &&
              h.value("node_alert", json::object()).value("kind", "") == "raft_apply_stalled") {
            alerted = true;
          }
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    if (status_read) {
      EXPECT_TRUE(stalled) << "the stall shows in the node's status";
    }
    EXPECT_TRUE(alerted) << "the stall shows as an alert on the node's host entry";
    // A short restart may be over before the node has seen its database refuse twice.
    if (o.down >= 15s) {
      EXPECT_TRUE(degraded) << "the stall shows in the health answer";
    }
    ASSERT_TRUE(pg[victim]->Start()) << pg[victim]->Why();
    // A few writes more with the database back, then the list settles.
    writers.AckedMore(6);
    writers.Pause();
    EXPECT_GT(writers.Acked().size(), acked_before) << "writes went on during the outage";

    // Everything acknowledged until now, on every machine, within a minute.
    const auto want = writers.Acked();
    for (std::size_t i = 0; i < 3; ++i) {
      std::set<std::string> missing;
      EXPECT_TRUE(Within(60s, [&] { return (missing = MissingOn(admin[i], want)).empty(); }))
          << f[i].name << " misses " << missing.size() << " of " << want.size()
          << " acknowledged blocks (first: " << (missing.empty() ? "" : *missing.begin())
          << "); its status: " << admin[i].Get("/api/v1/raft/status").body << "\nwrites answered "
          << writers.Statuses() << "\n"
          << Notable(f[i]);
    }
    json st;
    EXPECT_TRUE(Within(60s, [&] {
      st = Object(admin[victim].Get("/api/v1/raft/status")).value("status", json::object());
      return !st.value("apply_stalled", false) && st.value("apply_passed_over", 0) == 0;
    })) << st.dump();
    EXPECT_TRUE(Within(30s, [&] {
      return Object(admin[victim].Get("/api/v1/health")).value("status", "") == "ok";
    }));
    if (o.of_leader) {
      EXPECT_NE(leader(), std::optional<std::size_t>(victim))
          << "a leader that cannot store hands its leadership over";
    }
  }
  writers.Stop();
}

// The leader's database and a follower's go down together while writes go on through every
// machine: the leadership goes to the one machine that can still apply, within seconds, and stays
// there; writes go on through it. The two stalled machines answer a signed-in request 503 with
// the wait to come back after, a write the cluster committed is answered as made (201 through
// the healthy machine, 202 where it was not applied yet), nothing answers 500, and once both
// databases are back every write made is on every machine.
TEST_F(DatabaseOutageE2ETest, WithTwoStalledDatabasesTheHealthyNodeLeadsAndWritesGoOn) {
  Fleet& f = *fleet;
  Writers writers(f, 3);
  writers.Run();
  ASSERT_TRUE(Within(30s, [&] { return writers.Acked().size() >= 10; })) << writers.Statuses();

  std::optional<std::size_t> lead;
  ASSERT_TRUE(Within(60s, [&] { return (lead = Leader()).has_value(); })) << f.Logs();
  const std::size_t stalled_leader = *lead;
  const std::size_t stalled_follower = (*lead + 1) % 3;
  const std::size_t healthy = (*lead + 2) % 3;
  const std::string healthy_id = StatusOf(healthy).value("node_id", "");
  ASSERT_FALSE(healthy_id.empty());
  pg[stalled_leader]->Halt("immediate");
  pg[stalled_follower]->Halt("immediate");

  // The healthy machine's own view (its database answers, so its API does): who leads, every
  // quarter of a second, for 30 s.
  std::vector<std::string> leaders;
  std::size_t acked_when_led = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::string now_leading = StatusOf(healthy).value("leader_id", "");
    if (leaders.empty() || leaders.back() != now_leading) leaders.push_back(now_leading);
    if (now_leading == healthy_id && acked_when_led == 0) acked_when_led = writers.Acked().size();
    std::this_thread::sleep_for(250ms);
  }
  std::string seen;
  for (const auto& l : leaders) seen += (l.empty() ? "(none)" : l) + " ";
  ASSERT_FALSE(leaders.empty());
  EXPECT_EQ(leaders.back(), healthy_id) << "leaders seen: " << seen << "\n"
                                        << Notable(f[stalled_leader]) << Notable(f[healthy]);
  EXPECT_LE(leaders.size(), 3u) << "the leadership settles instead of bouncing: " << seen;
  ASSERT_GT(acked_when_led, 0u) << "the healthy machine never led: " << seen;
  EXPECT_TRUE(Within(30s, [&] { return writers.Acked().size() >= acked_when_led + 20; }))
      << "writes go on through the healthy leader; answered " << writers.Statuses();
  EXPECT_GT(writers.Answered(503), 0) << "the stalled machines turn signed-in requests away";
  EXPECT_EQ(writers.Unpaced(), 0) << "every 503 says when to come back";

  ASSERT_TRUE(pg[stalled_leader]->Start()) << pg[stalled_leader]->Why();
  ASSERT_TRUE(pg[stalled_follower]->Start()) << pg[stalled_follower]->Why();
  writers.AckedMore(6);
  writers.Pause();
  EXPECT_EQ(writers.Answered(500), 0) << writers.Statuses();

  const auto acked = writers.Acked();
  const auto made = writers.Made();
  for (std::size_t i = 0; i < 3; ++i) {
    std::set<std::string> missing, missing_made;
    EXPECT_TRUE(Within(60s,
                       [&] {
                         missing = MissingOn(admin[i], acked);
                         missing_made = MissingOn(admin[i], made, "cidr");
                         return missing.empty() && missing_made.empty();
                       }))
        << f[i].name << " misses " << missing.size() << " of " << acked.size()
        << " acknowledged blocks and " << missing_made.size() << " of " << made.size()
        << " made ones; its status: " << admin[i].Get("/api/v1/raft/status").body
        << "\nwrites answered " << writers.Statuses() << "\n"
        << Notable(f[i]);
  }
  for (std::size_t i : {stalled_leader, stalled_follower}) {
    json st;
    EXPECT_TRUE(Within(60s, [&] {
      st = StatusOf(i);
      return !st.value("apply_stalled", false) && st.value("apply_passed_over", 0) == 0;
    })) << st.dump();
  }
  writers.Stop();
}

}  // namespace
}  // namespace keldra
