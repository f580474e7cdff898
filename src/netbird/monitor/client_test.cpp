/*
 * Drives the NetBird client against an in-process fake server and checks both what a call returns
 * and which requests reached the server. A typical test seeds the fake with data or queues
 * failures, makes calls through a client with short waits, then compares results, error texts and
 * the request log. The log is what tells a retried call from one made once, so tests that count
 * requests clear it first where earlier calls would be included. The redirect test runs two plain
 * loopback servers instead, and the elapsed-time test needs no server.
 */
#include "netbird/monitor/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/fake_netbird.h"
#include "testing/loopback_server.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetBird;

// Short enough for tests that run into both waits: two timed-out attempts and the back-off between
// them take about 300 + 20 + 300 = 620 ms, against 122 s with the default options.
constexpr ClientOptions kQuick{.timeout = 300ms, .backoff = 20ms};

// GoogleTest builds a new fixture for each test, so seeded data, queued failures and logged
// requests do not carry over from one test to the next. Within one test they do, also across
// several clients, because the state sits in the fake.
class ClientTest : public ::testing::Test {
 protected:
  // The default token is one the fake accepts; a different one is answered with 401.
  Client NewClient(std::string token = "nbp_fake_token") const {
    return Client::New(fake.URL(), std::move(token), kQuick);
  }
  FakeNetBird fake;
  Context ctx = Context::Background();
};

TEST_F(ClientTest, SendsTheTokenAndSameURLsWhateverTrailingSlashes) {
  fake.SetPeers({{.id = "p1", .name = "web", .ip = "100.64.0.1"}});
  for (std::string endpoint : {fake.URL(), fake.URL() + "/", fake.URL() + "///"}) {
    // The log is compared as a whole below, so requests from the previous endpoint spelling must
    // be gone.
    fake.ClearRequests();
    auto peers = Client::New(endpoint, "nbp_fake_token", kQuick).Peers(ctx);
    ASSERT_TRUE(peers) << peers.error().Message();
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ(peers->front().IP, "100.64.0.1");
    EXPECT_EQ(fake.Requests(), std::vector<std::string>{"GET /api/peers"});
    EXPECT_EQ(fake.Authorizations(), std::vector<std::string>{"Token nbp_fake_token"});
  }
}

// The slash has to become %2F and the space %20. Left as it is, the slash would split the id into
// two path segments and address another URL.
TEST_F(ClientTest, EscapesAnIdAsOnePathSegment) {
  auto routers = NewClient().NetworkRouters(ctx, "net/1 x");
  ASSERT_TRUE(routers) << routers.error().Message();
  EXPECT_EQ(fake.Requests(), std::vector<std::string>{"GET /api/networks/net%2F1%20x/routers"});
}

// NetBird's answers are read leniently: a member of another type than the one relied on is
// taken where it reads as that type and left at its zero value otherwise, never an error.
TEST_F(ClientTest, AnswersAreReadLeniently) {
  using nlohmann::json;
  // Mixes values that convert with values that do not: the text "true" reads as a bool, while the
  // number 7 as a name and 5 as a time leave the zero value. In the groups list the bare 7 is
  // dropped and the object after it is kept, hence one group below.
  fake.Set("/peers", json::array({{{"id", "p1"},
                                   {"connected", "true"},
                                   {"name", 7},
                                   {"last_seen", 5},
                                   {"groups", {7, {{"id", "g1"}, {"name", nullptr}}}},
                                   {"network_addresses", {{{"mac", "AA"}, {"net_ip", 1}}}}}}));
  fake.Set("/accounts", json::array({{{"id", "a1"},
                                      {"settings",
                                       {{"peer_login_expiration_enabled", true},
                                        {"peer_login_expiration", "86400"}}}}}));
  Client c = NewClient();
  auto peers = c.Peers(ctx);
  ASSERT_TRUE(peers) << peers.error().Message();
  ASSERT_EQ(peers->size(), 1u);
  const APIPeer& p = peers->front();
  EXPECT_EQ(p.ID, "p1");
  EXPECT_TRUE(p.Connected);
  EXPECT_EQ(p.Name, "");
  EXPECT_EQ(p.LastSeen, TimePoint{});
  ASSERT_EQ(p.Groups.size(), 1u);
  EXPECT_EQ(p.Groups[0].ID, "g1");
  ASSERT_EQ(p.NetworkAddresses.size(), 1u);
  EXPECT_EQ(p.NetworkAddresses[0].MAC, "AA");
  EXPECT_EQ(p.NetworkAddresses[0].NetIP, "");
  auto accounts = c.Accounts(ctx);
  ASSERT_TRUE(accounts) << accounts.error().Message();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_TRUE(accounts->front().Settings.PeerLoginExpirationEnabled);
  EXPECT_EQ(accounts->front().Settings.PeerLoginExpiration, 86400);
}

