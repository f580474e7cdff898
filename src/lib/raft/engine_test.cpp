#include "lib/raft/engine.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lib/raft/addresses.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::raft {
namespace {

// The engine's view once it satisfies pred (or the last one read after about thirty seconds,
// room for a loaded machine): the loop republishes it after the step that changed it, a moment
// after the call has returned.
template <typename Pred>
Result<View> ReadUntil(const Engine& engine, Pred pred) {
  auto v = engine.Read();
  for (int i = 0; i < 3000 && v && !pred(*v); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v = engine.Read();
  }
  return v;
}

using namespace std::chrono_literals;

const std::string kTestKey(32, 'k');

// Remembers every entry it is handed, with the index the engine gave it.
class Recorder : public StateMachine {
 public:
  void Apply(std::uint64_t index, std::string data, bool caller_waits) override {
    std::lock_guard lock(mu_);
    if (caller_waits) waited_.insert(data);
    entries_.emplace_back(index, std::move(data));
    cv_.notify_all();
  }
  // Whether the entry with this data was handed over as one its caller here waits for.
  bool CallerWaited(const std::string& data) {
    std::lock_guard lock(mu_);
    return waited_.contains(data);
  }
  Result<std::string> Snapshot() override { return std::string("snap"); }
  Status Restore(std::string) override { return Ok(); }

  // Waits until an entry with this data arrived; its index, or 0.
  std::uint64_t WaitFor(const std::string& data) {
    std::unique_lock lock(mu_);
    std::uint64_t found = 0;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& [i, d] : entries_) {
        if (d == data) found = i;
      }
      return found != 0;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint64_t, std::string>> entries_;
  std::set<std::string> waited_;
};

struct Member {
  std::string id;
  std::string address;
  std::string dir;
  Recorder sm;
  std::unique_ptr<Engine> engine;
  // The engine's own defaults: on a loaded machine a heartbeat can come a few hundred
  // milliseconds late, and a shorter election timeout would then move the leadership in the
  // middle of a test that is not about elections.
  std::chrono::milliseconds heartbeat = 100ms;
  std::chrono::milliseconds election = 1000ms;
  std::chrono::milliseconds stalled_stand_after{0};
  std::size_t segment_size = 8u << 20;

  Status Open() {
    Options o;
    o.node_id = id;
    o.address = address;
    o.dir = dir;
    o.transport_key = kTestKey;
    o.cluster_id = "engine-test";
    o.election = election;
    o.heartbeat = heartbeat;
    o.stalled_stand_after = stalled_stand_after;
    o.segment_size = segment_size;
    log::Logger logger(log::Options{.level = log::Level::kWarn});
    auto e = Engine::Open(o, &sm, logger);
    if (!e) return Fail(e.error());
    engine = std::move(*e);
    return Ok();
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      auto m = std::make_unique<Member>();
      m->id = "node-" + std::string(1, static_cast<char>('a' + i));
      m->address = "127.0.0.1:" + std::to_string(testing::FreePort());
      m->dir = tmp_.Join(m->id);
      members_.push_back(std::move(m));
    }
  }

  std::vector<Server> Config() const {
    std::vector<Server> servers;
    for (const auto& m : members_) servers.push_back({m->id, m->address, Suffrage::kVoter});
    return servers;
  }

  // Starts all three, each with the same first configuration.
  void StartCluster() {
    for (auto& m : members_) {
      auto opened = m->Open();
      ASSERT_TRUE(opened) << m->id << " " << opened.error().Message();
      auto boot = m->engine->Bootstrap(Config());
      ASSERT_TRUE(boot);
      EXPECT_TRUE(*boot);
    }
    for (auto& m : members_) ASSERT_TRUE(m->engine->Start()) << m->id;
  }

  // A fourth engine on a port of its own, running but in no configuration yet.
  void StartOutside(Member& m, const std::string& id) {
    m.id = id;
    m.address = "127.0.0.1:" + std::to_string(testing::FreePort());
    m.dir = tmp_.Join(id);
    ASSERT_TRUE(m.Open());
    ASSERT_TRUE(m.engine->Start());
  }

  // The running member that leads, waited for (about thirty seconds at most).
  Member* WaitLeader() {
    for (int tries = 0; tries < 1200; tries++) {
      for (auto& m : members_) {
        if (!m->engine) continue;
        auto v = m->engine->Read();
        if (v && v->state == "Leader") return m.get();
      }
      std::this_thread::sleep_for(25ms);
    }
    return nullptr;
  }

  // Whether an operation failed only because the leadership moved while it was under way (a
  // loaded machine can hold a heartbeat back past the election timeout); the caller may retry
  // through the member that leads now.
  static bool LeadershipMoved(const Error& err) {
    return err.Is(kErrNotLeader) || err.Message().find("lost leadership") != std::string::npos;
  }

