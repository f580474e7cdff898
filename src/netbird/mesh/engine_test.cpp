/*
 * Runs the engine against a fake NetBird account, a fake agent runtime and a real database store,
 * and compares the account and the stored record with what each operation should leave.
 * RunWithCrash cuts an engine off after a chosen number of saves and lets a second one finish,
 * which shows that the record alone is enough to resume. Account turns the fake's contents into a
 * form in which two runs can be compared. Tests that look at the runtime or the record afterwards
 * first wait for the background tasks.
 */
#include "netbird/mesh/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/fake_netbird.h"

namespace keldra::netbird::mesh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeNetBird;

// No test here waits out an attempt: its budget only has to hold on a loaded machine.
constexpr ClientOptions kQuick{.timeout = 30s, .backoff = 20ms};

// The agent as the controller runs it: it outlives a crash of the server, registers through the
// fake account when started with a setup key and keeps its identity until it is dropped.
class FakeRuntime final : public Runtime {
 public:
  explicit FakeRuntime(FakeNetBird& nb) : nb_(nb) {}
  std::vector<Agent> Agents(const Context&) override {
    std::lock_guard lock(mu_);
    // A stopped agent is not listed at all, rather than listed as stopped.
    if (!running_) return {};
    // The version is the one a test makes the agent claim, else the one last started successfully,
    // else a fixed one.
    return {Agent{.Managed = true,
                  .Runtime = "docker",
                  .Version = !reported.empty()  ? reported
                             : version_.empty() ? "0.60.0"
                                                : version_,
                  .Error = complaint}};
  }
  std::string Kind() const override { return "docker"; }
  // Waits on hold before taking the lock, so the other methods still answer while a start is held
  // up.
  Status Start(const Context&, const AgentSpec& spec) override {
    while (hold) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu_);
    // Counts every attempt, including those refused below.
    ++starts;
    if (fail_start) return Fail(Error("docker: no such image"));
    // The update tests expect the engine to turn this text into "no such tag in the registry".
    if (fail_versions.contains(spec.Version)) {
      return Fail(Error("Error response from daemon: manifest unknown"));
    }
    // Set only when the start succeeds: after a refused 0.90.0 the agent still reports 0.83.1, as
    // if the old one had kept running.
    version_ = spec.Version;
    // A second start with a key does not register the same host name twice, and a start without a
    // key registers nothing.
    if (!spec.SetupKey.empty() && !nb_.Registered(spec.Hostname)) {
      nb_.RegisterPeerAfterPolls(spec.SetupKey, spec.Hostname, polls);
    }
    hostname_ = spec.Hostname;
    running_ = true;
    // Holds the last successful start, so an empty SetupKey here shows that the key was taken
    // back.
    last = spec;
    return Ok();
  }
  Status Stop(const Context&, bool drop_identity) override {
    std::lock_guard lock(mu_);
    running_ = false;
    // Without drop_identity the registration survives, and a later start finds the host name
    // known.
    if (drop_identity) nb_.ForgetRegistration(hostname_);
    return Ok();
  }
  RoleSupport Support(std::string_view role) override {
    if (role == unsupported) return {false, "no tun device"};
    return {};
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  // How many peer listings pass until a registered peer appears.
  int polls = 2;
  bool fail_start = false;
  std::set<std::string> fail_versions;
  // Atomic because the test thread changes it while a background task spins on it.
  std::atomic<bool> hold = false;  // Start waits while set
  std::atomic<int> starts = 0;
  std::string reported;  // the version the agent claims, when set
  std::string complaint;
  std::string unsupported;
  // Read this only after the engine's tasks have ended, as it is handed out without the lock.
  AgentSpec last;

 private:
  // Not owned: the fake account has to outlive the runtime.
  FakeNetBird& nb_;
  std::mutex mu_;
  bool running_ = false;
  std::string hostname_;
  std::string version_;
};

// The database store, cut off after a number of saves as if the process had been killed there:
// the cut save and every later one never reach the database, and the engine's context ends.
class CrashingStore final : public StateStore {
 public:
  CrashingStore(StateStore& inner, int allow, Canceler* cancel)
      : inner_(inner), allow_(allow), cancel_(cancel) {}
  // Loading works even after the cut; only saves are lost.
  Result<std::optional<JoinState>> Load(const Context& ctx) override { return inner_.Load(ctx); }
  // With allow 2, the first two saves get through and bring the counter to 0; the third cancels
  // the context and fails, as do all after it. A negative allow meets neither condition on the
  // counter, so nothing is cut.
  Status Save(const Context& ctx, const JoinState& s) override {
    std::lock_guard lock(mu_);
    if (crashed_) return Fail(Error("the process is gone"));
    if (allow_ == 0) {
      crashed_ = true;
      // Ends the engine's context, so its task returns instead of working on with a store that is
      // gone.
      if (cancel_ != nullptr) cancel_->Cancel();
      return Fail(Error("the process is gone"));
    }
    if (allow_ > 0) --allow_;
    // Counts the saves passed on to the real store, which is the number of places where a run can
    // be cut.
    ++saves_;
    return inner_.Save(ctx, s);
  }
  int Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  StateStore& inner_;
  std::mutex mu_;
  int allow_;
  Canceler* cancel_;
  bool crashed_ = false;
  int saves_ = 0;
};

