/*
 * Runs a source built by NewProxyRouteSource over real route rows and an in-memory config, and
 * checks which routes come out and with what scheme, ports and URL. SetUp builds the repository
 * and the source once; the test then adds eight routes and changes only the config text between
 * calls. That works because the source holds references to both and reads them afresh on each
 * call.
 */
#include "gateway/engine/proxy_route_source.h"

#include <gtest/gtest.h>

#include "gateway/engine/testing_fakes.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"

namespace keldra::gateway::engine {
namespace {

using metrics::docker::traefikRoute;
using nlohmann::json;

// The gateway's routes as the container view sees them, over real route rows.
class ProxyRouteSourceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again here
    // before the database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    routes_ = NewRepository(Db());
    // The source keeps references to config_ and *routes_, so later changes to config_.value reach
    // it without rebuilding.
    source_ = NewProxyRouteSource(config_, *routes_, log::Logger());
  }
  // Fills what a case leaves out: the name from the domain, mode "http" and target port 8080. A
  // failed ASSERT ends this helper, not the test that called it.
  void Add(Route r) {
    r.Name = r.Domain;
    if (r.Mode.empty()) r.Mode = "http";
    if (r.TargetPort == 0) r.TargetPort = 8080;
    ASSERT_TRUE(routes_->Upsert(ctx_, r));
  }
  std::vector<std::string> URLs() {
    std::vector<std::string> out;
    for (const traefikRoute& r : source_(ctx_)) out.push_back(r.URL());
    return out;
  }

  std::unique_ptr<Repository> routes_;
  MemoryConfig config_;
  // Declared after the repository and config it refers to, so it is destroyed before them.
  metrics::docker::ProxyRouteSource source_;
  Context ctx_ = Context::Background();
};

TEST_P(ProxyRouteSourceTest, PublishedRoutesBecomeProxyRoutes) {
  Add({.RouteID = "a",
       .Domain = "app.example.com",
       .TargetHost = "10.0.0.5",
       .TLS = true,
       .Enabled = true});
  Add({.RouteID = "b",
       .Domain = "api.example.com",
       .TargetHost = "api",
       .TargetPort = 9000,
       .Enabled = true});
  Add({.RouteID = "c", .Domain = "v6.example.com", .TargetHost = "fd00::5", .Enabled = true});
  // Stream and redirect routes are listed too, since the source leaves out only disabled,
  // passthrough and wildcard ones.
  Add({.RouteID = "d",
       .Mode = "stream",
       .Domain = "db.example.com",
       .TargetHost = "db",
       .Enabled = true});
  Add({.RouteID = "e",
       .Mode = "redirect",
       .Domain = "old.example.com",
       .TargetHost = "x",
       .Enabled = true});
  // Never published as a container's address.
  Add({.RouteID = "f", .Domain = "off.example.com", .TargetHost = "api", .Enabled = false});
  Add({.RouteID = "g",
       .Mode = "passthrough",
       .Domain = "tls.example.com",
       .TargetHost = "api",
       .Enabled = true});
  Add({.RouteID = "h", .Domain = "*.example.com", .TargetHost = "api", .Enabled = true});

  config_.value = json{{"enabled", false}, {"mode", "managed"}, {"node_mac", "aa"}}.dump();
  EXPECT_TRUE(source_(ctx_).empty()) << "a gateway that is off publishes nothing";

  config_.value = json{
      {"enabled", true},
      {"mode", "managed"},
      {"node_mac", "aa"},
      {"http_port", 8080},
      {"https_port",
       443}}.dump();
  auto got = source_(ctx_);
  // Eight rows less the disabled, passthrough and wildcard ones leave five.
  ASSERT_EQ(got.size(), 5u);
  // Repository order: by domain.
  EXPECT_EQ(got[0], (traefikRoute{.Host = "api.example.com",
                                  .Scheme = "http",
                                  .UpstreamHost = "api",
                                  .PublicPort = 8080,
                                  .UpstreamPort = 9000,
                                  .UpstreamIsIP = false}));
  EXPECT_EQ(got[1], (traefikRoute{.Host = "app.example.com",
                                  .Scheme = "https",
                                  .UpstreamHost = "10.0.0.5",
                                  .PublicPort = 443,
                                  .UpstreamPort = 8080,
                                  .UpstreamIsIP = true}));
  EXPECT_TRUE(got[4].UpstreamIsIP) << "an IPv6 target is an address too";
  // Port 443 is left out of the https URL, while 8080 is spelled out for http.
  EXPECT_EQ(URLs(),
            (std::vector<std::string>{"http://api.example.com:8080", "https://app.example.com",
                                      "http://db.example.com:8080", "http://old.example.com:8080",
                                      "http://v6.example.com:8080"}));

  config_.value = json{{"enabled", true}, {"mode", "managed"}, {"node_mac", "aa"}}.dump();
  EXPECT_EQ(URLs()[0], "http://api.example.com") << "no port configured, none in the URL";

  // Both ports are configured here, yet external mode must give 0 for TLS and plain routes alike.
  config_.value = json{{"enabled", true},         {"mode", "external"}, {"node_mac", "aa"},
                       {"dynamic_dir", "/srv/t"}, {"http_port", 8080},  {"https_port", 8443}}
                      .dump();
  for (const traefikRoute& r : source_(ctx_)) EXPECT_EQ(r.PublicPort, 0) << r.Host;

  // A config that does not parse gives an empty list, just as a gateway that is off does.
  config_.value = "{not json";
  EXPECT_TRUE(source_(ctx_).empty());
}

KELDRA_DB_TEST_SUITE(ProxyRouteSourceTest);

}  // namespace
}  // namespace keldra::gateway::engine