  // Applies an entry through whichever member leads, again through the next one when the
  // leadership moved under it. Each attempt carries its own data (the first one's may still be
  // committed by the next leader): what was applied, where, and its index; index 0 when no
  // attempt succeeded.
  struct Applied {
    std::string data;
    Member* through = nullptr;
    std::uint64_t index = 0;
    std::string error;
  };
  Applied ApplyThroughLeader(const std::string& data, std::chrono::seconds accept = 30s) {
    Applied out;
    for (int attempt = 0; attempt < 5; attempt++) {
      out.through = WaitLeader();
      if (out.through == nullptr) {
        out.error = "no leader";
        return out;
      }
      out.data = attempt == 0 ? data : data + "#" + std::to_string(attempt);
      auto index = out.through->engine->Apply(out.data, accept);
      if (index) {
        out.index = *index;
        return out;
      }
      out.error = index.error().Message();
      if (!LeadershipMoved(index.error())) return out;
    }
    return out;
  }

  testing::TempDir tmp_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(EngineTest, ReplicatesEntriesWithTheIndexTheLeaderGaveThem) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);

  std::uint64_t last = 0;
  for (int i = 0; i < 5; i++) {
    auto applied = ApplyThroughLeader("entry-" + std::to_string(i));
    ASSERT_NE(applied.index, 0u) << applied.error;
    last = applied.index;
    // The index seen inside apply is the one the submitter got back, on every node; only the
    // leader, where its caller waits, hands it over as the caller's to collect.
    for (auto& m : members_) {
      EXPECT_EQ(m->sm.WaitFor(applied.data), applied.index) << m->id;
      EXPECT_EQ(m->sm.CallerWaited(applied.data), m.get() == applied.through) << m->id;
    }
  }
  // The published view's counters follow every write, on every node.
  for (auto& m : members_) {
    View v;
    for (int tries = 0; tries < 1200; tries++) {
      v = *m->engine->Read();
      if (v.last_applied >= last) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_GE(v.last_index, last) << m->id;
    EXPECT_GE(v.commit_index, last) << m->id;
    EXPECT_GE(v.last_applied, last) << m->id;
  }

  // Only the leader takes entries. Every node can name it and all members by their text ids
  // (the leader of the moment: the writes above may have moved it).
  leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  for (auto& m : members_) {
    if (m.get() == leader) continue;
    auto r = m->engine->Apply("nope", 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNotLeader));
  }
  for (int tries = 0; tries < 1200; tries++) {
    bool all = true;
    for (auto& m : members_) {
      auto v = m->engine->Read();
      ASSERT_TRUE(v);
      all = all && v->leader_id == leader->id && v->configuration.size() == 3 &&
            v->configuration[1].id == members_[1]->id && v->configuration[2].id == members_[2]->id;
    }
    if (all) break;
    std::this_thread::sleep_for(25ms);
  }
  for (auto& m : members_) {
    auto v = m->engine->Read();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->leader_id, leader->id) << m->id;
    EXPECT_EQ(v->Table().at("leader_id"), leader->id);
    ASSERT_EQ(v->configuration.size(), 3u);
    EXPECT_EQ(v->configuration[2].id, members_[2]->id) << m->id;
    EXPECT_EQ(v->configuration[2].suffrage, Suffrage::kVoter);
  }
}

// A follower applies a committed entry it waits for (one it forwarded) as soon as the leader has
// committed it, not when the leader's next heartbeat tells it so: with heartbeats ten minutes
// apart, every such entry still reaches the followers' state machines within the wait.
TEST_F(EngineTest, FollowersApplyACommitWithoutWaitingForAHeartbeat) {
  for (auto& m : members_) {
    m->heartbeat = 10min;
    m->election = 60min;
  }
  // The first node is the only voter of the first configuration, and so leads at once; the
  // others, holding the same log, are made voters afterwards, so that no election (which would
  // wait for the long timeout) is needed.
  std::vector<Server> config = Config();
  config[1].suffrage = config[2].suffrage = Suffrage::kNonvoter;
  for (auto& m : members_) {
    ASSERT_TRUE(m->Open()) << m->id;
    auto boot = m->engine->Bootstrap(config);
    ASSERT_TRUE(boot && *boot);
  }
  for (auto& m : members_) ASSERT_TRUE(m->engine->Start()) << m->id;
  Member* leader = WaitLeader();
  ASSERT_EQ(leader, members_[0].get());
  for (int i = 1; i < 3; i++) {
    auto st = leader->engine->Assign(members_[i]->id, Suffrage::kVoter, 30s);
    ASSERT_TRUE(st) << st.error().Message();
  }

  for (int i = 0; i < 3; i++) {
    std::string data = "quick-" + std::to_string(i);
    auto index = leader->engine->Apply(data, 30s, /*followers_wait=*/true);
    ASSERT_TRUE(index) << index.error().Message();
    for (auto& m : members_) EXPECT_EQ(m->sm.WaitFor(data), *index) << m->id;
  }
}