// The account with ids replaced by names, so that two runs that made the same objects compare
// equal although the fake numbered them differently.
std::map<std::string, Json> Account(const FakeNetBird& nb) {
  auto objects = nb.Objects();
  std::map<std::string, std::string> names;
  for (const auto& [collection, list] : objects) {
    // All names are collected before anything is rewritten, because an object can refer to one in
    // a collection that comes later.
    for (const auto& o : list) names[o.value("id", "")] = o.value("name", "");
  }
  auto name_of = [&](const std::string& id) {
    auto it = names.find(id);
    // An unknown id, or an object without a name such as the office router, keeps its id.
    return it == names.end() || it->second.empty() ? id : it->second;
  };
  std::map<std::string, Json> out;
  for (const auto& [collection, list] : objects) {
    std::string key = collection;
    if (collection.starts_with("/networks/")) {
      // The prefix "/networks/" is 10 characters long. For "/networks/n-office/routers" the next
      // slash is at 18, so the 8 characters between are the id and the key becomes
      // "/networks/office/routers".
      auto second = collection.find('/', 10);
      key = "/networks/" + name_of(collection.substr(10, second - 10)) + collection.substr(second);
    }
    Json items = Json::array();
    for (Json o : list) {
      // Ids and key secrets differ from run to run and would make equal accounts look different.
      o.erase("id");
      o.erase("key");
      if (o.contains("peer")) o["peer"] = name_of(o["peer"]);
      if (o.contains("auto_groups")) {
        for (auto& g : o["auto_groups"]) g = name_of(g);
      }
      if (o.contains("groups") && o["groups"].is_array()) {
        for (auto& g : o["groups"]) {
          if (g.is_object()) g.erase("id");
        }
      }
      items.push_back(o);
    }
    // A resumed run may create objects in another order, so order must not count.
    std::sort(items.begin(), items.end());
    out[key] = items;
  }
  return out;
}

class MeshEngineTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp does not leave this function, so it is checked before the database
    // is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), MeshStateTable()));
    store_ = std::make_unique<Store>(&Db());
  }

  // A fresh account with objects of other people in it.
  std::unique_ptr<FakeNetBird> NewAccount() {
    auto nb = std::make_unique<FakeNetBird>();
    nb->Set("/groups", Json::array({{{"id", "g-admins"}, {"name", "admins"}}}));
    nb->Set("/networks", Json::array({{{"id", "n-office"}, {"name", "office"}}}));
    // This router and its peer belong to someone else; a leave or cleanup that touches them shows
    // up in the comparison with the first snapshot.
    nb->Set("/networks/n-office/routers",
            Json::array({{{"id", "r-office"}, {"peer", "p-laptop"}, {"metric", 100}}}));
    nb->Set(
        "/networks/n-office/resources",
        Json::array({{{"id", "res-printer"}, {"name", "printer"}, {"address", "10.1.1.5/32"}}}));
    nb->Set("/peers", Json::array({{{"id", "p-laptop"},
                                    {"name", "laptop"},
                                    {"hostname", "laptop"},
                                    {"groups", Json::array({{{"id", "g-admins"}}})}}}));
    // The foreign key comes first in the list, so a key made by the engine is found at index 1.
    nb->Set("/setup-keys", Json::array({{{"id", "k-other"}, {"name", "other"}}}));
    return nb;
  }

  // The result points at rt and store, so both have to outlive the engine built from it.
  Deps MakeDeps(FakeNetBird& nb, FakeRuntime& rt, StateStore& store) {
    // Copied into the Account function, which is called long after MakeDeps has returned.
    std::string url = nb.URL();
    return Deps{
        .Logger = std::nullopt,
        .Store = &store,
        .Runtime = &rt,
        .Account = [url](const Context&) -> Result<mesh::Account> {
          // Each call gives a new client. The version is the account's target, which a join
          // installs and an empty update request moves to.
          return mesh::Account{ClientAPI(Client::New(url, "nbp_fake_token", kQuick)), url,
                               "0.82.0"};
        },
        .NodeName = [](const Context&) { return std::string("Web 01"); },
        .NodeKey = [](const Context&) { return std::string("standalone-web-01-a1b2c3"); },
        .PrimaryIPv4 = [](const Context&) { return std::string("192.168.10.23"); },
        .PeerWait = 5s,
        .PollEvery = 5ms,
    };
  }

  // Lets one test run many operations on the same database, each beginning without a record.
  void ClearState() {
    ASSERT_TRUE(Db().With([](db::Session& s) -> Status {
      s.Sql() << "DELETE FROM netbird_mesh_state";
      return Ok();
    }));
  }

  // Reads through the real store, past any CrashingStore. A missing record fails the test but
  // returns an empty state, since ASSERT cannot be used in a function that returns a value.
  JoinState Stored() {
    auto st = store_->Load(Context::Background());
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : JoinState{};
  }

  // Runs one operation to its end through a process that dies after `allow` saves (never when
  // negative), then restarts and lets the next process finish it. Answers how many saves the
  // first process made.
  int RunWithCrash(FakeNetBird& nb, FakeRuntime& rt, int allow,
                   const std::function<Result<OptState>(Engine&, const Context&)>& op,
                   std::string_view done_op) {
    // The same canceler ends the context of the first engine and is handed to its store, which
    // ties the lost save to the end of the process.
    auto [ctx, cancel] = WithCancel(Context::Background());
    CrashingStore crashing(*store_, allow, &cancel);
    {
      // The inner scope destroys the first engine before the second starts, so two engines do not
      // work on the record at once.
      Engine first(MakeDeps(nb, rt, crashing));
      // Start has to come first: it makes ctx the context of the background task, which would
      // otherwise not see the cancel.
      first.Start(ctx);
      (void)op(first, ctx);
      first.Wait();
    }
    // The second engine uses the uncut store and has no setup key secret in memory, just like a
    // restarted server.
    Engine next(MakeDeps(nb, rt, *store_));
    auto ctx2 = Context::Background();
    next.Start(ctx2);
    next.Wait();
    auto st = next.State(ctx2);
    // Also true when the first run ended as failed, so an operation that is meant to fail is asked
    // for twice. After a cut leave the record may still show the finished join, which is why Op is
    // compared too.
    if (!st || !st->has_value() || (*st)->Op != done_op || (*st)->Step != kStepDone) {
      // The first process died before it saved the operation: the administrator asks again.
      (void)op(next, ctx2);
      next.Wait();
    }
    return crashing.Saves();
  }

  std::unique_ptr<Store> store_;
};

