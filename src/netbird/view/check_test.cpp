/*
 * Exercises PeerChecker's rate limit, lookup errors and address filter without touching a network.
 * The fixture supplies a canned mesh, a host lookup, a dialler that records and then refuses, and
 * a clock that moves only when a test moves it. Tests obtain a checker from Make, change now_ or
 * views_.ip, call CheckPeer, and inspect the Result together with dialled_.
 */
#include "netbird/view/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/db/database.h"

namespace keldra::netbird::view {
namespace {

using namespace std::chrono_literals;

// A mesh of two machines: host 1 with its own peer, host 2 with none.
class FakeViews : public Service {
 public:
  // Read again on every Mesh call, so a test sets the address before it starts a check.
  std::string ip = "100.64.0.7";
  Result<std::optional<ordered_json>> Account(const Context&) override { return std::nullopt; }
  std::string AgentUpdateTarget(const Context&) override { return ""; }
  Result<std::map<std::uint64_t, ordered_json>> Badges(const Context&) override { return {}; }
  Result<std::optional<ordered_json>> Health(const Context&) override { return std::nullopt; }
  Result<std::vector<HostFacts>> HostFactsOf(const Context&) override {
    return std::vector<HostFacts>{};
  }
  Matches MatchPeersFor(const Context&, const std::vector<Peer>&,
                        const std::vector<HostFacts>&) override {
    return {};
  }
  Result<ordered_json> Mesh(const Context&) override {
    ordered_json peer = {{"id", "p1"}, {"name", "one"}, {"ip", ip}, {"dns_name", "one.nb"}};
    return ordered_json{{"machines",
                         {{{"host_id", 1}, {"name", "one"}, {"peer", peer}},
                          {{"host_id", 2}, {"name", "two"}, {"peer", nullptr}}}},
                        {"peers_on_machines", ordered_json::array()}};
  }
  Result<std::optional<ordered_json>> PeerState(const Context&, std::uint64_t) override {
    return std::nullopt;
  }
};

class PeerCheckerTest : public ::testing::Test {
 protected:
  // The checker keeps pointers into the fixture and must not outlive it. Every call builds a
  // separate checker, so earlier checks don't count against its rate limit.
  PeerChecker Make() {
    return PeerChecker(
        CheckDeps{.View = &views_,
                  .Hosts = [](const Context&, std::uint64_t id) -> Result<cluster::hosts::Host> {
                    // Ids 0, 1 and 2 resolve; the 9 used below gets the record-not-found error
                    // that must surface as kErrUnknownHost.
                    if (id > 2) return Fail(db::kErrRecordNotFound);
                    return cluster::hosts::Host{.ID = id};
                  },
                  .Dial = [this](const Context&, const std::string& addr) -> Status {
                    std::lock_guard lock(mu_);
                    // Recorded before the failure is returned, so dialled_ counts attempts, not
                    // connections.
                    dialled_.push_back(addr);
                    return Fail(Error("dial tcp " + addr + ": connect: connection refused"));
                  },
                  .Now = [this] { return now_; }});
  }
  FakeViews views_;
  std::mutex mu_;
  std::vector<std::string> dialled_;  // guarded by mu_: the three ports are dialled at once
  Time now_ = std::chrono::system_clock::from_time_t(1'800'000'000);
};

// Ids 0 and 1 share one slot: after a check of 0, a check of 1 four seconds later is refused with
// 10 - 4 = 6s left. At exactly 10s it is admitted, so the refused attempt did not extend the wait.
TEST_F(PeerCheckerTest, OneCheckPerMachineEveryTenSeconds) {
  PeerChecker checker = Make();
  Context ctx = Context::Background();
  ASSERT_TRUE(checker.CheckPeer(ctx, 0, "").has_value());
  now_ += 4s;
  auto again = checker.CheckPeer(ctx, 1, "");
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(again.error().Detail<RateLimited>(), nullptr);
  EXPECT_EQ(again.error().Detail<RateLimited>()->RetryAfter, 6s);
  EXPECT_EQ(again.error().Message(), "checked less than 10s ago");
  EXPECT_TRUE(checker.CheckPeer(ctx, 2, "").has_value()) << "another machine is admitted";
  now_ += 6s;
  EXPECT_TRUE(checker.CheckPeer(ctx, 1, "").has_value());
}

TEST_F(PeerCheckerTest, ConcurrentChecksOfOneMachineAdmitOnlyOne) {
  PeerChecker checker = Make();
  std::atomic<int> admitted = 0, limited = 0;
  {
    // jthread joins on destruction, so the closing brace waits for all eight checks before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto r = checker.CheckPeer(Context::Background(), 2, "");
        if (r) ++admitted;
        // Other errors go uncounted, so they would leave the two totals short of eight.
        if (!r && r.error().Detail<RateLimited>() != nullptr) ++limited;
      });
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(limited, 7);
}

// The three calls name different hosts, so none meets the rate limit although the clock stands
// still.
TEST_F(PeerCheckerTest, UnknownHostsAndPeers) {
  PeerChecker checker = Make();
  auto r = checker.CheckPeer(Context::Background(), 9, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrUnknownHost));
  r = checker.CheckPeer(Context::Background(), 1, "someone-else");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrUnknownPeer));
  // A machine without a peer answers with no peer and nothing dialled.
  r = checker.CheckPeer(Context::Background(), 2, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["peer"].is_null());
  EXPECT_TRUE((*r)["dial"].empty());
}