// Each row queues exactly as many failures as the client makes failing attempts, so nothing is
// left over for the next row on the shared fake. An empty server message makes the error text fall
// back to the reason phrase, and a message with surrounding spaces is trimmed.
TEST_F(ClientTest, ReadFailures) {
  struct Case {
    const char* name;
    int status;
    int times;
    std::string message;
    std::string want;  // error text; empty: success
    // Attempts expected at the server: 2 where the status is retried, 1 where the first answer
    // stands.
    std::size_t requests;
  };
  const Case cases[] = {
      {"5xx once is retried", 503, 1, "", "", 2},
      {"5xx twice stands, reason phrase", 503, 2, "",
       "netbird: GET /peers: 503 Service Unavailable", 2},
      {"5xx twice stands, server message", 502, 2, "upstream down",
       "netbird: GET /peers: 502 upstream down", 2},
      {"4xx is not retried", 400, 1, "bad", "netbird: GET /peers: 400 bad", 1},
      {"403 is an auth error at once", 403, 1, "  no rights  ",
       "netbird: authentication failed (403): no rights", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    fake.FailNext("GET", "/peers", c.status, c.times, c.message);
    auto peers = NewClient().Peers(ctx);
    EXPECT_EQ(fake.Requests().size(), c.requests);
    if (c.want.empty()) {
      EXPECT_TRUE(peers) << peers.error().Message();
      continue;
    }
    ASSERT_FALSE(peers);
    EXPECT_EQ(peers.error().Message(), c.want);
    EXPECT_EQ(IsAuthError(peers.error()), c.status == 403);
  }
}

TEST_F(ClientTest, AWrongTokenIsAnAuthErrorThatNeverQuotesTheToken) {
  auto peers = NewClient("nbp_wrong_secret").Peers(ctx);
  ASSERT_FALSE(peers);
  const auto* auth = peers.error().Detail<AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->StatusCode, 401);
  EXPECT_EQ(auth->Message, "token invalid");
  EXPECT_EQ(peers.error().Message(), "netbird: authentication failed (401): token invalid");
  EXPECT_EQ(peers.error().Message().find("nbp_wrong_secret"), std::string::npos);
  // One request shows that a 401 is not retried.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(ClientTest, NotFoundMeansNoneOnRoutesAndReverseProxy) {
  fake.Set("/routes", nullptr);
  fake.FailNext("GET", "/routes", 404);
  auto routes = NewClient().Routes(ctx);
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_TRUE(routes->empty());

  fake.SetNoReverseProxy(true);
  auto services = NewClient().ReverseProxyServices(ctx);
  ASSERT_TRUE(services) << services.error().Message();
  EXPECT_FALSE(services->Available);

  // The same status on a path without the "none" meaning is an error, which callers recognise by
  // the sentinel.
  fake.FailNext("GET", "/groups", 404);
  auto groups = NewClient().Groups(ctx);
  ASSERT_FALSE(groups);
  EXPECT_TRUE(groups.error().Is(kErrNotFound));
}