Result<OptState> JoinAs(Engine& e, const Context& ctx, JoinRequest req) {
  return e.Join(ctx, std::move(req));
}

// The number of cuts comes from an uninterrupted run and not from a constant, so a step that adds
// a save is covered without changing the test.
TEST_P(MeshEngineTest, JoinAndLeaveEveryRoleSurviveACrashAtEverySave) {
  struct Case {
    const char* name;
    JoinRequest req;
  } cases[] = {
      {"client", {.Role = "client", .Groups = std::vector<std::string>{"admins"}}},
      {"router", {.Role = "router"}},
      {"exit", {.Role = "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto join = [&](Engine& e, const Context& ctx) { return JoinAs(e, ctx, c.req); };
    auto leave = [&](Engine& e, const Context& ctx) { return e.Leave(ctx, true); };

    // The uninterrupted run gives the account to expect and the number of saves to cut at.
    auto ref = NewAccount();
    // Taken before the join, this is what has to remain after every leave.
    auto foreign = Account(*ref);
    FakeRuntime ref_rt(*ref);
    ClearState();
    // With -1 nothing is cut. The second engine finds the join done and changes nothing, and the
    // count is that of the first.
    int join_saves = RunWithCrash(*ref, ref_rt, -1, join, kOpJoin);
    JoinState joined = Stored();
    ASSERT_EQ(joined.Step, kStepDone) << joined.Error;
    auto after_join = Account(*ref);
    EXPECT_TRUE(ref_rt.Running());
    // No name was requested, so it is made from the node name and the role: "Web 01" as a client
    // gives "web-01-client".
    EXPECT_EQ(joined.PeerName, std::string("web-01-") + c.name);
    int leave_saves = RunWithCrash(*ref, ref_rt, -1, leave, kOpLeave);
    ASSERT_EQ(Stored().Step, kStepDone) << Stored().Error;
    EXPECT_EQ(Account(*ref), foreign) << "a leave leaves the account as it found it";
    EXPECT_FALSE(ref_rt.Running());

    // A cut of 0 loses the save inside Join itself, so no task starts and the request is repeated.
    // A cut at join_saves would lose nothing, so the loop ends before it.
    for (int cut = 0; cut < join_saves; ++cut) {
      SCOPED_TRACE("join cut after save " + std::to_string(cut));
      auto nb = NewAccount();
      FakeRuntime rt(*nb);
      ClearState();
      RunWithCrash(*nb, rt, cut, join, kOpJoin);
      JoinState st = Stored();
      ASSERT_EQ(st.Step, kStepDone) << st.Error;
      EXPECT_FALSE(st.Pending.has_value());
      // Fails both when an object is missing and when a resumed step made a second one.
      EXPECT_EQ(Account(*nb), after_join);
    }
    for (int cut = 0; cut < leave_saves; ++cut) {
      SCOPED_TRACE("leave cut after save " + std::to_string(cut));
      auto nb = NewAccount();
      FakeRuntime rt(*nb);
      ClearState();
      // The join runs uncut, so only the saves of the leave are tested here.
      RunWithCrash(*nb, rt, -1, join, kOpJoin);
      RunWithCrash(*nb, rt, cut, leave, kOpLeave);
      JoinState st = Stored();
      EXPECT_EQ(st.Op, kOpLeave);
      ASSERT_EQ(st.Step, kStepDone) << st.Error;
      EXPECT_TRUE(st.CreatedObjects.empty());
      EXPECT_EQ(Account(*nb), foreign);
      EXPECT_FALSE(rt.Running());
    }
  }
}

// Checks each object a router join makes, then uses the same node for a repeated request and a
// change of role.
TEST_P(MeshEngineTest, RouterObjectsAndSetupKeyAreMadeAsAsked) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  rt.polls = 4;  // the peer shows up only on the fourth listing
  RunWithCrash(
      *nb, rt, -1,
      [](Engine& e, const Context& ctx) {
        return e.Join(ctx, {.Role = "router", .Groups = std::vector<std::string>{"admins"}});
      },
      kOpJoin);
  JoinState st = Stored();
  ASSERT_EQ(st.Step, kStepDone) << st.Error;
  EXPECT_TRUE(rt.last.SetupKey.empty()) << "the agent ends without its setup key";
  EXPECT_EQ(rt.last.Version, "0.82.0");
  EXPECT_EQ(st.AgentVersion, "0.82.0");
  // Looks at the encoded record, the form in which a leaked secret would reach the database.
  EXPECT_EQ(EncodeState(st).find("SETUP-"), std::string::npos) << "the key secret is never stored";
  EXPECT_TRUE(nb->Get("/setup-keys").size() == 1)
      << "the used key is deleted, the foreign one kept";
  auto nets = nb->Get("/networks");
  // The office network is at index 0 and the engine's own at index 1.
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1]["name"], "kd-net-standalone-web-01-a1b2c3");
  EXPECT_EQ(nets[1]["description"], "managed by keldra");
  std::string net = nets[1]["id"];
  auto res = nb->Get("/networks/" + net + "/resources");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["name"], "kd-lan-standalone-web-01-a1b2c3");
  EXPECT_EQ(res[0]["address"], "192.168.10.0/24");
  auto routers = nb->Get("/networks/" + net + "/routers");
  ASSERT_EQ(routers.size(), 1u);
  EXPECT_EQ(routers[0]["peer"], st.PeerID);
  EXPECT_EQ(routers[0]["metric"], 9999);
  EXPECT_EQ(routers[0]["masquerade"], true);
  // The peer got this node's group and the requested one through the setup key.
  auto peers = nb->Get("/peers");
  ASSERT_EQ(peers.size(), 2u);
  // One is the group made for this node, the other the requested "admins".
  EXPECT_EQ(peers[1]["groups"].size(), 2u);
  EXPECT_EQ(peers[1]["groups"][1]["name"], "admins");

  // The same request again starts nothing; another role changes the objects in place.
  Engine e(MakeDeps(*nb, rt, *store_));
  auto ctx = Context::Background();
  // Leaving the groups out still counts as the same request as the one with "admins".
  auto same = e.Join(ctx, {.Role = "router"});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->Step, kStepDone);
  // Takes the role change path, which starts at the agent step because the peer exists already.
  ASSERT_TRUE(e.Join(ctx, {.Role = "exit"}));
  e.Wait();
  st = Stored();
  ASSERT_EQ(st.Step, kStepDone) << st.Error;
  EXPECT_EQ(st.Role, "exit");
  EXPECT_FALSE(st.RoleChange);
  nets = nb->Get("/networks");
  // Still two networks: the exit network has taken the place of the router's and was not added
  // beside it.
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1]["name"], "kd-exit-standalone-web-01-a1b2c3");
  EXPECT_EQ(nb->Get("/networks/" + std::string(nets[1]["id"]) + "/resources")[0]["address"],
            "0.0.0.0/0");
  EXPECT_EQ(rt.last.Role, "exit");
}