// A message leaves through TLS as soon as the engine has written it, and what did not fit into
// the socket pair follows once there is room: entries from a few bytes to more than the pair
// holds, proposed from several threads at once, reach every node whole, each at the index the
// leader gave it.
TEST_F(EngineTest, EntriesOfEverySizeArriveWholeAtTheirIndex) {
  StartCluster();
  ASSERT_NE(WaitLeader(), nullptr);
  const std::vector<std::size_t> sizes = {3, 700, 5000, 70000, 300000, 512u << 10};
  constexpr int kThreads = 4;
  std::vector<std::vector<std::pair<std::string, std::uint64_t>>> sent(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < sizes.size(); i++) {
          std::string data = "w" + std::to_string(t) + "-" + std::to_string(i) + ":";
          for (std::size_t k = data.size(); k < sizes[i]; k++) {
            data.push_back(static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(t)) % 26));
          }
          auto applied = ApplyThroughLeader(data);
          sent[t].emplace_back(std::move(applied.data), applied.index);
        }
      });
    }
  }
  for (const auto& entries : sent) {
    for (const auto& [data, index] : entries) {
      ASSERT_NE(index, 0u) << data.substr(0, 8);
      for (auto& m : members_) EXPECT_EQ(m->sm.WaitFor(data), index) << m->id;
    }
  }
}

TEST_F(EngineTest, LeadershipMovesToAnotherVoterOnRequest) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  ASSERT_TRUE(leader->engine->Transfer(5s));
  auto v = ReadUntil(*leader->engine, [](const View& view) { return view.state != "Leader"; });
  ASSERT_TRUE(v);
  EXPECT_NE(v->state, "Leader");
  auto r = leader->engine->Apply("after-transfer", 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotLeader));
}

// Two of three voters cannot apply (their databases are down): the one that can gets the
// leadership, both from a hand-over and from an election, and the stalled ones neither take a
// hand-over nor stand while they may wait for it.
TEST_F(EngineTest, LeadershipGoesOnlyToAVoterThatCanApply) {
  // Long enough that a stalled voter never stands after all within the test.
  for (auto& m : members_) {
    m->stalled_stand_after = std::chrono::hours(1);
    // Short timeouts, as this test has always run with: with the engine's own, a restarted
    // voter among two stalled ones at times won no election for thirty seconds on a loaded
    // machine, which is yet to be explained.
    m->heartbeat = 50ms;
    m->election = 300ms;
  }
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  std::vector<Member*> followers;
  for (auto& m : members_) {
    if (m.get() != leader) followers.push_back(m.get());
  }
  Member* stalled = followers[0];
  Member* healthy = followers[1];
  leader->engine->SetStalled(true);
  stalled->engine->SetStalled(true);

  auto refused = leader->engine->TransferTo(stalled->id, 5s);
  EXPECT_FALSE(refused) << "a stalled voter turns the hand-over down";
  auto still = ReadUntil(*leader->engine, [](const View& v) { return v.state == "Leader"; });
  ASSERT_TRUE(still);
  EXPECT_EQ(still->state, "Leader");

  auto moved = leader->engine->TransferTo(healthy->id, 5s);
  ASSERT_TRUE(moved) << moved.error().Message();
  ASSERT_EQ(WaitLeader(), healthy);
  // A healthy leader's own pick of a voter (as re-attach or a reset hands over) finds only
  // stalled ones: it keeps leading.
  (void)healthy->engine->Transfer(5s);
  ASSERT_EQ(WaitLeader(), healthy);
  auto led = ReadUntil(*stalled->engine, [&](const View& v) { return v.leader_id == healthy->id; });
  ASSERT_TRUE(led);

  // The healthy leader goes away for a while: the stalled ones hold no election it could lose,
  // and it leads again once it is back.
  healthy->engine->Close();
  healthy->engine.reset();
  std::this_thread::sleep_for(4 * healthy->election);
  for (Member* m : {leader, stalled}) {
    auto v = m->engine->Read();
    ASSERT_TRUE(v);
    EXPECT_NE(v->state, "Leader") << m->id;
    EXPECT_EQ(v->term, led->term) << m->id << ": no term was spent on elections meanwhile";
  }
  ASSERT_TRUE(healthy->Open());
  ASSERT_TRUE(healthy->engine->Start());
  ASSERT_EQ(WaitLeader(), healthy);
  auto index = healthy->engine->Apply("while-two-are-stalled", 5s);
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(stalled->sm.WaitFor("while-two-are-stalled"), *index);
}

