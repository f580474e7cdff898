/*
 * Drives the mesh endpoints through a real Engine, Store and test database, with a fake NetBird
 * account and a planted controller as the outside world. Call invokes a handler directly and
 * returns its status and JSON. The engine carries on with a join or leave after the handler has
 * answered, so the tests use WaitSettled before they look at the outcome. Agents appear in the
 * node view only after Feed has copied the controller's snapshot into the agent store. The
 * controller's two switches, hold and present, produce the failure cases.
 */
#include "netbird/mesh/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "deploy/state/files.h"
#include "deploy/state/requests.h"
#include "lib/db/schema.h"
#include "netbird/mesh/runtime.h"
#include "netbird/monitor/agent_feed.h"
#include "testing/db_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_netbird.h"
#include "testing/http_request.h"
#include "testing/temp_dir.h"

namespace keldra::netbird::mesh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using keldra::testing::Eventually;
using keldra::testing::FakeNetBird;

// No test here waits out an attempt: its budget only has to hold on a loaded machine.
constexpr ClientOptions kQuickClient{.timeout = 30s, .backoff = 20ms};

// The deployment controller as this server sees it through its files: it applies each NetBird
// wish by "running" the agent, which registers with its setup key in the fake account and then
// reports itself connected in the agents snapshot.
class PlantedController {
 public:
  PlantedController(const std::string& dir, FakeNetBird& nb) : dir_(dir), nb_(nb) {}

  // Files the wish with the real reconcile function and then plays the controller's part. The
  // reconcile result is returned on each path, so the engine gets the generation it has to wait
  // for.
  Result<deploy::NetBirdRequest> Apply(const std::string& d, const std::string& type,
                                       const std::string& dsn, const deploy::NetBirdProvision& p) {
    auto r = deploy::ReconcileNetBirdDesiredState(d, type, dsn, p);
    if (!r) return r;
    // The engine may call in from its own thread, so the simulated steps run one call at a time.
    std::lock_guard lock(mu_);
    // With no controller the wish stays filed, but nobody acts on it and no status file remains.
    if (!present) {
      (void)std::remove((dir_ + "/" + deploy::kControllerStatusFile).c_str());
      return r;
    }
    // The same host is wished for more than once, for example when its key is cleared or its image
    // changes. Only the first wish with a key may create a peer.
    if (p.enabled && !p.setup_key.empty() && !nb_.Registered(p.hostname)) {
      nb_.RegisterPeerAfterPolls(p.setup_key, p.hostname, 1);
    }
    std::vector<deploy::NetBirdAgentRaw> agents;
    // A disabled wish leaves the list empty, so the snapshot written below shows the agent as
    // gone.
    if (p.enabled) {
      // The version is whatever follows the colon in the image: "netbirdio/netbird:0.82.0" reports
      // 0.82.0, so an update shows up as soon as the image changes.
      agents.push_back(
          {.container = "keldra-netbird-1",
           .id = "0123456789ab",
           .image = p.image,
           .managed = true,
           .status = {{"daemonVersion", p.image.substr(p.image.find(':') + 1)},
                      {"netbirdIp", "100.64.0.9/16"},
                      {"fqdn", p.hostname + ".netbird.cloud"},
                      {"management", {{"url", p.management_url}, {"connected", true}}}}});
    }
    (void)deploy::WriteNetBirdAgents(d, std::chrono::system_clock::now(), agents);
    // The status must carry the generation just filed for the wish to count as applied. Under hold
    // the agent is still in the snapshot, but the wish never gets that confirmation.
    if (!hold) {
      deploy::ServiceStatus unit{.phase = "applied", .applied_generation = r->generation};
      (void)deploy::WriteControllerStatus(d, r->generation, "applied", "", "", "",
                                          {{"netbird", unit}}, 0);
    }
    return r;
  }

  // Generation 0 with no units describes a controller that is running but has applied nothing yet.
  void Idle() { (void)deploy::WriteControllerStatus(dir_, 0, "idle", "", "", "", {}, 0); }