TEST_P(MeshEngineTest, ForeignObjectWithOurNameIsRefusedAndLeftAlone) {
  auto nb = NewAccount();
  auto groups = nb->Get("/groups");
  // This is the name the engine builds for its own group from the node key, so its create step
  // meets an object it did not make.
  groups.push_back({{"id", "g-squat"}, {"name", "kd-standalone-web-01-a1b2c3"}});
  nb->Set("/groups", groups);
  auto before = Account(*nb);
  FakeRuntime rt(*nb);
  // The join fails in the first engine and is asked for again in the second, so both attempts must
  // leave the foreign group alone.
  RunWithCrash(
      *nb, rt, -1, [](Engine& e, const Context& ctx) { return e.Join(ctx, {.Role = "client"}); },
      kOpJoin);
  JoinState st = Stored();
  EXPECT_EQ(st.Step, kStepFailed);
  EXPECT_EQ(st.FailedStep, kStepSetupKey);
  EXPECT_NE(st.Error.find("a group named \"kd-standalone-web-01-a1b2c3\" already exists"),
            std::string::npos)
      << st.Error;
  EXPECT_EQ(Account(*nb), before);
  EXPECT_TRUE(st.CreatedObjects.empty());

  // Cleanup has nothing to do; a retry after the administrator removed the group succeeds.
  Engine e(MakeDeps(*nb, rt, *store_));
  auto ctx = Context::Background();
  // The step is failed, but with no object, no agent and no pending entry there is nothing to
  // remove.
  auto clean = e.Cleanup(ctx);
  ASSERT_FALSE(clean);
  EXPECT_TRUE(clean.error().Is(kErrNothingToClean));
  // A failed join can only be retried with the request it was made with; another role is turned
  // away.
  auto other = e.Join(ctx, {.Role = "exit"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kErrJoinPending));
  // The first join did not finish, so there is no membership to leave.
  EXPECT_FALSE(e.Leave(ctx, false).has_value());
  // Replaces the whole list, which removes the group that was in the way.
  nb->Set("/groups", Json::array({{{"id", "g-admins"}, {"name", "admins"}}}));
  // The same request is accepted and goes on at the setup key step, where it failed.
  ASSERT_TRUE(e.Join(ctx, {.Role = "client"}));
  e.Wait();
  EXPECT_EQ(Stored().Step, kStepDone) << Stored().Error;
}

