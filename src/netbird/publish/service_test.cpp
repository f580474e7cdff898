/*
 * Tests the service against a fake NetBird and a real route store, and the HTTP handler against a
 * scripted backend. The first group adopts a hand-made service, runs engine passes and looks at
 * both sides afterwards: the routes that were stored and the services and write requests the fake
 * has seen. The handler test needs no store; it sets the backend's next error and checks the
 * status, code and text of the answer. Tests in the first group rely on their order of steps,
 * since each step works on what the one before left behind.
 */
#include "netbird/publish/service.h"

#include <gtest/gtest.h>

#include "cluster/raft/replicator.h"
#include "netbird/publish/handler.h"
#include "netbird/publish/publish_fixture.h"
#include "testing/http_request.h"
#include "testing/log_lines.h"

namespace keldra::netbird::publish {
namespace {

// Each test gets a node with its own engine from the base fixture, and a Service built on that
// engine's dependencies.
class PublishServiceTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    // A skip in the base SetUp does not end this method, so it has to return by itself before
    // using node_.
    if (IsSkipped()) return;
    // The service keeps a reference to these dependencies and a plain pointer to the engine, so
    // node_ must outlive it. Sharing the engine makes adoption take the same lock as in production
    // use.
    service_ = std::make_unique<Service>(node_->engine->deps(), node_->engine.get());
  }
  // A service made by hand: targets at "/", "/api" and "/app", the last two on the same path
  // prefix as listed.
  void HandMade() {
    json target = {{"target_id", "s1"},  {"target_type", "subnet"},
                   {"protocol", "http"}, {"host", "10.0.0.5"},
                   {"port", 8080},       {"enabled", true}};
    json targets = json::array();
    // Listed out of order on purpose of the sort: the expected names below come out as root, /api,
    // /app.
    for (const char* path : {"/app", "/", "/api"}) {
      json t = target;
      t["path"] = path;
      targets.push_back(t);
    }
    // Copied from the target without a path, so it joins the root group and becomes that route's
    // extra target.
    json second = target;
    second["host"] = "10.0.0.6";
    targets.push_back(second);
    // The capital in the domain exercises the lowering to hand.example.com, and "custom" is a
    // member the code does not model, which the rename test looks for afterwards.
    fake_.Set("/reverse-proxies/services", json::array({{{"id", "hand"},
                                                         {"name", "by hand"},
                                                         {"domain", "Hand.example.com"},
                                                         {"mode", "http"},
                                                         {"enabled", true},
                                                         {"pass_host_header", true},
                                                         {"meta", {{"status", "active"}}},
                                                         {"targets", targets},
                                                         {"custom", "kept"}}}));
  }
  // Returns a copy of the stored routes, so a result held in a variable does not follow later
  // changes; the tests call it again after each step that writes.
  std::vector<Route> Routes() { return *node_->routes->List(Context::Background()); }

  std::unique_ptr<Service> service_;
};