  std::atomic<bool> hold = false;  // files the wish but never reports it applied
  // When false, Apply behaves as on a machine without a controller.
  bool present = true;

 private:
  std::string dir_;
  FakeNetBird& nb_;
  std::mutex mu_;
};

// Each test gets its own data directory, account, controller and engine, wired together as the
// endpoints need them.
class MeshServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so it has to be checked here. The
    // engine then stays null, which TearDown allows for.
    if (IsSkipped()) return;
    for (const auto& t : {MeshStateTable(), AgentsTable(), PeerHomesTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    nb_ = std::make_unique<FakeNetBird>();
    // The join request names the group "admins", so the account must already know it.
    nb_->Set("/groups", Json::array({{{"id", "g-admins"}, {"name", "admins"}}}));
    controller_ = std::make_unique<PlantedController>(data_.Path(), *nb_);
    // The status file has to exist before the first join, or the runtime reports that there is no
    // controller.
    controller_->Idle();
    // An empty file below HostRoot plays the tun device, so the outcome does not depend on the
    // machine running the tests.
    data_.WriteFile("host/dev/net/tun", "");
    rt_.DataDir = data_.Path();
    rt_.HostRoot = data_.Join("host");
    // Long enough for a loaded machine, while the 5 ms poll keeps the usual run short. The hold
    // case lowers it to see the timeout.
    rt_.ApplyTimeout = 30s;
    rt_.PollEvery = 5ms;
    // Sends the runtime's wishes to the planted controller.
    rt_.Request = [this](const std::string& d, const std::string& type, const std::string& dsn,
                         const deploy::NetBirdProvision& p) {
      return controller_->Apply(d, type, dsn, p);
    };
    store_ = std::make_unique<Store>(&Db());
    agents_ = std::make_unique<AgentStore>(&Db());
    std::string url = nb_->URL();
    // The tests derive their expected values from these: node name "Web 01" gives peer
    // "web-01-client", the node key gives group "kd-standalone-web-01-a1b2c3", and the account
    // version 0.82.0 ends up as the agent's image tag.
    engine_ = std::make_unique<Engine>(
        Deps{.Logger = std::nullopt,
             .Store = store_.get(),
             .Runtime = &rt_,
             .Account = [url](const Context&) -> Result<mesh::Account> {
               return mesh::Account{ClientAPI(Client::New(url, "nbp_fake_token", kQuickClient)),
                                    url, "0.82.0"};
             },
             .NodeName = [](const Context&) { return std::string("Web 01"); },
             .NodeKey = [](const Context&) { return std::string("standalone-web-01-a1b2c3"); },
             .PrimaryIPv4 = [](const Context&) { return std::string("192.168.10.23"); },
             .PeerWait = 30s,
             .PollEvery = 5ms});
    engine_->Start(Context::Background());
    // View is left out, so peer stays null, roles stays empty, and the update target comes from
    // the engine.
    service_ = std::make_unique<Service>(ServiceDeps{
        .Engine = engine_.get(), .Runtime = &rt_, .Agents = agents_.get(), .LocalHostID = 1});
    handler_ = std::make_unique<Handler>(*service_);
  }

  void TearDown() override {
    // Background work still uses the database and the fakes, so it must end before the base class
    // tears them down.
    if (engine_) engine_->Wait();
    DatabaseTest::TearDown();
  }

  struct Answer {
    int status;
    Json body;
  };

  // The handler is chosen by pointer, not by routing; the target only supplies the query. Without
  // a body no Content-Length is set, while an empty one sends "0", and HasBody treats both as no
  // body.
  Answer Call(void (Handler::*h)(http::Request&, http::Response&), std::string method,
              std::string target, std::optional<std::string> body = std::nullopt) {
    http::Request req = keldra::testing::RouterRequest(std::move(method), target);
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Length", std::to_string(body->size()));
    }
    http::Response resp;
    ((*handler_).*h)(req, resp);
    return {resp.status, Json::parse(resp.body, nullptr, false)};
  }

  // What the agent feed does every cycle: this machine's agents into the report store.
  void Feed() {
    AgentReport report{.At = std::chrono::system_clock::now(),
                       .Agents = rt_.Agents(Context::Background())};
    // Host 1 is the LocalHostID given to the service, so the report lands where the local node
    // view looks.
    ASSERT_TRUE(agents_->Put(Context::Background(), 1, report));
  }

  // Polls until the stored step is no longer running, then waits for the engine to finish and
  // loads again, so that the caller sees the last write. A stored state must exist, because the
  // result is dereferenced unchecked.
  JoinState WaitSettled() {
    EXPECT_TRUE(Eventually([&] {
      auto st = store_->Load(Context::Background());
      return st && *st && !(**st).Running();
    }));
    engine_->Wait();
    return **store_->Load(Context::Background());
  }

  // Members are destroyed in reverse order: the handler and service go before the engine, and the
  // engine before the stores, runtime, controller and directory it points to.
  keldra::testing::TempDir data_;
  std::unique_ptr<FakeNetBird> nb_;
  std::unique_ptr<PlantedController> controller_;
  DockerRuntime rt_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AgentStore> agents_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Handler> handler_;
};