// The faults hit different depths: one leaves no object behind, one may leave a group whose
// creation was not confirmed, and the router case fails when group, peer and agent exist. Its
// error names the resource, as that is the first create under a network.
TEST_P(MeshEngineTest, ManagementFailuresFailTheStepAndCleanupRemovesWhatWasMade) {
  struct Case {
    const char* name;
    std::function<void(FakeNetBird&)> fault;
    const char* failed_step;
    const char* error_part;
  } cases[] = {
      {"5xx on the setup key create",
       [](FakeNetBird& nb) { nb.FailNext("POST", "/setup-keys", 503, 1, "overloaded"); },
       "setup_key", "create setup key: netbird: POST /setup-keys: 503 overloaded"},
      {"create answered after the connection dropped",
       [](FakeNetBird& nb) {
         nb.FailNext("POST", "/groups", 0, 0);
         // The client sees an error although the account may have made the group, so only the
         // pending entry can lead the cleanup to it.
         nb.DropAfterNextWrite(50ms);
       },
       "setup_key", "create group kd-standalone-web-01-a1b2c3"},
      {"token revoked", [](FakeNetBird& nb) { nb.SetUnauthorized(true); }, "setup_key",
       "netbird: authentication failed (401)"},
      {"5xx on the router create",
       [](FakeNetBird& nb) { nb.FailNext("POST", "/networks/", 500, 1, "boom"); }, "router",
       "create resource kd-lan-standalone-web-01-a1b2c3 (192.168.10.0/24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nb = NewAccount();
    auto foreign = Account(*nb);
    FakeRuntime rt(*nb);
    ClearState();
    // Set before the engine starts, so the first matching request meets it.
    c.fault(*nb);
    Engine e(MakeDeps(*nb, rt, *store_));
    auto ctx = Context::Background();
    e.Start(ctx);
    ASSERT_TRUE(e.Join(ctx, {.Role = "router"}));
    e.Wait();
    JoinState st = Stored();
    ASSERT_EQ(st.Step, kStepFailed);
    EXPECT_EQ(st.FailedStep, c.failed_step);
    EXPECT_NE(st.Error.find(c.error_part), std::string::npos) << st.Error;
    // The error text is shown to administrators and must not carry the access token.
    EXPECT_EQ(st.Error.find("nbp_fake_token"), std::string::npos);
    // Cleanup needs a working token; for the other cases this changes nothing.
    nb->SetUnauthorized(false);
    // Every object the account holds now is named by the record (or its pending entry).
    auto clean = e.Cleanup(ctx);
    // Whether there is something to clean depends on how far the join came, so the expected answer
    // follows from the record.
    if (st.CreatedObjects.empty() && !st.Pending && !st.Agent) {
      ASSERT_FALSE(clean);
      EXPECT_TRUE(clean.error().Is(kErrNothingToClean));
    } else {
      ASSERT_TRUE(clean) << clean.error().Message();
      EXPECT_EQ((*clean)->Step, kStepDone) << (*clean)->Error;
    }
    // Holds in both branches: after the cleanup only the foreign objects are left.
    EXPECT_EQ(Account(*nb), foreign);
    EXPECT_FALSE(rt.Running());
  }
}

TEST_P(MeshEngineTest, DeleteAnswering404CountsAsGone) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  RunWithCrash(
      *nb, rt, -1, [](Engine& e, const Context& ctx) { return e.Join(ctx, {.Role = "exit"}); },
      kOpJoin);
  // Set after the join, so only the deletes of the leave get a 404. An object that is already gone
  // has to leave the record too, or the leave could not finish.
  nb->SetDeleteNotFound(true);
  RunWithCrash(
      *nb, rt, -1, [](Engine& e, const Context& ctx) { return e.Leave(ctx, false); }, kOpLeave);
  JoinState st = Stored();
  EXPECT_EQ(st.Step, kStepDone) << st.Error;
  EXPECT_TRUE(st.CreatedObjects.empty());
}