// Adoption mirrors a service into one route per path, recording the service so that the engine
// treats it as ours from then on, without changing it in NetBird while it already is what the
// routes say.
TEST_P(PublishServiceTest, AdoptionMirrorsAServiceIntoRoutes) {
  HandMade();
  auto first = service_->Adopt(Context::Background(), "hand", false);
  ASSERT_TRUE(first) << first.error().Message();
  auto routes = Routes();
  ASSERT_EQ(routes.size(), 3u);
  std::vector<std::string> names;
  for (const auto& r : routes) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"hand.example.com", "hand.example.com/api",
                                             "hand.example.com/app"}));
  EXPECT_EQ(first->Name, "hand.example.com");
  EXPECT_EQ(first->ExtraTargets, "10.0.0.6:8080");
  for (const auto& r : routes) {
    EXPECT_EQ(r.Exposure, "netbird");
    EXPECT_EQ(r.NetBirdStateRecord->ServiceID, "hand");
    // Without a rename the service's present name is recorded, and that is how it is recognised as
    // ours later.
    EXPECT_EQ(r.NetBirdStateRecord->Name, "by hand");
    // Three paths give three routes, and each one carries the full count.
    EXPECT_EQ(r.NetBirdStateRecord->AdoptGroup, 3);
    EXPECT_EQ(r.NetBirdStateRecord->Status, "active");
  }

  // Drops the requests made by the adoption, so that the check below sees those of the pass alone.
  fake_.ClearRequests();
  ASSERT_TRUE(node_->Pass());
  // The routes describe the service as it already is, so the pass has nothing to send.
  EXPECT_EQ(Writes(), std::vector<std::string>{});
  // The first pass after an adoption clears the count.
  EXPECT_EQ(Routes()[0].NetBirdStateRecord->AdoptGroup, 0);

  // Taken again: refused while a route holds it; a second domain route is refused too.
  auto again = service_->Adopt(Context::Background(), "hand", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrValidation));
  EXPECT_NE(again.error().Message().find("already holds this service"), std::string::npos);
  // No route holds "nope", so this gets past the check for a held service and the refusal comes
  // from NetBird's answer.
  auto unknown = service_->Adopt(Context::Background(), "nope", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "not found: NetBird service nope");

  // Released, the routes go and the service stays as it is, also after the next pass.
  const json before = Services();
  // Releases through the /api route, yet all three routes must go, because they share one service
  // id.
  ASSERT_TRUE(service_->Release(Context::Background(), routes[1].RouteID));
  EXPECT_TRUE(Routes().empty());
  ASSERT_TRUE(node_->Pass());
  // Compares the whole service list, so a change to any member would be noticed, not just a
  // deletion.
  EXPECT_EQ(Services(), before);
  auto no_service = service_->Release(Context::Background(), "gone");
  ASSERT_FALSE(no_service);
  EXPECT_TRUE(no_service.error().Is(kErrNotFound));
}

// With rename the service takes this cluster's name; members NetBird sent that this system does
// not model go back unchanged.
TEST_P(PublishServiceTest, AdoptionWithRenameAndItsRefusals) {
  HandMade();
  ASSERT_TRUE(service_->Adopt(Context::Background(), "hand", true));
  json svc = Services()[0];
  // Built from cluster c1 and the lowered domain, not from the spelling NetBird sent.
  EXPECT_EQ(svc["name"], "keldra:c1:hand.example.com");
  // Shows that the update is built from the raw service body and not only from modelled fields.
  EXPECT_EQ(svc["custom"], "kept");
  auto view = service_->ListServices(Context::Background());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Configured);

  // Replaces the whole list in the fake. The routes of "hand" are still stored, but none of these
  // domains clashes with theirs.
  fake_.Set(
      "/reverse-proxies/services",
      json::array(
          {{{"id", "theirs"},
            {"name", "keldra:c2:x.example.com"},
            {"domain", "x.example.com"},
            {"mode", "http"},
            {"targets", json::array({{{"host", "10.0.0.5"}, {"port", 80}, {"enabled", true}}})}},
           {{"id", "empty"}, {"name", "e"}, {"domain", "e.example.com"}, {"mode", "http"}},
           {{"id", "udp"}, {"name", "u"}, {"domain", "u.example.com"}, {"mode", "udp"}}}));
  // The order of checks matters here: "udp" has no targets either, but its mode is checked first,
  // so the message is about the mode. "theirs" has a usable target and so gets as far as the
  // ownership check.
  const std::pair<const char*, const char*> refusals[] = {
      {"theirs", "owned elsewhere: named for cluster c2"},
      {"empty", "the service has no enabled target to mirror"},
      {"udp", "keldra can't manage a NetBird udp service"},
  };
  for (auto [id, want] : refusals) {
    auto r = service_->Adopt(Context::Background(), id, false);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(kErrValidation)) << id;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
}