TEST_P(MeshServiceTest, AClientJoinRunsToConnectedThroughTheEndpoints) {
  // The spaces and the capital in the role are deliberate: the request must be normalized before
  // it is compared and used in the peer name.
  auto joined = Call(&Handler::HandleJoin, "POST", "/api/v1/netbird/node/join",
                     R"({"role":" Client ","groups":["admins"]})");
  ASSERT_EQ(joined.status, 202) << joined.body.dump();
  EXPECT_EQ(joined.body["op"], "join");
  // The answer comes back at the first step, while the rest of the join still runs.
  EXPECT_EQ(joined.body["step"], "setup_key");
  EXPECT_EQ(joined.body["peer_name"], "web-01-client");
  // JoinState::Public clears the known peers, and the answer must not carry them.
  EXPECT_FALSE(joined.body.contains("known_peers"));

  JoinState st = WaitSettled();
  ASSERT_EQ(st.Step, kStepDone) << st.Error;
  // The desired state holds no setup key once the agent has its identity.
  auto desired = deploy::ReadDesiredState(data_.Path());
  ASSERT_TRUE(desired && *desired && (*desired)->netbird);
  EXPECT_EQ((*desired)->netbird->setup_key, "");
  EXPECT_EQ((*desired)->netbird->image, "netbirdio/netbird:0.82.0");

  // The node view reads reports from the agent store, so without this the agent's version and
  // status would be null.
  Feed();
  auto node = Call(&Handler::HandleNode, "GET", "/api/v1/netbird/node");
  ASSERT_EQ(node.status, 200) << node.body.dump();
  EXPECT_TRUE(node.body["local"]);
  EXPECT_TRUE(node.body["managed"]);
  EXPECT_EQ(node.body["join"]["step"], "done");
  EXPECT_EQ(node.body["names"]["group"], "kd-standalone-web-01-a1b2c3");
  EXPECT_EQ(node.body["agent"]["runtime"], "docker");
  EXPECT_TRUE(node.body["agent"]["supported"]);
  EXPECT_EQ(node.body["agent"]["version"], "0.82.0");
  EXPECT_TRUE(node.body["agent"]["status"]["management"]["connected"]);
  EXPECT_EQ(node.body["roles"], Json::array());
  EXPECT_EQ(Call(&Handler::HandleJoinState, "GET", "/api/v1/netbird/node/join").body["peer_id"],
            st.PeerID);

  // A second join with the same request changes nothing; an update answers at once.
  auto again =
      Call(&Handler::HandleJoin, "POST", "/api/v1/netbird/node/join", R"({"role":"client"})");
  // HandleJoin answers each success with 202, so it is the unchanged step that shows no new run
  // has begun.
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body["step"], "done");
  auto update = Call(&Handler::HandleUpdate, "POST", "/api/v1/netbird/node/agent/update",
                     R"({"version":"v0.83.0"})");
  ASSERT_EQ(update.status, 202) << update.body.dump();
  // The leading "v" is dropped before the version is stored.
  EXPECT_EQ(update.body["agent"]["update"]["version"], "0.83.0");
  // WaitSettled would not help here: the join's step is already done while the update is still
  // running.
  engine_->Wait();
  EXPECT_EQ(store_->Load(Context::Background()).value()->Update->Step, kUpdateDone);

  // Without a body drop_identity keeps its default, false.
  auto left = Call(&Handler::HandleLeave, "POST", "/api/v1/netbird/node/leave");
  ASSERT_EQ(left.status, 202) << left.body.dump();
  st = WaitSettled();
  EXPECT_EQ(st.Op, kOpLeave);
  EXPECT_EQ(st.Step, kStepDone) << st.Error;
  EXPECT_FALSE(st.DropIdentity) << "an empty leave keeps the identity";
  EXPECT_FALSE((*deploy::ReadDesiredState(data_.Path()))->netbird->enabled);
}