TEST_P(MeshEngineTest, BusyLeaveWithoutJoinUnsupportedAndPeerTimeout) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  // Far more listings than fit into the 100 ms wait below.
  rt.polls = 1 << 20;  // the agent never registers
  rt.complaint = "management: connection refused";
  rt.unsupported = "exit";
  Deps deps = MakeDeps(*nb, rt, *store_);
  deps.PeerWait = 100ms;
  Engine e(std::move(deps));
  auto ctx = Context::Background();

  // No record exists yet, so there is nothing to leave.
  auto left = e.Leave(ctx, false);
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(kErrNotManaged));
  // Turned down by the validation, before the runtime is asked about the role.
  auto bad = e.Join(ctx, {.Role = "gateway"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalid(bad.error()));
  auto unsupported = e.Join(ctx, {.Role = "exit"});
  ASSERT_FALSE(unsupported);
  // The runtime's own reason is passed on behind a fixed prefix.
  EXPECT_EQ(unsupported.error().Message(), "unsupported: no tun device");

  // Slows the peer listing, so the join is still running when the second request arrives.
  nb->SetHang("/peers", 30ms);
  // 300 letters, a space and a letter outside ASCII: the name is cut to 63 characters, the longest
  // label DNS allows.
  ASSERT_TRUE(e.Join(ctx, {.Role = "client", .PeerName = std::string(300, 'x') + " ü"}));
  auto busy = e.Join(ctx, {.Role = "client"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrBusy));
  e.Wait();
  JoinState st = Stored();
  EXPECT_EQ(st.PeerName, std::string(63, 'x'));
  ASSERT_EQ(st.Step, kStepFailed);
  // The wait for the peer is what failed, but taking the key back moves the retry to the step
  // before it.
  EXPECT_EQ(st.FailedStep, kStepAgent) << "a new attempt hands the agent its key again";
  // The 100 ms of PeerWait appear as 0.1s, followed by what the agent itself complains about.
  EXPECT_NE(st.Error.find("within 0.1s — the agent reports: management: connection refused"),
            std::string::npos)
      << st.Error;
  EXPECT_TRUE(st.Managed());
}

// The setup key is a secret that joins any machine to the account: it leaves the agent's
// provisioning as soon as the join ends, also when it fails, and a new attempt still joins.
TEST_P(MeshEngineTest, AFailedJoinTakesTheSetupKeyBackAtOnce) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  rt.polls = 1 << 20;  // the agent never registers
  Deps deps = MakeDeps(*nb, rt, *store_);
  deps.PeerWait = 100ms;
  Engine e(std::move(deps));
  auto ctx = Context::Background();
  ASSERT_TRUE(e.Join(ctx, {.Role = "client"}));
  e.Wait();
  JoinState st = Stored();
  ASSERT_EQ(st.Step, kStepFailed);
  // The start that takes the key back succeeds in the fake, so it is the last one recorded.
  EXPECT_TRUE(rt.last.SetupKey.empty()) << "the failed join left its key with the agent";
  // The agent was put back, not removed, so the record still has it for a retry or a cleanup.
  EXPECT_TRUE(st.Agent);

  rt.polls = 1;
  // The same engine still holds the secret in memory and resumes at the agent step, which hands
  // the key over again.
  ASSERT_TRUE(e.Join(ctx, {.Role = "client"}));
  e.Wait();
  st = Stored();
  ASSERT_EQ(st.Step, kStepDone) << st.Error;
  EXPECT_FALSE(st.PeerID.empty());
  EXPECT_TRUE(rt.last.SetupKey.empty());
}

TEST_P(MeshEngineTest, StopDuringThePeerWaitResumesTheWaitAtTheNextStart) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  rt.polls = 1 << 20;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Engine first(MakeDeps(*nb, rt, *store_));
    // Gives the engine a context that can be cancelled; without it the cancel below would not
    // reach the task.
    first.Start(ctx);
    ASSERT_TRUE(first.Join(ctx, {.Role = "client"}));
    while (Stored().Step != kStepPeer) std::this_thread::sleep_for(5ms);
    // The task ends without saving a failure, so the record stays at the peer step.
    cancel();
    first.Wait();
  }
  JoinState st = Stored();
  EXPECT_EQ(st.Step, kStepPeer) << "a stop is not a failure";
  EXPECT_TRUE(st.KnownTaken);
  // The agent registers now; the next process lost the key's secret but sees it used.
  rt.polls = 1;
  // Index 1 is the key of this join, after the foreign one. The registration happens between the
  // two engines, as with an agent that outlives the server.
  nb->RegisterPeerAfterPolls(nb->Get("/setup-keys")[1]["key"], st.PeerName, 1);
  Engine next(MakeDeps(*nb, rt, *store_));
  next.Start(Context::Background());
  next.Wait();
  st = Stored();
  ASSERT_EQ(st.Step, kStepDone) << st.Error;
  EXPECT_FALSE(st.PeerID.empty());
  // The key of the join is gone although its secret was lost; the foreign one is left.
  EXPECT_EQ(nb->Get("/setup-keys").size(), 1u);
}

