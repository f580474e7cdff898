/*
 * Sets up a node whose tables live in a real database and whose engine calls a fake management
 * server. A test stores routes with Add, runs Pass, then reads the recorded outcome with State and
 * the server's side with Services and Writes. The engine reaches the snapshot, cipher and cluster
 * id through callbacks into the Node, so a changed snapshot is seen at the next callback. Restart
 * replaces the engine alone.
 */
#pragma once

#include <gtest/gtest.h>

#include "connectors/registry/cipher.h"
#include "connectors/registry/repository.h"
#include "gateway/model/repository.h"
#include "lib/crypto/base64.h"
#include "netbird/publish/engine.h"
#include "netbird/publish/route_store.h"
#include "testing/db_fixture.h"
#include "testing/fake_netbird.h"

// The publishing tests' world: a node's route and connector tables over a real database, and the
// stateful fake NetBird management that holds the account.
namespace keldra::netbird::publish {

using namespace std::chrono_literals;
using nlohmann::json;

// One cluster's node: its own route table and connector row, publishing into an account that the
// fake management holds (and that other clusters may share).
struct Node {
  // Members are initialised in the order they are declared, not as listed here, so routes must
  // stay declared before store, which dereferences it. The null replicator makes the store write
  // straight to the repository.
  Node(db::Database& db, keldra::testing::FakeNetBird& fake, std::string cluster,
       std::string fingerprint = "netbird/fake")
      : routes(gateway::NewRepository(db)),
        connectors(connectors::registry::NewRepository(db)),
        store(NewRouteStore(*routes, nullptr)),
        cluster_id(std::move(cluster)) {
    // The token is encrypted with the node's own cipher, which the engine's Decrypt callback uses
    // too.
    connectors::registry::Connector c{.Type = "netbird",
                                      .Endpoint = fake.URL() + "/",
                                      .SecretEnc = *cipher.Encrypt("nbp_fake_token"),
                                      .Fingerprint = fingerprint,
                                      .Enabled = true};
    EXPECT_TRUE(connectors->Upsert(Context::Background(), c));
    Restart();
  }
  // A process that starts over: nothing but the tables survives.
  void Restart() {
    // The callbacks capture this, so a Node must stay at one address for as long as its engine
    // lives.
    engine = std::make_unique<Engine>(
        Deps{.Logger = log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false}),
             .Routes = store.get(),
             .Connectors = connectors.get(),
             .Decrypt = [this](std::string_view s) { return cipher.Decrypt(s); },
             .Snapshots = [this](const Context&, std::string_view) -> Result<StoredSnapshot> {
               return StoredSnapshot{snapshot, true};
             },
             .NewAPI =
                 [](std::string endpoint, std::string token) {
                   return NewClientAPI(std::move(endpoint), std::move(token),
                                       ClientOptions{.timeout = 2s, .backoff = 10ms});
                 },
             .ClusterID = [this] { return cluster_id; }});
  }
  Status Pass() { return engine->SyncOnce(Context::Background()); }

  gateway::Route Add(std::string id, std::string domain, std::string host,
                     json options = json::object(), std::string prefix = "") {
    // Name must be built before domain and prefix are moved from. Braced initialisers run in
    // order, so its place above Domain and PathPrefix matters: "app.test" and "/api" give
    // "app.test/api".
    gateway::Route r{.RouteID = std::move(id),
                     .Name = domain + prefix,
                     .Mode = "http",
                     .Domain = std::move(domain),
                     .PathPrefix = std::move(prefix),
                     .TargetScheme = "http",
                     .TargetHost = std::move(host),
                     .TargetPort = 8080,
                     .Exposure = "netbird",
                     .Enabled = true};
    // Only mode, auth and password are read from the options; other keys have no effect.
    gateway::NetBirdOptions o{.Mode = options.value("mode", "http"),
                              .Auth = options.value("auth", "none"),
                              .CrowdSec = "enforce",
                              .PassHostHeader = true};
    r.NetBird = o;
    if (options.contains("password")) {
      // A route's password is stored as Base64 over the ciphertext, unlike the connector's token,
      // which is stored as bare ciphertext.
      r.NetBirdPasswordEnc =
          crypto::Base64Encode(*cipher.Encrypt(options["password"].get<std::string>()));
    }
    EXPECT_TRUE(routes->Upsert(Context::Background(), r));
    return r;
  }
  gateway::Route Get(const std::string& id) {
    // The result is dereferenced unchecked, so the id must exist.
    return *routes->GetByRouteID(Context::Background(), id);
  }
  NetBirdState State(const std::string& id) {
    auto r = Get(id);
    // A route without a recorded state reads as a default one, so tests cannot tell the two apart
    // here.
    return r.NetBirdStateRecord.value_or(NetBirdState{});
  }

  connectors::registry::Cipher cipher{[] { return std::string("cluster-secret"); }};
  std::unique_ptr<gateway::Repository> routes;
  std::unique_ptr<connectors::registry::Repository> connectors;
  std::unique_ptr<RouteStore> store;
  std::string cluster_id;
  Snapshot snapshot;
  // Declared last so that it is destroyed first, while the store, connectors and cipher it points
  // to still exist.
  std::unique_ptr<Engine> engine;
};

inline Snapshot Account() {
  Snapshot s;
  s.Peers = {{.ID = "p1", .Name = "web", .IP = "100.64.0.5"}};
  Network lab{.ID = "n1", .Name = "lab", .ResourcesTotal = 1};
  lab.Resources = {
      {.ID = "s1", .Name = "lan", .Type = "subnet", .Address = "10.0.0.0/24", .Enabled = true}};
  s.Networks = {lab};
  s.Groups = {{.ID = "g-ops", .Name = "ops"}};
  return s;
}

class PublishTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be tested again here;
    // node_ then stays null.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), gateway::RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), connectors::registry::ConnectorsTable()));
    // Both tables must exist by now, because the constructor already writes the connector row.
    node_ = std::make_unique<Node>(Db(), fake_, "c1");
    node_->snapshot = Account();
  }
  json Services() const { return fake_.Get("/reverse-proxies/services"); }
  // Keeps the order of the requests and drops the reads, so a pass that changed nothing on the
  // server adds nothing to this list.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (!r.starts_with("GET ")) out.push_back(r);
    }
    return out;
  }
  json ServiceNamed(const std::string& name) const {
    for (const auto& s : Services()) {
      if (s.value("name", "") == name) return s;
    }
    // Becomes a JSON null, which callers can test for.
    return nullptr;
  }

  keldra::testing::FakeNetBird fake_;
  std::unique_ptr<Node> node_;
};

}  // namespace keldra::netbird::publish