// The route list shows what NetBird says of each published route, or why there is nothing.
TEST_P(PublishServiceTest, DecorateAndTheServicesList) {
  node_->Add("r1", "app.example.com", "10.0.0.5");
  // An address that nothing in the fake network covers, so this route stays without a service.
  node_->Add("r2", "lost.example.com", "192.168.9.9");
  ASSERT_TRUE(node_->Pass());
  // The pass created the service for r1; its id is needed to build a snapshot that matches the
  // route.
  const std::string id = node_->State("r1").ServiceID;
  // One service of each kind: held by a route, made by hand, and named for another cluster.
  node_->snapshot.Services = {
      {.ID = id,
       .Name = "keldra:c1:app.example.com",
       .Domain = "app.example.com",
       .Mode = "http",
       .Status = "certificate_failed"},
      {.ID = "hand", .Name = "by hand", .Domain = "a-hand.example.com", .Mode = "http"},
      {.ID = "other", .Name = "keldra:c2:z.example.com", .Domain = "z.example.com"}};
  auto routes = Routes();
  service_->Decorate(Context::Background(), routes);
  for (const auto& r : routes) {
    if (r.RouteID == "r1") {
      // The raw status certificate_failed is turned into the general "error" and a sentence for
      // the administrator.
      EXPECT_EQ(r.NetBirdStateRecord->Status, "error");
      EXPECT_EQ(r.NetBirdStateRecord->Error,
                "NetBird could not issue a certificate for the domain");
    } else {
      EXPECT_EQ(r.NetBirdStateRecord->Status, "unmapped");
    }
  }
  auto view = service_->ListServices(Context::Background());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->Services.size(), 3u);
  // The list is sorted by domain: "a-hand" comes before "app" because a hyphen sorts before
  // letters, and "z" is last. The checks by index below depend on this.
  EXPECT_EQ(view->Services[0].ID, "hand");
  EXPECT_FALSE(view->Services[0].Managed);
  EXPECT_EQ(view->Services[1].RouteID, std::optional<std::string>("r1"));
  EXPECT_TRUE(view->Services[1].Managed);
  // No route holds this one; its name alone marks it as another cluster's.
  EXPECT_TRUE(view->Services[2].ManagedElsewhere);

  ASSERT_TRUE(node_->connectors->DeleteByFingerprint(Context::Background(), "netbird/fake"));
  routes = Routes();
  service_->Decorate(Context::Background(), routes);
  // The missing connector is checked before anything else about a route, so it does not matter
  // which of the two routes comes first.
  EXPECT_EQ(routes[0].NetBirdStateRecord->Error,
            "no NetBird connector — connect the NetBird account first");
  auto empty = service_->ListServices(Context::Background());
  ASSERT_TRUE(empty);
  // A missing connector is not an error for the list, while adoption below refuses with one.
  EXPECT_FALSE(empty->Configured);
  EXPECT_TRUE(empty->Services.empty());
  auto adopt = service_->Adopt(Context::Background(), "hand", false);
  ASSERT_FALSE(adopt);
  EXPECT_TRUE(adopt.error().Is(kErrNoConnector));
}

KELDRA_DB_TEST_SUITE(PublishServiceTest);

// A backend that answers what it is told.
class ScriptedBackend final : public Backend {
 public:
  Result<Route> Adopt(const Context&, std::string_view, bool rename) override {
    // Noted before the failure check, so the flag is recorded for failing calls too.
    renamed = rename;
    if (!fail.Message().empty()) return Fail(fail);
    // Carries a sealed password so that the test can prove it does not reach the answer.
    return Route{.RouteID = "r1", .Domain = "a.example.com", .NetBirdPasswordEnc = "sealed"};
  }
  Result<ServicesView> ListServices(const Context&) override {
    if (!fail.Message().empty()) return Fail(fail);
    return ServicesView{};
  }
  Status Release(const Context&, std::string_view) override {
    if (!fail.Message().empty()) return Fail(fail);
    return Ok();
  }
  Result<ResolveView> ResolveTarget(const Context&, std::string_view host,
                                    std::int64_t port) override {
    // Uses the same wording as the real service, so the handler's answer can be compared in full.
    if (host.empty() || port < 1)
      return Fail(Refusal(kErrValidation, "host and port are required"));
    return ResolveView{std::nullopt, "nothing covers " + std::string(host)};
  }
  // An empty message means that calls succeed; any other error is returned by the next call to
  // Adopt, ListServices or Release.
  Error fail{""};
  // Empty until Adopt is called, which tells "not called" apart from "called with false".
  std::optional<bool> renamed;
};