// When every voter is stalled one of them must still lead: a stalled leader can commit entries
// (it only cannot apply them), and without one nothing could be committed until the databases
// are back.
TEST_F(EngineTest, AClusterWhoseEveryVoterIsStalledStillElectsALeader) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  for (auto& m : members_) m->engine->SetStalled(true);
  leader->engine->Close();
  leader->engine.reset();
  Member* next = nullptr;
  for (int tries = 0; tries < 1200 && next == nullptr; tries++) {
    for (auto& m : members_) {
      if (!m->engine) continue;
      auto v = m->engine->Read();
      if (v && v->state == "Leader") next = m.get();
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(next, nullptr) << "the stalled voters stood after all";
  auto index = next->engine->Apply("all-stalled", 5s);
  EXPECT_TRUE(index) << index.error().Message();
}

TEST_F(EngineTest, MembershipChangesAreSerialisedAndMapSuffrage) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);

  Member extra;
  ASSERT_NO_FATAL_FAILURE(StartOutside(extra, "node-d"));

  // Two changes asked for at once both land: the second waits for the first.
  std::thread other([&] {
    EXPECT_TRUE(leader->engine->Assign(
        members_[0].get() == leader ? members_[1]->id : members_[0]->id, Suffrage::kVoter, 10s));
  });
  auto st = leader->engine->Add(extra.id, extra.address, Suffrage::kNonvoter, 10s);
  other.join();
  ASSERT_TRUE(st) << st.error().Message();

  auto find = [&](const View& v) -> const Server* {
    for (const auto& s : v.configuration) {
      if (s.id == extra.id) return &s;
    }
    return nullptr;
  };
  auto v = ReadUntil(*leader->engine, [&](const View& view) { return find(view) != nullptr; });
  ASSERT_TRUE(v);
  ASSERT_NE(find(*v), nullptr);
  EXPECT_EQ(find(*v)->suffrage, Suffrage::kNonvoter);

  auto index = leader->engine->Apply("after-add", 5s);
  ASSERT_TRUE(index);
  EXPECT_EQ(extra.sm.WaitFor("after-add"), *index);

  ASSERT_TRUE(leader->engine->Add(extra.id, extra.address, Suffrage::kVoter, 10s));
  v = ReadUntil(*leader->engine, [&](const View& view) {
    return find(view) && find(view)->suffrage == Suffrage::kVoter;
  });
  ASSERT_TRUE(v);
  ASSERT_NE(find(*v), nullptr);
  EXPECT_EQ(find(*v)->suffrage, Suffrage::kVoter);

  ASSERT_TRUE(leader->engine->Assign(extra.id, Suffrage::kNonvoter, 10s));
  ASSERT_TRUE(leader->engine->Remove(extra.id, 10s));
  v = ReadUntil(*leader->engine, [&](const View& view) { return find(view) == nullptr; });
  ASSERT_TRUE(v);
  EXPECT_EQ(find(*v), nullptr);
}

// A member that comes back on another port is moved there and keeps its role and its log.
TEST_F(EngineTest, ReaddressMovesAMemberAndKeepsItsRole) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  Member* moving = members_[0].get() == leader ? members_[1].get() : members_[0].get();
  ASSERT_TRUE(leader->engine->Apply("before-move", 5s));
  ASSERT_NE(moving->sm.WaitFor("before-move"), 0u);

  moving->engine.reset();
  moving->address = "127.0.0.1:" + std::to_string(testing::FreePort());
  ASSERT_TRUE(moving->Open());
  ASSERT_TRUE(moving->engine->Start());
  ASSERT_TRUE(leader->engine->Readdress(moving->id, moving->address, 20s));

  auto moved = [&](const View& v) {
    for (const auto& s : v.configuration) {
      if (s.id == moving->id) return s.address == moving->address && s.suffrage == Suffrage::kVoter;
    }
    return false;
  };
  auto v = ReadUntil(*leader->engine, moved);
  ASSERT_TRUE(v);
  EXPECT_TRUE(moved(*v));
  auto index = leader->engine->Apply("after-move", 5s);
  ASSERT_TRUE(index);
  EXPECT_EQ(moving->sm.WaitFor("after-move"), *index);
  EXPECT_FALSE(leader->engine->Readdress(leader->id, "127.0.0.1:1", 1s));
  EXPECT_FALSE(leader->engine->Readdress("nobody", "127.0.0.1:1", 1s));
}