TEST_P(MeshEngineTest, ConnectorTroubles) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  RunWithCrash(
      *nb, rt, -1, [](Engine& e, const Context& ctx) { return e.Join(ctx, {.Role = "client"}); },
      kOpJoin);
  auto ctx = Context::Background();

  // An account that cannot be read fails a run after six tries.
  Deps flaky = MakeDeps(*nb, rt, *store_);
  // Shared, because the std::function is moved into the engine and the test still needs the count
  // afterwards.
  auto calls = std::make_shared<std::atomic<int>>(0);
  flaky.Account = [calls](const Context&) -> Result<mesh::Account> {
    calls->fetch_add(1);
    return Fail(Error("connectors: database is locked"));
  };

  {
    Engine e(std::move(flaky));
    // Accepted although the account cannot be read: Leave itself only looks at the record, and the
    // failure comes in the background task.
    ASSERT_TRUE(e.Leave(ctx, false));
    e.Wait();
  }
  JoinState st = Stored();
  ASSERT_EQ(st.Step, kStepFailed);
  EXPECT_EQ(st.Error, "read the NetBird connector: connectors: database is locked");
  // With the 5 ms poll interval the five waits are 5, 10, 20, 40 and 80 ms, 155 ms in all.
  EXPECT_EQ(calls->load(), 6);

  // With the connector removed, a leave still removes the agent and says what stayed behind.
  Deps gone = MakeDeps(*nb, rt, *store_);
  gone.Account = [](const Context&) -> Result<mesh::Account> { return Fail(kErrNotConfigured); };
  {
    Engine e(std::move(gone));
    // Retries the leave that just failed. It stopped before the agent step, so Run skips ahead to
    // that step and notes the objects left behind.
    ASSERT_TRUE(e.Leave(ctx, false));
    e.Wait();
  }
  st = Stored();
  EXPECT_EQ(st.Step, kStepDone);
  EXPECT_EQ(
      st.Error,
      "the NetBird connector is gone: the objects listed in created were left in the account");
  // They stay on record, so an administrator can still see what to remove by hand.
  EXPECT_FALSE(st.CreatedObjects.empty());
  EXPECT_FALSE(rt.Running());
}

TEST_P(MeshEngineTest, AgentUpdateMovesTheAgentAndPutsItBackWhenTheMoveFails) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  auto ctx = Context::Background();
  {
    Engine e(MakeDeps(*nb, rt, *store_));
    // There is no record, so the request is refused before its version matters.
    auto refused = e.UpdateAgent(ctx, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrNotManaged)) << "nothing joined yet";
  }
  RunWithCrash(
      *nb, rt, -1, [](Engine& e, const Context& c) { return e.Join(c, {.Role = "client"}); },
      kOpJoin);
  ASSERT_EQ(Stored().Step, kStepDone);
  Engine e(MakeDeps(*nb, rt, *store_));
  e.Start(ctx);

  auto invalid = e.UpdateAgent(ctx, " 1.2 ");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(IsInvalid(invalid.error()));
  // The message shows the version without the surrounding blanks.
  EXPECT_EQ(invalid.error().Message(), "invalid agent version \"1.2\" (want x.y.z)");

  auto u = e.UpdateAgent(ctx, "v0.83.1");
  ASSERT_TRUE(u) << u.error().Message();
  // The leading "v" is removed before the version is recorded.
  EXPECT_EQ(u->Version, "0.83.1");
  EXPECT_EQ(u->From, "0.82.0");
  // The returned copy shows the state at the launch and does not change as the task goes on.
  EXPECT_EQ(u->Step, kUpdateRunning);
  EXPECT_FALSE(u->FinishedAt.has_value());
  e.Wait();
  JoinState st = Stored();
  ASSERT_TRUE(st.Update);
  EXPECT_EQ(st.Update->Step, kUpdateDone);
  EXPECT_TRUE(st.Update->FinishedAt.has_value());
  EXPECT_EQ(st.AgentVersion, "0.83.1");
  EXPECT_TRUE(rt.last.SetupKey.empty());
  EXPECT_EQ(st.Op, kOpJoin) << "an update leaves the membership alone";
  EXPECT_EQ(st.Step, kStepDone);

  // The cases build on each other: each starts from the version the one before left. 0.83.1 runs
  // after the update above, stays through the three failures, and the last case moves to the
  // account's 0.82.0.
  struct Case {
    const char* name;
    std::string version;
    std::set<std::string> failing;
    std::string want_error;
    std::string running_after;
  } cases[] = {
      {"an image that cannot be pulled is rolled back",
       "0.90.0",
       {"0.90.0"},
       "image netbirdio/netbird:0.90.0 could not be pulled (no such tag in the registry); kept "
       "0.83.1",
       "0.83.1"},
      {"the version that runs is not rolled back to itself",
       "0.83.1",
       {"0.83.1"},
       "image netbirdio/netbird:0.83.1 could not be pulled (no such tag in the registry)",
       ""},
      {"a rollback that fails too is told",
       "0.91.0",
       {"0.91.0", "0.83.1"},
       "image netbirdio/netbird:0.91.0 could not be pulled (no such tag in the registry); putting "
       "the agent back on 0.83.1 failed: Error response from daemon: manifest unknown",
       ""},
      {"an empty request moves to the account's target", "", {}, "", "0.82.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the set, so refusals from the previous case do not carry over.
    rt.fail_versions = c.failing;
    ASSERT_TRUE(e.UpdateAgent(ctx, c.version));
    e.Wait();
    st = Stored();
    EXPECT_EQ(st.Update->Error, c.want_error);
    EXPECT_EQ(st.Update->Step, c.want_error.empty() ? kUpdateDone : kUpdateFailed);
    // An empty value means the case makes no statement about the version.
    if (!c.running_after.empty()) {
      EXPECT_EQ(rt.Agents(ctx).front().Version, c.running_after);
      EXPECT_EQ(st.AgentVersion, c.running_after);
    }
  }
  rt.fail_versions.clear();

  // An agent that reports a version nobody can read: the version it was last started with
  // counts as the one to return to.
  rt.reported = "0.82.0-dirty";
  rt.fail_versions = {"0.92.0"};
  ASSERT_TRUE(e.UpdateAgent(ctx, "0.92.0"));
  e.Wait();
  st = Stored();
  // "0.82.0-dirty" is not usable, so the version recorded by the last successful case is taken.
  EXPECT_EQ(st.Update->From, "0.82.0");
  EXPECT_TRUE(st.Update->Error.ends_with("; kept 0.82.0")) << st.Update->Error;
  rt.reported.clear();
  rt.fail_versions.clear();

  // While a join or an update runs, every other operation is busy.
  rt.hold = true;
  // The start spins while hold is set, which keeps the task running for the checks below.
  ASSERT_TRUE(e.UpdateAgent(ctx, "0.84.0"));
  // Already in the database, because the record is saved before the update does its work.
  EXPECT_EQ(Stored().Update->Step, kUpdateRunning);
  EXPECT_TRUE(e.UpdateAgent(ctx, "0.84.0").error().Is(kErrBusy));
  EXPECT_TRUE(e.Leave(ctx, false).error().Is(kErrBusy));
  EXPECT_TRUE(e.Join(ctx, {.Role = "exit"}).error().Is(kErrBusy));
  // Has to come before Wait, which would otherwise block on the held start for good.
  rt.hold = false;
  e.Wait();
  EXPECT_EQ(Stored().Update->Step, kUpdateDone);
}