TEST_P(MeshServiceTest, RefusalsAnswerWithTheirCodes) {
  // The rows share one node that has never joined. Each is refused before any state is stored, so
  // leave, cleanup and update still find nothing to work on.
  struct Case {
    const char* name;
    void (Handler::*handler)(http::Request&, http::Response&);
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string error;
    std::string message;  // empty: not checked
  } cases[] = {
      {"host id not a number", &Handler::HandleNode, "/api/v1/netbird/node?host_id=abc",
       std::nullopt, 400, "invalid_request", "invalid host_id"},
      {"negative host id", &Handler::HandleNode, "/api/v1/netbird/node?host_id=-1", std::nullopt,
       400, "invalid_request", "invalid host_id"},
      {"join without a body", &Handler::HandleJoin, "/api/v1/netbird/node/join", std::nullopt, 400,
       "invalid_request", ""},
      {"resources of the wrong type", &Handler::HandleJoin, "/api/v1/netbird/node/join",
       R"({"role":"router","resources":5})", 400, "invalid_request",
       std::string(kResourcesMessage)},
      {"unknown role", &Handler::HandleJoin, "/api/v1/netbird/node/join", R"({"role":"gateway"})",
       400, "invalid_request", "role must be client, router or exit"},
      {"client with resources", &Handler::HandleJoin, "/api/v1/netbird/node/join",
       R"({"role":"client","resources":"this-lan"})", 400, "invalid_request",
       "network_id / resources only apply to the router role"},
      {"leave with nothing joined", &Handler::HandleLeave, "/api/v1/netbird/node/leave",
       std::nullopt, 409, "not_managed", "this node does not run a keldra managed NetBird agent"},
      {"cleanup with nothing failed", &Handler::HandleCleanup, "/api/v1/netbird/node/cleanup",
       std::nullopt, 409, "nothing_to_clean", "nothing to clean up"},
      {"update with nothing joined", &Handler::HandleUpdate, "/api/v1/netbird/node/agent/update",
       std::nullopt, 409, "not_managed", ""},
      {"update to a malformed version", &Handler::HandleUpdate, "/api/v1/netbird/node/agent/update",
       R"({"version":"1.2"})", 400, "invalid_request",
       "invalid agent version \"1.2\" (want x.y.z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The method is only for form, as the handlers do not read it.
    auto a = Call(c.handler, c.body ? "POST" : "GET", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body["error"], c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message);
    }
  }

  // Another machine's view: nothing reported, nothing to join there.
  auto other = Call(&Handler::HandleNode, "GET", "/api/v1/netbird/node?host_id=7");
  ASSERT_EQ(other.status, 200);
  EXPECT_FALSE(other.body["local"]);
  EXPECT_FALSE(other.body["managed"]);
  EXPECT_EQ(other.body["agents"], Json::array());
  EXPECT_TRUE(other.body["agent"]["runtime"].is_null());
  EXPECT_FALSE(other.body["agent"]["supported"]);
  EXPECT_EQ(other.body["agent"]["reason"], "joining the mesh is done on that node itself");
  EXPECT_TRUE(other.body["join"].is_null());
  EXPECT_TRUE(other.body["names"].is_null());
  // A missing, an empty and a zero id all become 0, and 1 is LocalHostID, so each must give the
  // local view.
  for (const char* q : {"", "?host_id=", "?host_id=0", "?host_id=1"}) {
    EXPECT_TRUE(
        Call(&Handler::HandleNode, "GET", std::string("/api/v1/netbird/node") + q).body["local"]);
  }

  // Without a controller beside it, this node cannot run the agent: the runtime says why.
  controller_->present = false;
  // Apply removes the file only when a wish arrives, so it has to go before the join asks whether
  // the runtime is supported.
  std::remove(data_.Join(deploy::kControllerStatusFile).c_str());
  auto unsupported =
      Call(&Handler::HandleJoin, "POST", "/api/v1/netbird/node/join", R"({"role":"client"})");
  EXPECT_EQ(unsupported.status, 409);
  EXPECT_EQ(unsupported.body["error"], "unsupported");
  EXPECT_TRUE(unsupported.body["reason"].get<std::string>().starts_with("no keldra controller"));
  // Both fields carry the text after the "unsupported: " prefix has been cut.
  EXPECT_EQ(unsupported.body["message"], unsupported.body["reason"]);

  // A join whose agent the controller never applies holds the engine: everything else is busy.
  controller_->present = true;
  controller_->Idle();
  controller_->hold = true;
  // Set before the join starts, this makes the held wish time out soon, and it is the 0.2s in the
  // error expected below.
  rt_.ApplyTimeout = 200ms;
  ASSERT_EQ(Call(&Handler::HandleJoin, "POST", "/api/v1/netbird/node/join", R"({"role":"client"})")
                .status,
            202);
  // Sent while the first join still waits for the controller. Once that join has failed, the same
  // request gets "join_pending" instead.
  EXPECT_EQ(Call(&Handler::HandleJoin, "POST", "/api/v1/netbird/node/join", R"({"role":"exit"})")
                .body["error"],
            "busy");
  // The join ends as failed at the agent step, after its key and group were already created in the
  // account. That is what cleanup has to undo.
  JoinState st = WaitSettled();
  EXPECT_EQ(st.Step, kStepFailed);
  EXPECT_EQ(st.FailedStep, kStepAgent);
  EXPECT_EQ(st.Error, "start the agent: the controller did not apply the agent within 0.2s");
  // The join has ended: its setup key is no longer in the desired state.
  auto desired = deploy::ReadDesiredState(data_.Path());
  ASSERT_TRUE(desired && *desired && (*desired)->netbird);
  EXPECT_EQ((*desired)->netbird->setup_key, "") << "the failed join left its key on disk";
  auto pending =
      Call(&Handler::HandleJoin, "POST", "/api/v1/netbird/node/join", R"({"role":"exit"})");
  EXPECT_EQ(pending.status, 409);
  EXPECT_EQ(pending.body["error"], "join_pending");
  // The failed join is cleaned up: its key and group leave the account, the agent is removed.
  controller_->hold = false;
  auto cleaned = Call(&Handler::HandleCleanup, "POST", "/api/v1/netbird/node/cleanup", "");
  ASSERT_EQ(cleaned.status, 200) << cleaned.body.dump();
  // Cleanup has finished when it answers, so no waiting is needed here.
  EXPECT_EQ(cleaned.body["step"], "done");
  EXPECT_EQ(nb_->Get("/setup-keys"), Json::array());
}

// Tests written with TEST_P run only once their suite is instantiated with parameters.
KELDRA_DB_TEST_SUITE(MeshServiceTest);

}  // namespace
}  // namespace keldra::netbird::mesh