// A nonvoter never stands for election, so it would name its last leader for ever; once that
// leader has been silent for several election timeouts it names none.
TEST_F(EngineTest, ANonvoterWhoseLeaderFallsSilentNamesNone) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  Member extra;
  ASSERT_NO_FATAL_FAILURE(StartOutside(extra, "node-d"));
  Status added = Fail(kErrNotLeader);
  for (int attempt = 0; attempt < 5 && !added && LeadershipMoved(added.error()); attempt++) {
    leader = WaitLeader();
    ASSERT_NE(leader, nullptr);
    added = leader->engine->Add(extra.id, extra.address, Suffrage::kNonvoter, 10s);
  }
  ASSERT_TRUE(added) << added.error().Message();
  auto heard = ReadUntil(*extra.engine, [&](const View& v) { return !v.leader_id.empty(); });
  ASSERT_TRUE(heard);
  ASSERT_NE(heard->leader_id, "");

  for (auto& m : members_) m->engine->Close();
  auto v = ReadUntil(*extra.engine, [](const View& view) { return view.leader_id.empty(); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->leader_id, "");
  EXPECT_EQ(v->state, "Follower") << "a nonvoter does not stand";
  EXPECT_TRUE(v->leader_address.empty());
}

// The contact the leader judges a member by: none while it has no verdict.
std::optional<MemberContact> ContactOf(const View& v, const std::string& id) {
  for (const MemberContact& c : v.contacts) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

// A follower that stops shows down on the leader (since its last answer), and back once it runs
// again; only the leader judges.
TEST_F(EngineTest, TheLeaderSeesAStoppedMemberDownAndBackAgain) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  Member* gone = members_[0].get() == leader ? members_[1].get() : members_[0].get();
  auto all_answer = ReadUntil(*leader->engine, [&](const View& v) {
    return v.contacts.size() == 3 &&
           std::ranges::all_of(v.contacts, [](const MemberContact& c) { return c.answering; });
  });
  ASSERT_TRUE(all_answer);
  ASSERT_EQ(all_answer->contacts.size(), 3u);
  EXPECT_TRUE(ContactOf(*all_answer, leader->id)->answering);
  auto on_follower = gone->engine->Read();
  ASSERT_TRUE(on_follower);
  EXPECT_TRUE(on_follower->contacts.empty()) << "a follower hears too little to judge";

  gone->engine->Close();
  gone->engine.reset();
  const auto stopped = std::chrono::system_clock::now();
  auto down = ReadUntil(*leader->engine, [&](const View& v) {
    auto c = ContactOf(v, gone->id);
    return c && !c->answering;
  });
  ASSERT_TRUE(down);
  auto c = ContactOf(*down, gone->id);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->answering);
  ASSERT_TRUE(c->last_contact);
  EXPECT_EQ(c->since, *c->last_contact) << "down since its last answer";
  EXPECT_LE(c->since, stopped + 1s);

  ASSERT_TRUE(gone->Open());
  ASSERT_TRUE(gone->engine->Start());
  auto back = ReadUntil(*leader->engine, [&](const View& v) {
    auto c = ContactOf(v, gone->id);
    return c && c->answering;
  });
  ASSERT_TRUE(back);
  auto again = ContactOf(*back, gone->id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->answering);
  EXPECT_GT(again->since, c->since) << "answering since it came back";
}

TEST_F(EngineTest, RefusesAMemberWhoseNumericIDBelongsToAnother) {
  // A names file that already gives the number of "node-z" to someone else.
  auto& m = *members_[0];
  std::filesystem::create_directories(m.dir);
  std::ofstream(m.dir + "/member-names.json")
      << "{\"" << NumericID("node-z") << "\":\"someone-else\"}";
  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
  ASSERT_TRUE(m.engine->Start());
  for (int i = 0; i < 1200; i++) {
    auto v = m.engine->Read();
    if (v && v->state == "Leader") break;
    std::this_thread::sleep_for(25ms);
  }
  auto st = m.engine->Add("node-z", "127.0.0.1:1", Suffrage::kNonvoter, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrIDCollision));
}