TEST_F(ClientTest, ATimeOutTwiceIsNoAnswerWithTheWholeTimeSpent) {
  // The hang outlasts the 300 ms limit of both attempts, so neither gets an answer.
  fake.SetHang("/peers", 2s);
  auto peers = NewClient().Peers(ctx);
  ASSERT_FALSE(peers);
  // Only the start is compared, since the elapsed time after it varies between runs.
  EXPECT_TRUE(peers.error().Message().starts_with("netbird: GET /peers: no answer after "))
      << peers.error().Message();
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(ClientTest, ACancelledCallerGetsNoSecondAttempt) {
  fake.FailNext("GET", "/peers", 500, 2);
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // The long back-off makes a client that ignored the cancellation stall noticeably. The empty log
  // below shows that not even the first attempt reached the server.
  auto peers = Client::New(fake.URL(), "nbp_fake_token", {.backoff = 10s}).Peers(cancelled);
  ASSERT_FALSE(peers);
  EXPECT_TRUE(peers.error().Message().starts_with("netbird: GET /peers: no answer after"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(ClientRedirects, AreNeverFollowedSoTheTokenStaysWithTheServerItWasGivenFor) {
  // Declared before the servers because a handler refers to it; locals are destroyed in reverse
  // order, so it outlives both.
  std::atomic<int> elsewhere = 0;
  testing::LoopbackServer other([&](http::Request&, http::Response& resp) {
    ++elsewhere;
    resp.SetJSON(200, "[]");
  });
  testing::LoopbackServer redirecting([&](http::Request&, http::Response& resp) {
    resp.Redirect(302, "http://127.0.0.1:" + std::to_string(other.Port()) + "/api/peers");
  });
  auto peers =
      Client::New("http://127.0.0.1:" + std::to_string(redirecting.Port()), "nbp_secret", kQuick)
          .Peers(Context::Background());
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().Message(), "netbird: GET /peers: 302 Found");
  EXPECT_EQ(elsewhere, 0);
}

TEST(FormatElapsed, RoundsToTenthsWithUnits) {
  EXPECT_EQ(FormatElapsed(2500ms), "2.5s");
  // 24.49 tenths round down to 24, so the result is the nearest tenth and not the next one up.
  EXPECT_EQ(FormatElapsed(2449ms), "2.4s");
  EXPECT_EQ(FormatElapsed(60100ms), "1m0.1s");
  EXPECT_EQ(FormatElapsed(122s), "2m2s");
  // A zero minutes part is kept between hours and seconds, while a zero tenth is left out.
  EXPECT_EQ(FormatElapsed(3600s + 5s), "1h0m5s");
}

TEST_F(ClientTest, MeshWritesSendListsAndOmitEmptyMembers) {
  Client c = NewClient();
  // The group lists are left unset here and in the next call; they must arrive as empty arrays,
  // not as null or missing members.
  ASSERT_TRUE(c.CreateSetupKey(ctx, {.Name = "k", .Type = "one-off"}));
  ASSERT_TRUE(c.CreateNetworkResource(ctx, "n1", {.Name = "r", .Address = "10.0.0.0/24"}));
  ASSERT_TRUE(c.CreateNetworkRouter(ctx, "n1", {.Peer = "p1", .Metric = 9999}));
  ASSERT_TRUE(c.CreateNetworkRouter(ctx, "n1", {.PeerGroups = {"g1"}}));
  auto key = fake.Get("/setup-keys").at(0);
  EXPECT_EQ(key.at("auto_groups"), nlohmann::json::array());
  EXPECT_EQ(fake.Get("/networks/n1/resources").at(0).at("groups"), nlohmann::json::array());
  auto routers = fake.Get("/networks/n1/routers");
  // Each router names either a peer or peer groups, and the unset one must be absent from the
  // body, not sent empty.
  EXPECT_FALSE(routers.at(0).contains("peer_groups"));
  EXPECT_FALSE(routers.at(1).contains("peer"));
}

TEST_F(ClientTest, MeshDeletes) {
  Client c = NewClient();
  fake.SetDeleteNotFound(true);
  EXPECT_TRUE(c.DeleteGroup(ctx, "gone")) << "deleting what is gone succeeds";
  fake.SetDeleteNotFound(false);
  fake.FailNext("DELETE", "/groups/", 409, 1, "group is in use");
  auto st = c.DeleteGroup(ctx, "g1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "netbird: DELETE /groups/g1: 409 group is in use");
  EXPECT_FALSE(IsGone(st.error()));
  fake.FailNext("DELETE", "/peers/", 500, 1, "");
  // A single failure is queued, so a second attempt would have succeeded; the error itself proves
  // there was none.
  EXPECT_FALSE(c.DeletePeer(ctx, "p1")) << "mesh writes are never retried";
  EXPECT_EQ(fake.Requests().back(), "DELETE /api/peers/p1");
}

TEST_F(ClientTest, AWriteWhoseAnswerIsLostIsNotRepeated) {
  fake.DropAfterNextWrite(1s);
  // The deadline comes from the context because the client's own timeout option covers reads and
  // reverse-proxy service calls, not mesh writes. The read afterwards uses the fixture's context,
  // as this one has run out by then.
  auto [short_ctx, cancel] = WithTimeout(ctx, 300ms);
  auto created = NewClient().CreateGroup(short_ctx, "keldra");
  ASSERT_FALSE(created);
  // The next read shows the one group the server made; the caller reconciles from it.
  auto groups = NewClient().Groups(ctx);
  ASSERT_TRUE(groups) << groups.error().Message();
  // A repeated create would show up here as a second group.
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().Name, "keldra");
}

TEST_F(ClientTest, ReverseProxyServiceCalls) {
  Client c = NewClient();
  fake.Set("/reverse-proxies/services",
           nlohmann::json::array(
               {{{"id", "s1"},
                 {"domain", "a.example"},
                 {"extra", 7},
                 {"auth", {{"bearer_auth", {{"enabled", true}, {"distribution_groups", {"g1"}}}}}},
                 {"targets", {{{"host", "10.0.0.5"}, {"port", 8080}}}}}}));
  auto list = c.ListServices(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->Items.size(), 1u);
  // The seeded service has no mode, so this is the client's default.
  EXPECT_EQ(list->Items[0].Mode, "http");
  EXPECT_EQ(list->Items[0].Raw.at("extra"), 7);
  EXPECT_EQ(list->Items[0].Auth.BearerAuth.DistributionGroups, std::vector<std::string>{"g1"});
  EXPECT_EQ(list->Items[0].Targets.at(0).Port, 8080);

  // One 502 on an update is absorbed by the retry; the same single failure on the create further
  // down has to reach the caller.
  fake.FailNext("PUT", "/reverse-proxies/services/s1", 502, 1);
  auto updated = c.UpdateService(ctx, "s1", {{"domain", "b.example"}});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->Domain, "b.example");

  fake.ClearRequests();
  fake.FailNext("POST", "/reverse-proxies/services", 502, 1);
  auto created = c.CreateService(ctx, {{"domain", "c.example"}});
  ASSERT_FALSE(created);
  EXPECT_EQ(fake.Requests().size(), 1u) << "a create is made exactly once";
  const auto* api = created.error().Detail<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 502);

  // No service has this id, and the delete still counts as done.
  EXPECT_TRUE(c.DeleteService(ctx, "nope"));

  fake.SetNoReverseProxy(true);
  created = c.CreateService(ctx, {{"domain", "c.example"}});
  ASSERT_FALSE(created);
  api = created.error().Detail<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Message, "this NetBird management has no reverse proxy");
  EXPECT_TRUE(api->Client());
}

}  // namespace
}  // namespace keldra::netbird
