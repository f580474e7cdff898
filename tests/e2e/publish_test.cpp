// NetBird publishing through the real server: a gateway route exposed through NetBird becomes one
// reverse-proxy service in a stand-in NetBird management, and a server killed at either side of
// the create (after recording its intent, and after NetBird made the service but before the
// answer was recorded) converges after its restart to that one service, never a second.
#include <csignal>

#include "cluster_nodes.h"
#include "lib/db/database.h"
#include "testing/fake_netbird.h"

namespace keldra::e2e {
namespace {

using json = nlohmann::json;
using testing::FakeNetBird;
using namespace std::chrono_literals;

constexpr const char* kToken = "nbp_e2e_publish_token";

class PublishE2ETest : public ServerFixture {
 protected:
  void Boot() {
    Start(WithSecrets({{"KELDRA_TLS", "off"}, {"KELDRA_NETBIRD_POLL_INTERVAL", "2s"}}));
  }
  // The route's stored NetBird state, as this node's table holds it.
  json State(const std::string& domain) {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    if (!db) return nullptr;
    std::string text;
    (void)(*db)->With([&](db::Session& s) -> Status {
      soci::indicator ind = soci::i_null;
      s.Sql() << "SELECT netbird_state FROM gateway_routes WHERE domain = :d",
          soci::use(domain, "d"), soci::into(text, ind);
      if (ind != soci::i_ok) text.clear();
      return Ok();
    });
    return json::parse(text, nullptr, false);
  }
  std::vector<json> ServicesFor(const FakeNetBird& nb, const std::string& domain) {
    std::vector<json> out;
    for (const auto& s : nb.Get("/reverse-proxies/services")) {
      if (s.value("domain", "") == domain) out.push_back(s);
    }
    return out;
  }
  bool Posted(const FakeNetBird& nb, std::size_t after) {
    auto seen = nb.Requests();
    for (std::size_t i = after; i < seen.size(); ++i) {
      if (seen[i] == "POST /api/reverse-proxies/services") return true;
    }
    return false;
  }
  void Kill() {
    ::kill(server_->Pid(), SIGKILL);
    (void)server_->Wait(30s);
    server_.reset();
  }
  void Expose(Browser& admin, const std::string& domain) {
    auto r = admin.Post("/api/v1/gateway/routes", json{{"domain", domain},
                                                       {"target_host", "100.64.0.9"},
                                                       {"target_port", 8080},
                                                       {"exposure", "netbird"}}
                                                      .dump());
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Body(r)["route"]["netbird"]["mode"], "http");
  }
  // Settled: exactly one service for the domain, recorded by its route.
  bool Settled(const FakeNetBird& nb, const std::string& domain) {
    auto services = ServicesFor(nb, domain);
    json st = State(domain);
    return services.size() == 1 && st.is_object() &&
           st.value("service_id", "") == services[0]["id"];
  }
};

TEST_F(PublishE2ETest, AKilledServerConvergesWithoutADuplicateService) {
  FakeNetBird nb(kToken);
  nb.SetPeers({{.id = "p-app", .name = "app", .ip = "100.64.0.9"}});
  Boot();
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  auto r = admin.Post("/api/v1/connectors/netbird",
                      json{{"endpoint", nb.URL()}, {"secret", kToken}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;

  // A plain publication first.
  Expose(admin, "plain.example.com");
  ASSERT_TRUE(Eventually([&] { return Settled(nb, "plain.example.com"); }, 60s))
      << nb.Get("/reverse-proxies/services").dump() << State("plain.example.com").dump();
  EXPECT_TRUE(ServicesFor(nb, "plain.example.com")[0]["name"].get<std::string>().starts_with(
      "keldra:standalone-"));
  json shown = Body(admin.Get("/api/v1/gateway"))["routes"][0]["netbird_state"];
  EXPECT_EQ(shown["status"], "active") << shown.dump();

  // Killed after the intent is recorded, while NetBird has not made the service yet.
  nb.SetHang("/reverse-proxies/services", 10min, "POST");
  std::size_t before = nb.Requests().size();
  Expose(admin, "intent.example.com");
  ASSERT_TRUE(Eventually(
      [&] {
        json st = State("intent.example.com");
        return Posted(nb, before) && st.is_object() && !st.value("creating", "").empty();
      },
      60s))
      << State("intent.example.com").dump();
  Kill();
  EXPECT_TRUE(ServicesFor(nb, "intent.example.com").empty());
  nb.SetHang("", 0ms);
  Boot();
  ASSERT_TRUE(Eventually([&] { return Settled(nb, "intent.example.com"); }, 60s))
      << nb.Get("/reverse-proxies/services").dump() << State("intent.example.com").dump();

  // Killed after NetBird made the service, before its answer arrived.
  Browser again(port_);
  ASSERT_EQ(again
                .Post("/api/v1/auth/login",
                      json{{"email", "admin@example.com"}, {"password", "adminpass1"}}.dump())
                .status,
            200);
  nb.DropAfterNextWrite(10min);
  before = nb.Requests().size();
  Expose(again, "answer.example.com");
  ASSERT_TRUE(Eventually(
      [&] { return Posted(nb, before) && ServicesFor(nb, "answer.example.com").size() == 1; }, 60s))
      << nb.Get("/reverse-proxies/services").dump();
  Kill();
  Boot();
  ASSERT_TRUE(Eventually([&] { return Settled(nb, "answer.example.com"); }, 60s))
      << nb.Get("/reverse-proxies/services").dump() << State("answer.example.com").dump();
  EXPECT_EQ(nb.Get("/reverse-proxies/services").size(), 3u);
  // The token never reaches a route's state.
  for (const char* d : {"plain.example.com", "intent.example.com", "answer.example.com"}) {
    EXPECT_EQ(State(d).dump().find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace keldra::e2e