TEST_F(EngineTest, RestartKeepsStateAndRefusesASecondBootstrap) {
  auto& m = *members_[0];
  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(*m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
  ASSERT_TRUE(m.engine->Start());
  for (int i = 0; i < 1200; i++) {
    auto v = m.engine->Read();
    if (v && v->state == "Leader") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(m.engine->Apply("kept", 5s));
  m.engine->Close();
  EXPECT_TRUE(m.engine->Read().error().Is(kErrShutdown));

  m.engine.reset();
  Recorder fresh;
  ASSERT_TRUE(m.Open());
  auto again = m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto started = m.engine->Start();
  ASSERT_TRUE(started) << started.error().Message();
  // The log is replayed into the state machine once the node knows it is committed.
  EXPECT_NE(m.sm.WaitFor("kept"), 0u);
}

// The size of a file, -1 when it is missing.
long long SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(size);
}

// A term file that a failed write left empty or short (the disk filled up as it was written)
// does not keep the member from starting again: it comes back with its term and its log, and
// both term files are whole again, so that later writes overwrite them in place.
TEST_F(EngineTest, StartsAgainOverATermFileAFailedWriteLeftTorn) {
  for (long long torn : {0LL, 10LL}) {
    SCOPED_TRACE(torn);
    auto& m = *members_[0];
    m.dir = tmp_.Join("torn-" + std::to_string(torn));
    ASSERT_TRUE(m.Open());
    ASSERT_TRUE(*m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
    ASSERT_TRUE(m.engine->Start());
    auto led = ReadUntil(*m.engine, [](const View& v) { return v.state == "Leader"; });
    ASSERT_TRUE(led && led->state == "Leader");
    const std::uint64_t term = led->term;
    ASSERT_TRUE(m.engine->Apply("kept-" + std::to_string(torn), 5s));
    m.engine->Close();
    m.engine.reset();
    // A single voter leads on the term it was bootstrapped with: one file holds it. The second
    // file, as a write that created it on a full disk leaves it.
    EXPECT_EQ(SizeOf(m.dir + "/metadata1"), 32);
    std::ofstream(m.dir + "/metadata2") << std::string(static_cast<std::size_t>(torn), '\1');
    ASSERT_EQ(SizeOf(m.dir + "/metadata2"), torn);

    ASSERT_TRUE(m.Open());
    auto started = m.engine->Start();
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_NE(m.sm.WaitFor("kept-" + std::to_string(torn)), 0u);
    auto again = ReadUntil(*m.engine, [](const View& v) { return v.state == "Leader"; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, "Leader");
    EXPECT_GE(again->term, term);
    for (const char* name : {"metadata1", "metadata2"}) {
      EXPECT_EQ(SizeOf(m.dir + "/" + name), 32) << name;
    }
    m.engine->Close();
    m.engine.reset();
  }
}

// A file system of its own, mounted for the test and unmounted at its end; unavailable where
// the test may not mount one.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ =
        std::system(
            ("mount -t tmpfs -o size=" + size + " keldra-test " + at + " 2>/dev/null").c_str()) ==
        0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount " + at_).c_str());
  }
  bool Mounted() const { return mounted_; }
  // Fills what is left with one file; Free() removes it.
  void Fill() const {
    (void)std::system(("dd if=/dev/zero of=" + at_ + "/fill bs=4k 2>/dev/null").c_str());
  }
  void Free() const { std::filesystem::remove(at_ + "/fill"); }

 private:
  std::string at_;
  bool mounted_ = false;
};

// A follower whose disk fills up stops at the first write it cannot make: it acknowledges
// nothing it did not store, says why, and halts, while the others go on. Opened again once
// there is room, it catches up with every entry, none of them at a wrong index.
TEST_F(EngineTest, AFollowerOnAFullDiskHaltsAndCatchesUpOnceOpenedAgain) {
  SmallDisk disk(tmp_.Join("small"), "4m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  for (auto& m : members_) m->segment_size = 64u << 10;
  Member& full = *members_[2];
  full.dir = tmp_.Join("small") + "/" + full.id;
  // The full member is a follower: only the others may lead.
  std::vector<Server> config = Config();
  for (auto& m : members_) {
    ASSERT_TRUE(m->Open()) << m->id;
    ASSERT_TRUE(*m->engine->Bootstrap(config));
  }
  for (auto& m : members_) ASSERT_TRUE(m->engine->Start()) << m->id;
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  if (leader == &full) {
    ASSERT_TRUE(full.engine->Transfer(10s));
    leader = WaitLeader();
    ASSERT_NE(leader, &full);
  }
  ASSERT_TRUE(leader->engine->Apply("before", 5s));
  ASSERT_NE(full.sm.WaitFor("before"), 0u);

  disk.Fill();
  std::vector<std::string> written;
  for (int i = 0; i < 400; ++i) {
    auto v = full.engine->Read();
    if (v && v->halted) break;
    std::string data = "while-full-" + std::to_string(i) + std::string(2000, 'x');
    auto index = leader->engine->Apply(data, 5s);
    ASSERT_TRUE(index) << index.error().Message();
    written.push_back(data);
  }
  auto halted = ReadUntil(*full.engine, [](const View& v) { return v.halted; });
  ASSERT_TRUE(halted);
  EXPECT_TRUE(halted->halted);
  EXPECT_EQ(halted->state, "Shutdown");
  EXPECT_EQ(halted->storage_error.rfind("cannot write " + full.dir + ": ", 0), 0u)
      << halted->storage_error;
  // Nothing it could not store was acknowledged: the others committed without it, and it
  // applied none of the entries it had not stored.
  for (int i = 0; i < 5; ++i) {
    std::string data = "after-halt-" + std::to_string(i);
    ASSERT_TRUE(leader->engine->Apply(data, 5s));
    written.push_back(data);
  }

  disk.Free();
  full.engine->Close();
  full.engine.reset();
  ASSERT_TRUE(full.Open());
  auto started = full.engine->Start();
  ASSERT_TRUE(started) << started.error().Message();
  std::string last = "after-free";
  auto index = leader->engine->Apply(last, 5s);
  ASSERT_TRUE(index);
  EXPECT_EQ(full.sm.WaitFor(last), *index);
  for (const auto& data : written) {
    EXPECT_EQ(full.sm.WaitFor(data), leader->sm.WaitFor(data)) << data.substr(0, 16);
  }
  auto v = full.engine->Read();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->halted);
  EXPECT_EQ(v->storage_error, "");
  full.engine->Close();
}

// A member whose directory has no room for its first log segment (a segment is 8 MiB, the file
// system 4 MiB) is refused when it opens, naming the directory, every time: the library, handed
// such a directory, fails the segment only once writes wait for it, and with several waiting it
// brought the process down. Writes arrive from several callers at once, as a server's do, in
// case one opens after all. The same directory takes an engine whose segments fit.
TEST_F(EngineTest, ADirectoryWithoutRoomForALogSegmentIsRefusedAtEveryStart) {
  SmallDisk disk(tmp_.Join("tiny"), "4m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  Member& m = *members_[0];
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    m.dir = tmp_.Join("tiny") + "/start-" + std::to_string(round);
    auto opened = m.Open();
    if (!opened) {
      EXPECT_TRUE(opened.error().Is(kErrNoRoom)) << opened.error().Message();
      EXPECT_EQ(opened.error().Message(), "cannot write " + m.dir + ": No space left on device");
      continue;
    }
    ADD_FAILURE() << "opened on a file system too small for a log segment";
    ASSERT_TRUE(m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
    ASSERT_TRUE(m.engine->Start());
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&m, w] { (void)m.engine->Apply("entry-" + std::to_string(w), 5s); });
    }
    for (auto& t : writers) t.join();
    m.engine->Close();
    m.engine.reset();
  }
  m.segment_size = 64u << 10;
  m.dir = tmp_.Join("tiny") + "/fits";
  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
  ASSERT_TRUE(m.engine->Start());
  auto leading = ReadUntil(*m.engine, [](const View& v) { return v.state == "Leader"; });
  ASSERT_TRUE(leading && leading->state == "Leader");
  auto index = m.engine->Apply("fits", 30s);
  EXPECT_TRUE(index) << index.error().Message();
  m.engine->Close();
}