struct Answer {
  int status;
  json body;
};

TEST(PublishHandler, AnswersAndErrorCodes) {
  ScriptedBackend backend;
  auto lines = std::make_shared<keldra::testing::LogLines>();
  Handler h(keldra::testing::LoggerInto(lines), backend);
  // Calls the handler method directly, without the router. The path is therefore the same for all
  // of them, and both path parameters are filled in so that each method finds the one it reads.
  auto call = [&](void (Handler::*m)(http::Request&, http::Response&), std::string body) {
    http::Request req = keldra::testing::GetRequest("/api/v1/gateway/netbird-services");
    req.body = std::move(body);
    req.params.emplace("id", "svc");
    req.params.emplace("route_id", "r1");
    http::Response resp;
    (h.*m)(req, resp);
    // With exceptions off, a body that is not JSON gives a discarded value, and the checks fail
    // instead of the test aborting.
    return Answer{resp.status, json::parse(resp.body, nullptr, false)};
  };
  auto adopted = call(&Handler::HandleAdopt, "");
  EXPECT_EQ(adopted.status, 201);
  EXPECT_EQ(adopted.body.size(), 1u);
  EXPECT_EQ(adopted.body.dump().find("sealed"), std::string::npos);
  // An empty body is accepted for adoption and means no rename.
  EXPECT_EQ(backend.renamed, false);
  EXPECT_EQ(call(&Handler::HandleAdopt, R"({"rename":true})").status, 201);
  EXPECT_EQ(backend.renamed, true);
  // The string "yes" is not taken for true; rename has to be a boolean.
  auto bad = call(&Handler::HandleAdopt, R"({"rename":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "invalid body");
  // Here an empty body is refused, since a target check cannot do without its host and port.
  EXPECT_EQ(call(&Handler::HandleResolveTarget, "").body["error"], "invalid body");
  auto blank = call(&Handler::HandleResolveTarget, R"({"host":"","port":443})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "validation error: host and port are required");
  // An uncovered host is a valid answer: status 200 with a null target, not an error code.
  auto none = call(&Handler::HandleResolveTarget, R"({"host":"1.2.3.4","port":443})");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["target"].is_null());
  EXPECT_EQ(call(&Handler::HandleRelease, "").body, json({{"released", true}}));

  struct Case {
    Error err;
    int status;
    std::string code;
  };
  // Wrapped errors must keep the code of their cause, as with mixed versions and the refused
  // rename. An API error of 422 means NetBird rejected the request and gives 400, while 503 counts
  // as unreachable and gives 502, as does a plain error without detail.
  const Case cases[] = {
      {Refusal(kErrValidation, "x"), 400, "validation_error"},
      {Error(kErrNoConnector), 400, "validation_error"},
      {Error(kErrSyncInProgress), 409, "sync_in_progress"},
      {Refusal(kErrNotFound, "route r1"), 404, "not_found"},
      {Wrap("adopt", Error(cluster::raft::kErrMixedVersions)), 409, "mixed_versions"},
      {Error("401").WithDetail(AuthError{401, "bad"}), 502, "auth_failed"},
      {Wrap("could not rename the NetBird service",
            Error("422").WithDetail(APIError{"PUT", "/x", 422, "no"})),
       400, "netbird_rejected"},
      {Error("503").WithDetail(APIError{"PUT", "/x", 503, "down"}), 502, "unreachable"},
      {Error("database is locked"), 502, "unreachable"},
  };
  for (const auto& c : cases) {
    // The handler works on this same backend object, so setting the error here is enough to change
    // its next answer.
    backend.fail = c.err;
    auto a = call(&Handler::HandleListServices, "");
    EXPECT_EQ(a.status, c.status) << c.err.Message();
    EXPECT_EQ(a.body["code"], c.code) << c.err.Message();
    // The text is passed on in full, whatever status and code were chosen.
    EXPECT_EQ(a.body["error"], c.err.Message());
  }
}

}  // namespace
}  // namespace keldra::netbird::publish