TEST_F(PeerCheckerTest, DialsOnlyMeshAddresses) {
  struct Case {
    std::string ip;
    bool dialled;
    std::string error;
  };
  // The last column is the error in each dial entry: the dialler's long message must shrink to
  // "connection refused", while a refused address must yield its reason with nothing dialled.
  const std::vector<Case> cases = {
      {"100.64.0.7", true, "connection refused"},
      {"100.127.255.1", true, "connection refused"},
      {"fd00::7", true, "connection refused"},
      {"", false, "the peer has no mesh IP"},
      {"127.0.0.1", false, "the peer's address is outside the mesh range"},
      {"169.254.1.1", false, "the peer's address is outside the mesh range"},
      {"0.0.0.0", false, "the peer's address is outside the mesh range"},
      {"224.0.0.1", false, "the peer's address is outside the mesh range"},
      {"10.0.0.5", false, "the peer's address is outside the mesh range"},
      {"::1", false, "the peer's address is outside the mesh range"},
      {"fe80::1", false, "the peer's address is outside the mesh range"},
      {"ff02::1", false, "the peer's address is outside the mesh range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    views_.ip = c.ip;
    dialled_.clear();
    // All cases check host 1 at the same instant, so reusing one checker would be rate limited
    // from the second case on.
    PeerChecker checker = Make();
    auto r = checker.CheckPeer(Context::Background(), 1, "");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ((*r)["dial"].size(), 3u);
    EXPECT_EQ(dialled_.size(), c.dialled ? 3u : 0u);
    // Port 443 stays third although the dials run concurrently, so the result order doesn't depend
    // on which finishes first.
    EXPECT_EQ((*r)["dial"][2]["port"], 443);
    EXPECT_EQ((*r)["dial"][0]["error"], c.error);
  }
  EXPECT_EQ(PeerChecker::Dialable("fd00::7"), true);
  views_.ip = "fd00::7";
  dialled_.clear();
  PeerChecker checker = Make();
  ASSERT_TRUE(checker.CheckPeer(Context::Background(), 1, "").has_value());
  // Concurrent dials append in no fixed order; sorting brings port 22 to the front.
  std::sort(dialled_.begin(), dialled_.end());
  EXPECT_EQ(dialled_[0], "[fd00::7]:22") << "IPv6 addresses are dialled in brackets";
}

}  // namespace
}  // namespace keldra::netbird::view