// A socket listening at a loopback address, whose connections wait unanswered; -1 when the
// port cannot be bound.
int Listen(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto split = SplitHostPort(address);
  addr.sin_port = htons(split->second);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Something accepts connections at the new member's address without speaking the protocol
// (another program's port typed for its own): it is refused as unreachable, and not left behind
// in the configuration.
TEST_F(EngineTest, AMemberThatNeverAnswersIsRefusedAndNotLeftBehind) {
  auto& m = *members_[0];
  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
  ASSERT_TRUE(m.engine->Start());
  auto leading = ReadUntil(*m.engine, [](const View& v) { return v.state == "Leader"; });
  ASSERT_TRUE(leading && leading->state == "Leader");
  const std::string silent = "127.0.0.1:" + std::to_string(testing::FreePort());
  int fd = Listen(silent);
  ASSERT_GE(fd, 0);
  auto st = m.engine->Add("node-z", silent, Suffrage::kVoter, 30s);
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrUnreachable)) << st.error().Message();
  auto v = ReadUntil(*m.engine, [](const View& view) { return view.configuration.size() == 1; });
  ASSERT_TRUE(v);
  ASSERT_EQ(v->configuration.size(), 1u);
  EXPECT_EQ(v->configuration[0].id, m.id);
}

// A member that does not take its role at its new address (the node stopped answering halfway
// through its move) is not left out of the configuration: the leader puts it back at its old
// address as a nonvoter, where a node that restarts comes back, and it votes again there.
TEST_F(EngineTest, AMemberThatDoesNotTakeItsNewAddressIsPutBackWhereItWas) {
  StartCluster();
  Member* leader = WaitLeader();
  ASSERT_NE(leader, nullptr);
  Member* moving = members_[0].get() == leader ? members_[1].get() : members_[0].get();
  const std::string old = moving->address;
  const std::string silent = "127.0.0.1:" + std::to_string(testing::FreePort());
  int fd = Listen(silent);
  ASSERT_GE(fd, 0);
  auto st = leader->engine->Readdress(moving->id, silent, 20s);
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrPutBack)) << st.error().Message();
  auto at = [&](const View& v, Suffrage suffrage) {
    for (const auto& s : v.configuration) {
      if (s.id == moving->id) return s.address == old && s.suffrage == suffrage;
    }
    return false;
  };
  auto v =
      ReadUntil(*leader->engine, [&](const View& view) { return at(view, Suffrage::kNonvoter); });
  ASSERT_TRUE(v);
  EXPECT_TRUE(at(*v, Suffrage::kNonvoter));

  ASSERT_TRUE(leader->engine->Add(moving->id, old, Suffrage::kVoter, 20s));
  v = ReadUntil(*leader->engine, [&](const View& view) { return at(view, Suffrage::kVoter); });
  ASSERT_TRUE(v);
  EXPECT_TRUE(at(*v, Suffrage::kVoter));
  auto index = leader->engine->Apply("after-put-back", 5s);
  ASSERT_TRUE(index);
  EXPECT_EQ(moving->sm.WaitFor("after-put-back"), *index);
}

