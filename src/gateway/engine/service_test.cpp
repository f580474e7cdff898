/*
 * Exercises the gateway service's configuration, route, overview and import paths, and the
 * backfill of local rows into the replicated log. Route and block rows live in real tables, while
 * the configuration store, the host list and the log are in-memory fakes that a test can make
 * fail. JSON bodies go through the request parsers into the service, and the tests then compare
 * the returned view, the stored row, the error or what the fake log recorded. The fakes and the
 * wake counter keep their state through a test, so the order of its steps matters and the counter
 * is reset before a write is measured.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "cluster/raft/service.h"
#include "gateway/engine/backfill.h"
#include "gateway/engine/errors.h"
#include "gateway/engine/service.h"
#include "gateway/engine/testing_fakes.h"
#include "lib/crypto/base64.h"
#include "lib/db/database.h"
#include "lib/record/json_text.h"
#include "testing/db_fixture.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

using nlohmann::json;

// The gateway service over real route and block tables; the cluster's parts are fakes.
class GatewayServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the
    // migrations below would run with no database behind them.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BlocksTable()));
    routes_ = NewRepository(Db());
    blocks_ = NewBlockRepository(Db());
    hosts_.hosts = {
        {.ID = 1, .Name = "gw", .MacAddress = "AA:BB:CC:00:00:01", .SystemHostID = "sys-1"},
        {.ID = 2, .Name = "other", .MacAddress = "aa:bb:cc:00:00:02"}};
    // The service keeps raw pointers to the fixture's members, which are declared before
    // `service_` and so outlive it. Where and Poke capture `this` and read the fixture at call
    // time, which lets a test change `where_` after SetUp. There is no materializer, so Poke is
    // what a successful write calls. The bcrypt cost of 4 is the lowest the algorithm allows and
    // keeps password hashing quick.
    service_ = std::make_unique<Service>(ServiceDeps{.Repo = routes_.get(),
                                                     .Blocks = blocks_.get(),
                                                     .Config = &config_,
                                                     .Hosts = &hosts_,
                                                     .Raft = &raft_,
                                                     .Where = [this] { return where_; },
                                                     .Poke = [this] { ++pokes_; },
                                                     .BcryptCost = 4});
  }

  // The merge is shallow: a member of `extra` replaces the whole member of `base`, nested objects
  // included. `base` is a copy, so one JSON value can serve for several variants.
  static json With(json base, const json& extra) {
    for (auto& [k, v] : extra.items()) base[k] = v;
    return base;
  }
  // Takes the parsed request without looking at the result, so it suits bodies of the right shape,
  // whose refusal, if one is expected, comes from the service.
  static RouteRequest Req(const json& j) { return *RouteRequestFromJson(j); }
  // The upstream is the same for every route made here, so a conflict between two of them comes
  // from the domain or the prefix.
  static json Http(std::string name, std::string domain, std::string prefix = "") {
    return {{"name", name},
            {"domain", domain},
            {"path_prefix", prefix},
            {"target_host", "10.0.0.5"},
            {"target_port", 8080}};
  }
  // Goes through text to turn the service's ordered JSON into plain `json`, so that comparisons
  // don't depend on the order of members.
  Result<json> Create(const json& j) {
    auto v = service_->CreateRoute(ctx_, Req(j));
    if (!v) return Fail(v.error());
    return json::parse(v->dump());
  }
  // Uses EXPECT because ASSERT needs a function that returns void; a failed create yields an empty
  // id and the test runs on.
  std::string CreateID(const json& j) {
    auto v = Create(j);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? (*v)["route_id"].get<std::string>() : std::string();
  }

  std::unique_ptr<Repository> routes_;
  std::unique_ptr<BlockRepository> blocks_;
  MemoryConfig config_;
  FakeHosts hosts_;
  FakeReplicator raft_;
  // Counts the wake-ups that would reach the materializer.
  int pokes_ = 0;
  // A node of a compose stack, where managed mode runs.
  deploy::Deployment where_{.in_container = true};
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

// A route published through NetBird is stored with its options (the secret sealed, never in its
// JSON) once every member can publish; a member that cannot turns it away unstored.
TEST_P(GatewayServiceTest, NetBirdExposureIsStoredBehindTheCapabilityGate) {
  std::vector<std::string> asked;
  // An empty message stands for a cluster in which every member has the capability; giving it a
  // text later makes the same gate refuse.
  Error missing("");
  ServiceDeps deps{
      .Repo = routes_.get(),
      .Blocks = blocks_.get(),
      .Config = &config_,
      .Hosts = &hosts_,
      .Raft = &raft_,
      .Poke = [] {},
      .BcryptCost = 4,
      .Seal = [](std::string_view p) -> Result<std::string> { return "sealed:" + std::string(p); },
      .RequireCapability = [&](const Context&, std::string_view cap) -> Status {
        asked.emplace_back(cap);
        if (!missing.Message().empty()) return Fail(missing);
        return Ok();
      }};
  // Takes the place of the fixture's service but works on the same tables and fakes. Its
  // capability gate refers to locals of this test, so no write may reach it after the body
  // returns.
  service_ = std::make_unique<Service>(std::move(deps));
  json nb =
      With(Http("app", "app.example.com"),
           {{"exposure", "both"}, {"netbird", {{"auth", "password"}, {"password", "s3cret"}}}});
  auto created = Create(nb);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{"netbird-publish"});
  EXPECT_EQ((*created)["exposure"], "both");
  // Neither the password nor its sealed form may appear in the answer; `has_password` is all a
  // caller learns about it.
  EXPECT_EQ(created->dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(created->dump().find("sealed"), std::string::npos);
  EXPECT_TRUE((*created)["netbird_state"]["has_password"].get<bool>());
  auto stored = routes_->GetByRouteID(ctx_, (*created)["route_id"].get<std::string>());
  ASSERT_TRUE(stored);
  // The column holds the sealer's output in Base64: the fake sealer turns "s3cret" into
  // "sealed:s3cret", and that text is then encoded.
  EXPECT_EQ(stored->NetBirdPasswordEnc, crypto::Base64Encode("sealed:s3cret"));

  missing = Error("mixed versions: node-2 lacks netbird-publish");
  auto refused = Create(With(Http("b", "b.example.com"), {{"exposure", "netbird"}}));
  ASSERT_FALSE(refused);
  // The gate's error comes back word for word, without the "validation error: " prefix that a
  // refused request carries.
  EXPECT_EQ(refused.error().Message(), missing.Message());
  EXPECT_TRUE(Create(With(Http("c", "c.example.com"), {{"exposure", "gateway"}})));
  // The gate is asked for "both" and for "netbird", once each. The "gateway" route doesn't ask,
  // which is why it is stored although the gate would still refuse.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_P(GatewayServiceTest, ConfigurationIsCheckedNormalisedAndStored) {
  // The dynamic directory is checked against the file system, so the cases need a real directory
  // to accept and a real file to refuse.
  keldra::testing::TempDir scratch;
  const std::string a_file = scratch.WriteFile("plain", "x");
  struct Case {
    json in;
    std::string refusal;  // empty: accepted
  };
  // Several cases sit on a boundary. The read timeout accepts -1 and 2592000 (30 days) and refuses
  // -2 and 2592001. Port 443 for HTTP is in range but meets the HTTPS port, which becomes 443 when
  // left out. "/processes/traefik" passes although it begins with the letters of "/proc", so that
  // check must compare whole path components. Spaces around the e-mail are tolerated, but a space
  // before "managed" is not.
  const std::vector<Case> cases = {
      {{{"mode", " managed"}}, "mode must be \"managed\" or \"external\""},
      {{{"enabled", true}, {"node_host_id", 2}}, ""},
      {{{"enabled", true}, {"node_mac", "x"}, {"mode", "external"}},
       "external mode needs the Traefik dynamic-config directory"},
      {{{"enabled", true}, {"node_mac", "x"}, {"acme_enabled", true}, {"acme_email", "nobody"}},
       "Let's Encrypt needs a contact e-mail"},
      {{{"http_port", 443}}, "invalid gateway ports"},
      {{{"https_port", 70000}}, "invalid gateway ports"},
      {{{"alias_headers_strategy", "drop"}},
       "alias headers strategy must be delete, reject or keep"},
      {{{"encoded_path_policy", "loose"}},
       "encoded path policy must be strict, permissive or paranoid"},
      {{{"request_read_timeout_seconds", -2}},
       "request read timeout must be -1 (unlimited), 0 (default 24h) or up to 2592000 seconds"},
      {{{"request_read_timeout_seconds", 2592001}},
       "request read timeout must be -1 (unlimited), 0 (default 24h) or up to 2592000 seconds"},
      {{{"docker_networks", {"a b"}}}, "invalid Docker network name \"a b\""},
      {{{"node_host_id", 9}}, "gateway node (host 9) not found"},
      {{{"request_read_timeout_seconds", -1}}, ""},
      {{{"request_read_timeout_seconds", 2592000}}, ""},
      {{{"dynamic_dir", "rel/../../x"}}, "dynamic_dir \"rel/../../x\" must be an absolute path"},
      {{{"dynamic_dir", "/srv/traefik/../../etc"}},
       "dynamic_dir \"/srv/traefik/../../etc\" must be a clean path (no \"..\", \".\", doubled "
       "or trailing slash)"},
      {{{"dynamic_dir", "/srv//traefik/"}},
       "dynamic_dir \"/srv//traefik/\" must be a clean path (no \"..\", \".\", doubled or "
       "trailing slash)"},
      {{{"dynamic_dir", "/"}}, "dynamic_dir must not be the root directory"},
      {{{"dynamic_dir", "/proc/self"}},
       "dynamic_dir \"/proc/self\" lies in /proc, which is not a place for files"},
      {{{"dynamic_dir", "/sys"}},
       "dynamic_dir \"/sys\" lies in /sys, which is not a place for files"},
      {{{"dynamic_dir", a_file}}, "dynamic_dir \"" + a_file + "\" is not a directory"},
      {{{"dynamic_dir", "/processes/traefik"}}, ""},
      {{{"dynamic_dir", scratch.Path()}}, ""},
      {{{"acme_email", "ops\"@example.com"}},
       "ACME e-mail \"ops\\\"@example.com\" must be an address such as admin@example.com"},
      {{{"acme_email", "ops team@example.com"}},
       "ACME e-mail \"ops team@example.com\" must be an address such as admin@example.com"},
      {{{"acme_email", "{{ env \"X\" }}@example.com"}},
       "ACME e-mail \"{{ env \\\"X\\\" }}@example.com\" must be an address such as "
       "admin@example.com"},
      {{{"acme_email", " ops+gw@example.com "}}, ""},
  };
  for (const Case& c : cases) {
    // Every input has to parse, so that the refusals compared below come from SetConfig and not
    // from the JSON conversion.
    auto cfg = ConfigFromJson(c.in);
    ASSERT_TRUE(cfg) << c.in.dump();
    auto stored = service_->SetConfig(ctx_, *cfg);
    if (c.refusal.empty()) {
      EXPECT_TRUE(stored) << c.in.dump();
      continue;
    }
    ASSERT_FALSE(stored) << c.in.dump();
    // The error's kind is checked beside its text, because callers tell a refused input from a
    // failure by the kind.
    EXPECT_TRUE(stored.error().Is(kErrValidation));
    EXPECT_EQ(stored.error().Message(), "validation error: " + c.refusal);
  }

  // The accepted cases above have already woken the materializer, so the count starts again here.
  pokes_ = 0;
  auto stored = service_->SetConfig(
      ctx_, *ConfigFromJson({{"enabled", true},
                             {"node_mac", "ff:ff"},
                             {"node_host_id", 1},
                             {"docker_networks", {" web ", "web", "", "default"}}}));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(pokes_, 1);
  EXPECT_EQ(stored->Mode, "managed");
  EXPECT_EQ(stored->HTTPPort, 80);
  EXPECT_EQ(stored->HTTPSPort, 443);
  // The host id wins over the MAC sent with it: "ff:ff" is dropped, and host 1 supplies its MAC in
  // lower case, its name and its system id.
  EXPECT_EQ(stored->NodeMAC, "aa:bb:cc:00:00:01");
  EXPECT_EQ(stored->NodeName, "gw");
  EXPECT_EQ(stored->NodeSystemID, "sys-1");
  // Names are trimmed, empty ones dropped and repeats removed, with the first occurrence keeping
  // its place: " web ", "web", "" and "default" become "web" and "default".
  EXPECT_EQ(stored->DockerNetworks, (std::vector<std::string>{"web", "default"}));
  // The host id is just a way to pick the node in a request. It is resolved during the write, and
  // the stored document identifies the node by its MAC.
  EXPECT_EQ(config_.value.find("node_host_id"), std::string::npos) << config_.value;

  // A MAC that names no host is stored lower-cased, with the name as sent.
  stored = service_->SetConfig(
      ctx_, *ConfigFromJson({{"mode", "external"}, {"node_mac", " AA:00 "}, {"node_name", "n"}}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->NodeMAC, "aa:00");
  EXPECT_EQ(stored->NodeName, "n");
  EXPECT_EQ(stored->NodeSystemID, "");
  EXPECT_EQ(stored->HTTPPort, 0) << "external mode keeps the ports as sent";

  // A store that fails wakes nothing.
  config_.fail = Error("disk full");
  pokes_ = 0;
  EXPECT_FALSE(service_->SetConfig(ctx_, Config{}));
  EXPECT_EQ(pokes_, 0);
}

// A native install cannot run Traefik itself: managed mode on this node is refused with the
// reason and the way out, while external mode here and managed mode on another node are kept.
TEST_P(GatewayServiceTest, ANativeNodeRefusesTheManagedModeItCannotRun) {
  // The default deployment is not in a container. The service built in SetUp sees the change
  // because it asks for the deployment through a callback.
  where_ = {};
  // Host 1 is this node. The first two cases reach it by host id and by an upper-case MAC, and the
  // empty mode of the second counts as managed. The last case is stored because a gateway that is
  // switched off does not have to run here.
  struct Case {
    json in;
    bool stored;
  } cases[] = {
      {{{"enabled", true}, {"mode", "managed"}, {"node_mac", "ff:ff"}, {"node_host_id", 1}}, false},
      {{{"enabled", true}, {"mode", ""}, {"node_mac", "AA:BB:CC:00:00:01"}}, false},
      {{{"enabled", true},
        {"mode", "external"},
        {"node_mac", "aa:bb:cc:00:00:01"},
        {"dynamic_dir", "/srv/t"}},
       true},
      {{{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:02"}}, true},
      {{{"enabled", false}, {"mode", "managed"}, {"node_mac", "aa:bb:cc:00:00:01"}}, true},
  };
  for (const Case& c : cases) {
    auto stored = service_->SetConfig(ctx_, *ConfigFromJson(c.in));
    EXPECT_EQ(stored.has_value(), c.stored)
        << c.in.dump() << (stored ? "" : " " + stored.error().Message());
    // Leaves before reading the error of a result that may hold a value, and skips the message for
    // cases that were meant to be stored.
    if (stored || c.stored) continue;
    EXPECT_TRUE(stored.error().Is(kErrValidation));
    EXPECT_EQ(stored.error().Message(),
              "validation error: managed mode cannot run on this node (native managed mode needs "
              "Linux with systemd); choose external mode, or the compose stack of the README's "
              "\"Run it in Docker\" section");
  }
}

TEST_P(GatewayServiceTest, ACorruptConfigurationFailsTheOverview) {
  // Nothing has been stored yet, and that is no corruption: the configuration reads as its
  // defaults, with the gateway off.
  auto state = service_->GetState(ctx_);
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->dump())["config"]["enabled"], false);
  config_.value = "{not json";
  state = service_->GetState(ctx_);
  ASSERT_FALSE(state);
  // Only the prefix is compared, which leaves the wording of the parse detail after it free.
  EXPECT_TRUE(state.error().Message().starts_with("gateway: corrupt config: "))
      << state.error().Message();
}

TEST_P(GatewayServiceTest, RoutesConflictByHostAndPrefix) {
  CreateID(Http("first", "app.example.com"));
  struct Case {
    json in;
    std::string refusal;
  };
  // Host names are compared without regard to case, an alias claims its name just as a domain
  // does, and a redirect competes with a proxied route. The refusal names the disputed host and,
  // in brackets, the route that holds it.
  const std::vector<Case> cases = {
      {Http("dup", "APP.example.com"), "app.example.com is already routed (first)"},
      {With(Http("alias", "other.example.com"), {{"aliases", "app.example.com"}}),
       "app.example.com is already routed (first)"},
      {json{{"name", "redir"},
            {"mode", "redirect"},
            {"domain", "app.example.com"},
            {"redirect_url", "https://elsewhere.example.com"}},
       "app.example.com is already routed (first)"},
  };
  for (const Case& c : cases) {
    auto v = Create(c.in);
    ASSERT_FALSE(v) << c.in.dump();
    EXPECT_EQ(v.error().Message(), "validation error: " + c.refusal);
  }
  // The same host with another prefix is a claim of its own, so "/api" can stand beside the route
  // that has no prefix.
  EXPECT_TRUE(Create(Http("api", "app.example.com", "/api")));
  // A list of prefixes claims each of its entries. "/x" is free but "/api" is taken, and that one
  // overlap refuses the whole route; the message names the prefix that clashed.
  auto v = Create(Http("api2", "app.example.com", "/x,/api"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "validation error: app.example.com/api is already routed (api)");

  // Neither a protocol nor a name is given: the protocol reads as TCP, and the route is called
  // "tcp/5432" in the conflict below.
  json tcp{{"mode", "stream"}, {"listen_port", 5432}, {"target_host", "db"}, {"target_port", 5432}};
  CreateID(tcp);
  v = Create(tcp);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "validation error: tcp port 5432 is already forwarded (tcp/5432)");
  // TCP and UDP ports are separate claims, so 5432 can be forwarded once for each.
  EXPECT_TRUE(Create(With(tcp, {{"protocol", "udp"}})));
}

TEST_P(GatewayServiceTest, WritesUpdatesDeletesAndViews) {
  pokes_ = 0;
  auto created = Create(With(Http("app", "app.example.com"),
                             {{"basic_auth", {{{"user", "ann"}, {"password", "secret"}}}}}));
  ASSERT_TRUE(created);
  EXPECT_EQ(pokes_, 1);
  const std::string id = (*created)["route_id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ((*created)["enabled"], true);
  // The view lists the user names alone; the password given for ann is stored as a hash.
  EXPECT_EQ((*created)["basic_auth_users"], json({"ann"}));
  EXPECT_EQ((*created)["protected"], true);
  EXPECT_EQ((*created)["target_url"], "http://10.0.0.5:8080");
  EXPECT_EQ((*created)["effective_url"], "http://10.0.0.5:8080");
  EXPECT_EQ((*created)["rewritten"], false);
  EXPECT_EQ(created->dump().find("$2b$"), std::string::npos) << "hashes never leave the service";

  // An update keeps its own host names and the user's hash.
  auto updated =
      service_->UpdateRoute(ctx_, id,
                            Req(With(Http("app", "app.example.com"),
                                     {{"basic_auth", {{{"user", "ann"}}}}, {"enabled", false}})));
  ASSERT_TRUE(updated) << updated.error().Message();
  auto stored = routes_->GetByRouteID(ctx_, id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Enabled);
  // The update named ann without a password, which keeps the stored entry rather than clearing it.
  // Entries have the form user:hash.
  EXPECT_TRUE(stored->BasicAuthUsers.starts_with("ann:$2b$"));

  auto missing = service_->UpdateRoute(ctx_, "000000000000", Req(Http("x", "x.example.com")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(db::kErrRecordNotFound));
  // Unlike an update, deleting an unknown id succeeds, so a caller may repeat a delete.
  EXPECT_TRUE(service_->DeleteRoute(ctx_, "000000000000"));

  // A route published through NetBird is only marked; it frees its host names.
  Route published = *stored;
  // A service id in the NetBird state means that something is still published for this route, so
  // the delete that follows has to keep the row and mark it.
  ASSERT_TRUE(routes_->SetNetBirdState(ctx_, id, NetBirdState{.ServiceID = "svc"}));
  ASSERT_TRUE(service_->DeleteRoute(ctx_, id));
  stored = routes_->GetByRouteID(ctx_, id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->NetBirdDeleting);
  // Repeating the delete on a marked row succeeds and leaves the row in place, while an update
  // treats the same row as not found, so a route being deleted cannot be edited back to life.
  EXPECT_TRUE(service_->DeleteRoute(ctx_, id));
  EXPECT_TRUE(service_->UpdateRoute(ctx_, id, Req(Http("app", "app.example.com")))
                  .error()
                  .Is(db::kErrRecordNotFound));
  auto state = service_->GetState(ctx_);
  ASSERT_TRUE(state);
  // The marked route is still part of the overview, where its pending state can be followed.
  json view = json::parse(state->dump())["routes"][0];
  EXPECT_EQ(view["netbird_deleting"], true);
  EXPECT_EQ(view["netbird_state"]["status"], "pending");
  // The conflict check passes over marked rows, so the host name can be used again before the old
  // row is gone.
  EXPECT_TRUE(Create(Http("again", "app.example.com")));

  // With the NetBird state cleared nothing is left to withdraw, and the same delete now removes
  // the row itself.
  ASSERT_TRUE(routes_->SetNetBirdState(ctx_, id, std::nullopt));
  ASSERT_TRUE(service_->DeleteRoute(ctx_, id));
  EXPECT_TRUE(routes_->GetByRouteID(ctx_, id).error().Is(db::kErrRecordNotFound));
}

// A page of the overview holds the routes of its stretch of the list and the total beside them;
// without a page every route is answered, as before pages existed.
TEST_P(GatewayServiceTest, TheOverviewAnswersAPageOfRoutesWithTheTotal) {
  for (std::string name : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(Create(Http(name, name + ".example.com")));
  }
  struct Case {
    std::optional<RoutePage> page;
    std::vector<std::string> names;
  };
  // With five routes, offset 4 and limit 2 give a short page holding just "e". Offset 9 lies past
  // the end and gives an empty page, not an error, with the total still 5.
  const std::vector<Case> cases = {
      {std::nullopt, {"a", "b", "c", "d", "e"}},
      {RoutePage{.Offset = 0, .Limit = 2}, {"a", "b"}},
      {RoutePage{.Offset = 2, .Limit = 2}, {"c", "d"}},
      {RoutePage{.Offset = 4, .Limit = 2}, {"e"}},
      {RoutePage{.Offset = 9, .Limit = 2}, {}},
  };
  for (const Case& c : cases) {
    auto state = service_->GetState(ctx_, c.page);
    ASSERT_TRUE(state);
    json j = json::parse(state->dump());
    std::vector<std::string> names;
    for (const json& r : j["routes"]) names.push_back(r["name"]);
    const std::string label = c.page ? fmt::format("{}+{}", c.page->Offset, c.page->Limit) : "all";
    // The answer's text, made route by route, is the text of the whole value.
    auto text = service_->StateText(ctx_, c.page);
    ASSERT_TRUE(text) << label;
    // GetState builds one JSON value and StateText joins separately encoded pieces, so a change in
    // the order of members or in the escaping of one must be matched in the other.
    EXPECT_EQ(*text, record::DumpLenient(*state)) << label;
    EXPECT_EQ(names, c.names) << label;
    if (c.page) {
      EXPECT_EQ(j["meta"],
                json({{"total", 5}, {"offset", c.page->Offset}, {"limit", c.page->Limit}}))
          << label;
    } else {
      EXPECT_FALSE(j.contains("meta"));
    }
  }
}

TEST_P(GatewayServiceTest, ClusterWritesGoThroughTheLog) {
  raft_.enabled = true;
  // The fake writes what is submitted into the real table, as an applier would; the delete below
  // needs to find the row there.
  raft_.apply_to = routes_.get();
  pokes_ = 0;
  auto id = CreateID(Http("app", "app.example.com"));
  ASSERT_EQ(raft_.upserts.size(), 1u);
  EXPECT_EQ(pokes_, 1);
  ASSERT_TRUE(service_->DeleteRoute(ctx_, id));
  EXPECT_EQ(raft_.deletes, std::vector<std::string>{id});

  // A submit that times out fails the write and wakes nothing.
  raft_.next = Error("raft: apply timed out");
  pokes_ = 0;
  auto v = Create(Http("b", "b.example.com"));
  ASSERT_FALSE(v);
  // The submit's error is passed on unchanged. Without the validation prefix it reads as a failure
  // of the cluster and not as a fault in the request.
  EXPECT_EQ(v.error().Message(), "raft: apply timed out");
  EXPECT_EQ(pokes_, 0);

  // The leader's appliers refused it: another node's write of the host reached the log first.
  raft_.next = cluster::raft::Refused(
      "gateway route conflict: c.example.com is already routed (theirs)",
      "c.example.com is already routed (theirs)");
  v = Create(Http("c", "c.example.com"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(kErrValidation));
  // Of the two texts given to Refused, the second reaches the caller, behind the usual validation
  // prefix.
  EXPECT_EQ(v.error().Message(), "validation error: c.example.com is already routed (theirs)");

  // Any other failure of the leader's appliers stays a failure, whatever its text says.
  raft_.next = Error(
      "committed, but the leader failed to apply it: gateway route conflict: d.example.com is "
      "already routed (theirs)");
  v = Create(Http("d", "d.example.com"));
  ASSERT_FALSE(v);
  // The text contains the same conflict wording as the refusal above, yet the error is a plain
  // one: the service must decide by the error's type and never by searching its message.
  EXPECT_FALSE(v.error().Is(kErrValidation)) << v.error().Message();
}

// An import is checked whole before anything is written: a refusal anywhere, even of a request
// that clashes only with an earlier request of the same document, leaves the store as it was
// and names the request and its reason.
TEST_P(GatewayServiceTest, AnImportWithARefusedRouteWritesNothing) {
  // The one route stored beforehand: it is the target of a clash below and the reason why the
  // expected count is 1 and not 0.
  CreateID(Http("first", "app.example.com"));
  auto count = [&] { return routes_->List(ctx_)->size(); };
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;
  };
  // Two good requests, then the one under test.
  auto three = [](std::string_view head, std::string_view third) {
    // Doubled braces come out of the formatter as single ones and form YAML flow mappings. `head`
    // goes before the list of routes, and `third` fills in the members of the last one.
    return fmt::format(
        "{}routes:\n"
        "- {{name: one, domain: one.example.com, target_host: 10.0.0.1, target_port: 80}}\n"
        "- {{name: two, domain: two.example.com, target_host: 10.0.0.2, target_port: 80}}\n"
        "- {{name: three, {}, target_host: 10.0.0.3, target_port: 80}}\n",
        head, third);
  };
  // Indexes in the errors count from 0, so the third request is routes[2], followed by its domain.
  // The last case has three good routes and a refused settings patch, which must stop the routes
  // as well.
  const std::vector<Case> cases = {
      {"invalid third", three("config: {acme_email: ops@example.com}\n", "domain: \"bad domain\""),
       "nothing imported: routes[2] (bad domain): validation error: domain must be a valid "
       "hostname (optionally *.wildcard)"},
      {"third clashes with the second",
       three("", "domain: three.example.com, aliases: two.example.com"),
       "nothing imported: routes[2] (three.example.com): validation error: two.example.com is "
       "already routed (two)"},
      {"third clashes with a stored route",
       three("", "domain: three.example.com, aliases: app.example.com"),
       "nothing imported: routes[2] (three.example.com): validation error: app.example.com is "
       "already routed (first)"},
      {"the configuration patch", three("config: {enabled: true}\n", "domain: three.example.com"),
       "nothing imported: config: validation error: pick the gateway node"},
  };
  // One slot is held for the whole test and passed to every import, since Import expects its
  // caller to have taken it.
  auto slot = importer::TakeImportSlot();
  ASSERT_TRUE(slot) << slot.error().Message();
  for (const Case& c : cases) {
    pokes_ = 0;
    auto r = service_->Import(*slot, ctx_, c.yaml, false);
    // The call itself succeeds even when the import is refused: the refusal is reported inside the
    // answer, through Ok and Error.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(r->Ok) << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
    EXPECT_EQ(r->Created + r->Updated, 0) << c.name;
    EXPECT_EQ(count(), 1u) << c.name << ": nothing written";
    EXPECT_EQ(pokes_, 0) << c.name;
    // The first case carries a valid settings patch beside its bad route, so this shows that the
    // settings are not written ahead of the routes.
    EXPECT_EQ(LoadConfig(ctx_, config_)->ACMEEmail, "") << c.name;
  }
  // The answer keeps one entry per request: the refused one with its reason, the rest skipped.
  auto r = service_->Import(*slot, ctx_, cases[0].yaml, false);
  std::vector<std::string> actions;
  for (const auto& e : r->Routes) actions.push_back(e.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"skipped", "skipped", "failed"}));
  EXPECT_EQ(r->Routes[2].Error,
            "validation error: domain must be a valid hostname (optionally *.wildcard)");
  EXPECT_EQ(r->Failed, 1);
  // A dry run shows the same refusal beside what the others would do.
  auto dry = service_->Import(*slot, ctx_, cases[1].yaml, true);
  ASSERT_TRUE(dry);
  actions.clear();
  for (const auto& e : dry->Routes) actions.push_back(e.Action);
  // In a dry run the good requests say what they would do, "created", where the real run above
  // reports them as "skipped".
  EXPECT_EQ(actions, (std::vector<std::string>{"created", "created", "failed"}));
  // Searching backwards from position 0 can match at the very start only, which makes this a
  // prefix test.
  EXPECT_EQ(dry->Error.rfind("would be refused: routes[2]", 0), 0u) << dry->Error;

  // Fixed, the same document goes in whole; a second request for a route the first one creates
  // updates it, and the answer names that route once, as created. The materializer is woken for the settings and once for all the routes, not
  // once per route: each wake renders every route.
  pokes_ = 0;
  auto fixed = service_->Import(*slot, ctx_, R"y(
config: {acme_email: ops@example.com}
routes:
- {name: one, domain: one.example.com, target_host: 10.0.0.1, target_port: 80}
- {name: two, domain: two.example.com, target_host: 10.0.0.2, target_port: 80}
- {name: two-again, domain: two.example.com, target_host: 10.0.0.4, target_port: 80}
)y",
                                false);
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->Ok) << fixed->Error;
  // Three requests make two routes: "two-again" has the domain of the second request and so
  // updates the route that request created, which is still counted once, as created.
  EXPECT_EQ(fixed->Created, 2);
  EXPECT_EQ(fixed->Updated, 0);
  EXPECT_EQ(fixed->Routes[2].Action, "created");
  EXPECT_EQ(fixed->Routes[2].RouteID, fixed->Routes[1].RouteID);
  // The rows are "first" from the start of the test and the two routes just imported.
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(pokes_, 2);
  EXPECT_EQ(LoadConfig(ctx_, config_)->ACMEEmail, "ops@example.com");
}

// Runs repeat until both halves went through once; a failure says how far it got, and the
// blocks another site sent are never published again from here.
TEST_P(GatewayServiceTest, LocalRoutesAndOwnBlocksReachTheLogOnceThroughTheBackfill) {
  // The rows go straight into the tables, past the service, so the log has not seen any of them
  // when the backfill starts.
  for (const char* id : {"000000000001", "000000000002"}) {
    ASSERT_TRUE(routes_->Upsert(ctx_, Route{.RouteID = id,
                                            .Mode = "http",
                                            .Domain = std::string(id) + ".example.com",
                                            .TargetHost = "10.0.0.5",
                                            .TargetPort = 80,
                                            .Enabled = true}));
  }
  ASSERT_TRUE(blocks_->UpsertBlock(ctx_, Block{.BlockID = "own", .CIDR = "192.0.2.7/32"}));
  ASSERT_TRUE(blocks_->UpsertBlock(
      ctx_, Block{.BlockID = "theirs", .CIDR = "198.51.100.0/24", .OriginSite = "site-b"}));
  auto lines = std::make_shared<keldra::testing::LogLines>();
  BackfillReconciler reconciler(keldra::testing::LoggerInto(lines), raft_, *routes_, blocks_.get());
  reconciler.Run(ctx_);
  // A run with the layer off must not count as done, or the rows would never be submitted once it
  // is switched on.
  EXPECT_FALSE(reconciler.Done()) << "nothing to do while the layer is off";
  EXPECT_TRUE(raft_.upserts.empty());

  raft_.enabled = true;
  // Routes and blocks draw on the same allowance of successful submits, and a retry starts again
  // from the first route. Run one submits one route and fails on the second. Run two submits both,
  // 1 + 2 = 3, and fails on the block. Run three has no limit and submits both routes again, 3 + 2
  // = 5, and the block. Run four would fail at once, but the reconciler is done and submits
  // nothing.
  struct Step {
    int upserts_before_failure;
    const char* logged;          // the line the run adds
    std::size_t routes, blocks;  // submitted so far
    bool done;
  } steps[] = {
      {1, "raft: gateway route backfill failed (will retry)", 1, 0, false},
      {2, "raft: gateway block backfill failed (will retry)", 3, 0, false},
      {-1, "raft: backfilled local gateway routes/blocks into replicated log", 5, 1, true},
      {0, "raft: backfilled local gateway routes/blocks into replicated log", 5, 1, true},
  };
  for (const Step& s : steps) {
    raft_.upserts_before_failure = s.upserts_before_failure;
    reconciler.Run(ctx_);
    EXPECT_EQ(raft_.upserts.size(), s.routes) << s.logged;
    EXPECT_EQ(raft_.block_upserts.size(), s.blocks) << s.logged;
    EXPECT_EQ(reconciler.Done(), s.done) << s.logged;
    EXPECT_EQ(lines->Count(s.logged), 1) << "a done reconciler runs no more";
  }
  ASSERT_EQ(raft_.block_upserts.size(), 1u);
  EXPECT_EQ(raft_.block_upserts[0].BlockID, "own");
  // The routes are submitted in the order of their ids, so the second one comes last.
  EXPECT_EQ(raft_.upserts.back().RouteID, "000000000002");

  raft_.upserts_before_failure = 1;
  auto counted = BackfillLocalGatewayRoutes(ctx_, raft_, *routes_);
  ASSERT_FALSE(counted);
  // The error carries the number of rows submitted before the failure as a typed detail, so
  // callers need not read it out of the message. Here the first of two routes went through, which
  // gives 1.
  EXPECT_EQ(*counted.error().Detail<int>(), 1);
  EXPECT_EQ(counted.error().Message(), "after 1 rows: not committed");
  // Without a block repository there is nothing to submit: the answer is 0 rows and no error, even
  // though the fake has no successful submits left.
  EXPECT_EQ(*BackfillLocalGatewayBlocks(ctx_, raft_, nullptr), 0);
}

// Tests written with TEST_P run only when their suite is instantiated, which is left to this
// macro.
KELDRA_DB_TEST_SUITE(GatewayServiceTest);

}  // namespace
}  // namespace keldra::gateway::engine