TEST_P(MeshEngineTest, AnUpdateCutShortByARestartIsSettledAtTheNextStart) {
  auto nb = NewAccount();
  FakeRuntime rt(*nb);
  auto ctx = Context::Background();
  RunWithCrash(
      *nb, rt, -1, [](Engine& e, const Context& c) { return e.Join(c, {.Role = "client"}); },
      kOpJoin);
  // Writes what a process killed during an update leaves behind: a finished membership with an
  // update still marked as running.
  auto interrupted = [&](std::string version, std::string from) {
    JoinState st = Stored();
    st.Update = AgentUpdate{.Version = std::move(version),
                            .From = std::move(from),
                            .Step = std::string(kUpdateRunning),
                            .StartedAt = std::chrono::system_clock::now()};
    ASSERT_TRUE(store_->Save(ctx, st));
  };

  // The new version took effect before the stop.
  ASSERT_TRUE(rt.Start(ctx, {.Version = "0.83.1", .Hostname = "web-01-client"}));
  interrupted("0.83.1", "0.82.0");
  {
    Engine e(MakeDeps(*nb, rt, *store_));
    // Takes the branch of Start that settles an update, not the one that resumes a join or leave.
    e.Start(ctx);
    e.Wait();
  }
  JoinState st = Stored();
  EXPECT_EQ(st.Update->Step, kUpdateDone);
  EXPECT_EQ(st.Update->Error, "");
  // The record catches up with the version that was found running.
  EXPECT_EQ(st.AgentVersion, "0.83.1");

  // The old version still runs: the agent is started on it again.
  interrupted("0.90.0", "0.83.1");
  // Taken before the restart, so the exact number of starts can be checked.
  int starts = rt.starts;
  {
    Engine e(MakeDeps(*nb, rt, *store_));
    e.Start(ctx);
    e.Wait();
  }
  st = Stored();
  EXPECT_EQ(st.Update->Step, kUpdateFailed);
  EXPECT_EQ(st.Update->Error,
            "interrupted by a restart of keldra; the agent was put back on 0.83.1 — start the "
            "update again");
  // Exactly one start, on the old version; the interrupted move to 0.90.0 is not tried again.
  EXPECT_EQ(rt.starts, starts + 1);
  EXPECT_EQ(rt.last.Version, "0.83.1");

  // Nothing runs, nothing was recorded and the connector is gone: nothing can be started.
  ASSERT_TRUE(rt.Stop(ctx, false));
  st = Stored();
  // Removes the recorded version and address, the values a start could otherwise fall back on.
  st.AgentVersion.clear();
  st.ManagementURL.clear();
  ASSERT_TRUE(store_->Save(ctx, st));
  // Loads and saves the record again, so the cleared fields stay cleared. The empty previous
  // version leaves nothing to return to.
  interrupted("0.90.0", "");
  starts = rt.starts;
  Deps gone = MakeDeps(*nb, rt, *store_);
  gone.Account = [](const Context&) -> Result<mesh::Account> { return Fail(kErrNotConfigured); };
  {
    Engine e(std::move(gone));
    e.Start(ctx);
    e.Wait();
  }
  st = Stored();
  EXPECT_EQ(st.Update->Step, kUpdateFailed);
  EXPECT_EQ(st.Update->Error,
            "interrupted by a restart of keldra; no NetBird connector is configured any more, so "
            "the agent could not be put back on its previous version");
  // With neither a version nor an address known, no start is even attempted.
  EXPECT_EQ(rt.starts, starts);
}

KELDRA_DB_TEST_SUITE(MeshEngineTest);

}  // namespace
}  // namespace keldra::netbird::mesh