TEST_F(EngineTest, APortInUseFailsStartAndLeavesTheDirectoryUsable) {
  auto& m = *members_[0];
  int fd = Listen(m.address);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(m.engine->Bootstrap({{m.id, m.address, Suffrage::kVoter}}));
  auto st = m.engine->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("address already in use"), std::string::npos)
      << st.error().Message();
  m.engine.reset();
  close(fd);

  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(m.engine->Start());
}

TEST(Addresses, SplitsHostsOfEveryKindAndRefusesBadPorts) {
  using HP = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(*SplitHostPort(":7000"), HP("", 7000));
  EXPECT_EQ(*SplitHostPort("127.0.0.1:7000"), HP("127.0.0.1", 7000));
  EXPECT_EQ(*SplitHostPort("localhost:7000"), HP("localhost", 7000));
  EXPECT_EQ(*SplitHostPort("[::1]:7000"), HP("::1", 7000));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", "[::1]:70000"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_NE(NumericID("a"), NumericID("b"));
  EXPECT_NE(NumericID(""), 0u);
}

}  // namespace
}  // namespace keldra::raft

namespace keldra::raft {
namespace {

// Counts snapshots taken and restored, and the state handed back.
class SnapshottingRecorder : public Recorder {
 public:
  Result<std::string> Snapshot() override {
    taken++;
    return std::string("state\0with zero bytes\0", 22);
  }
  Status Restore(std::string data) override {
    restored = data;
    return Ok();
  }
  std::atomic<int> taken{0};
  std::string restored;
};

TEST(EngineSnapshotTest, ANewMemberCatchesUpFromASnapshotWithTheNamesInIt) {
  testing::TempDir tmp;
  auto open = [&](const std::string& id, const std::string& address, StateMachine* sm) {
    Options o;
    o.node_id = id;
    o.address = address;
    o.dir = tmp.Join(id);
    o.transport_key = kTestKey;
    o.cluster_id = "engine-test";
    o.election = 300ms;
    o.heartbeat = 50ms;
    o.snapshot_threshold = 16;
    o.snapshot_trailing = 4;
    return Engine::Open(o, sm, log::Logger(log::Options{.level = log::Level::kError}));
  };
  SnapshottingRecorder first_sm;
  std::string first_addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto first = open("first", first_addr, &first_sm);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Bootstrap({{"first", first_addr, Suffrage::kVoter}}));
  ASSERT_TRUE((*first)->Start());
  for (int i = 0; i < 1200; i++) {
    auto v = (*first)->Read();
    if (v && v->state == "Leader") break;
    std::this_thread::sleep_for(25ms);
  }
  for (int i = 0; i < 60; i++) ASSERT_TRUE((*first)->Apply("e" + std::to_string(i), 5s));
  // Snapshots are taken off the loop's thread, so the first may finish a little after the
  // entry that called for it.
  for (int i = 0; i < 1200 && first_sm.taken.load() == 0; i++) std::this_thread::sleep_for(25ms);
  EXPECT_GT(first_sm.taken.load(), 0);

  SnapshottingRecorder second_sm;
  std::string second_addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto second = open("second", second_addr, &second_sm);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Start());
  ASSERT_TRUE((*first)->Add("second", second_addr, Suffrage::kVoter, 20s));
  auto index = (*first)->Apply("after", 5s);
  ASSERT_TRUE(index);
  EXPECT_EQ(second_sm.WaitFor("after"), *index);
  EXPECT_EQ(second_sm.restored, std::string("state\0with zero bytes\0", 22));
  auto v = ReadUntil(**second, [](const View& view) { return view.configuration.size() == 2; });
  ASSERT_TRUE(v);
  ASSERT_EQ(v->configuration.size(), 2u);
  EXPECT_EQ(v->configuration[0].id, "first");
}

}  // namespace
}  // namespace keldra::raft
