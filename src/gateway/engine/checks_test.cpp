/*
 * Checks which published container ports are offered as routing targets, and what a probe of a
 * single target reports. The first half feeds containers from a fake Docker Engine through the
 * real collector and application builder into a target source, then compares the sorted result.
 * The second half builds a service for each probe and points it at local test servers, a closed
 * port and forbidden addresses. Both halves separate an error from an answer: a host whose
 * inventory fails is left out, and an unreachable target is a normal result with a reason.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "gateway/engine/errors.h"
#include "gateway/engine/service.h"
#include "gateway/engine/target_check.h"
#include "gateway/engine/targets.h"
#include "gateway/engine/testing_fakes.h"
#include "lib/dockerclient/client.h"
#include "metrics/docker/applications.h"
#include "metrics/docker/collector.h"
#include "testing/fake_docker.h"
#include "testing/ports.h"
#include "testing/probe_servers.h"
#include "testing/self_signed.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

using keldra::testing::FakeContainer;
using keldra::testing::FakePort;
using nlohmann::json;

// Pads the number with 'a' to 64 characters, the length of a full Docker id: ID(1) is 63 times 'a'
// followed by 1.
std::string ID(int n) {
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), 'a') + id;
}

// The name gets the leading slash that the Engine reports. Without a project the Compose labels
// are left out, and the container becomes an application of its own, as "dns" does under the name
// Dns.
FakeContainer Container(int n, std::string name, std::string project, std::vector<FakePort> ports) {
  FakeContainer c;
  c.id = ID(n);
  c.names = {"/" + name};
  c.image = "img/" + name + ":1";
  c.ports = std::move(ports);
  if (!project.empty()) {
    c.labels = {{"com.docker.compose.project", project}, {"com.docker.compose.service", name}};
  }
  return c;
}

// The fleet's inventory as the Docker integration collects it from an Engine.
std::vector<metrics::docker::DockerApplication> Collect(keldra::testing::FakeDockerEngine& engine) {
  // Copied into the callback below, which opens its own client to the fake Engine.
  std::string host = engine.Host();
  auto collector = metrics::docker::NewDockerCollector(
      log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false}), {}, {},
      {.processors = 4,
       .open_client = [host] { return dockerclient::Client::New({.Host = host}); }});
  auto m = collector->CollectDockerMetrics(Context::Background());
  // ASSERT_TRUE would not compile in a function that returns a value, so a failure is recorded
  // here and the builder is given a null pointer instead.
  EXPECT_TRUE(m.has_value());
  return metrics::docker::BuildApplications(m ? &*m : nullptr, false);
}

// Only TCP ports published on an IPv4 address may come out, each host port once per host. That
// drops port 9000, which has no public port, both UDP bindings, and 8443, which is bound to IPv6
// alone.
TEST(GatewayTargetsTest, EveryPublishedTCPPortOfTheFleetOnceSorted) {
  keldra::testing::FakeDockerEngine engine;
  engine.AddContainer(
      Container(1, "web", "shop", {{80, 8080, "tcp", "0.0.0.0"}, {9000, 0, "tcp", ""}}));
  // Two containers publishing one host port: the first in application and container order wins.
  engine.AddContainer(Container(2, "api", "shop", {{81, 8080, "tcp", "0.0.0.0"}}));
  engine.AddContainer(Container(3, "dns", "", {{53, 53, "tcp", ""}, {53, 53, "udp", ""}}));
  engine.AddContainer(Container(4, "syslog", "", {{514, 514, "UDP", "0.0.0.0"}}));
  engine.AddContainer(Container(5, "v6only", "", {{443, 8443, "tcp", "::"}}));
  const auto apps = Collect(engine);

  // The hosts are deliberately not in name order. "noaddr" has no IPv4 to route to, "broken" fails
  // to give its inventory, and the upper-case hardware address of "zeta" must come out in lower
  // case.
  std::vector<cluster::hosts::Host> hosts{
      {.ID = 1, .Name = "zeta", .MacAddress = "AA:BB:CC:00:00:01", .IPv4 = "10.0.0.1"},
      {.ID = 2, .Name = "noaddr", .MacAddress = "aa:bb:cc:00:00:02"},
      {.ID = 3, .Name = "broken", .MacAddress = "aa:bb:cc:00:00:03", .IPv4 = "10.0.0.3"},
      {.ID = 4, .Name = "alpha", .MacAddress = "aa:bb:cc:00:00:04", .IPv4 = "10.0.0.4"}};
  auto source = NewDockerTargetSource(
      [&](const Context&) { return Result<std::vector<cluster::hosts::Host>>(hosts); },
      [&](const Context&,
          std::uint64_t id) -> Result<std::vector<metrics::docker::DockerApplication>> {
        // One unreadable inventory costs only that host its targets; the others are still listed.
        if (id == 3) return Failf("inventory unreadable");
        return apps;
      });
  auto targets = source->Targets(Context::Background());
  ASSERT_TRUE(targets) << targets.error().Message();
  std::vector<std::string> seen;
  for (const Target& t : *targets) {
    seen.push_back(t.HostName + "/" + t.App + "/" + std::to_string(t.Port) + "/" + t.Container);
  }
  // Hosts are ordered by name, so alpha precedes zeta despite its higher id. For port 8080 "api"
  // beats "web" although it was added later, because containers are taken in sorted order.
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha/Dns/53/dns", "alpha/Shop/8080/api",
                                            "zeta/Dns/53/dns", "zeta/Shop/8080/api"}));
  ASSERT_EQ(targets->size(), 4u);
  // Both sides are parsed, so key order and spacing do not matter. The private port 81 confirms
  // that the entry is taken from "api" and not from "web", which uses 80.
  EXPECT_EQ(json::parse(ToJson(targets->at(3)).dump()),
            json::parse(R"({"host_id":1,"host_name":"zeta","host_mac":"aa:bb:cc:00:00:01",
    "ipv4":"10.0.0.1","app":"Shop","container":"api","port":8080,"private_port":81,
    "image":"img/api:1"})"));

  // Within one container an IPv6-only binding is passed over for a later IPv4 one of the same
  // port; an application without a display name is named by its project.
  metrics::docker::DockerApplication app{.Project = "proj"};
  app.Containers.push_back(
      {.Name = "/c",
       .Ports = std::vector<metrics::docker::DockerPort>{
           {.PrivatePort = 443, .PublicPort = 8443, .Type = "tcp", .IP = "::"},
           {.PrivatePort = 443, .PublicPort = 8443, .Type = "tcp", .IP = "0.0.0.0"}}});
  auto single = NewDockerTargetSource(
      [&](const Context&) { return Result<std::vector<cluster::hosts::Host>>(hosts); },
      [&](const Context&, std::uint64_t id) {
        // Only host 4 has an application here, so exactly one target can come out.
        return Result<std::vector<metrics::docker::DockerApplication>>(
            id == 4 ? std::vector{app} : std::vector<metrics::docker::DockerApplication>{});
      });
  auto one = single->Targets(Context::Background());
  ASSERT_TRUE(one && one->size() == 1u);
  // The slash is gone from the container name, and with no image set the key is left out entirely.
  EXPECT_EQ(json::parse(ToJson(one->at(0)).dump()),
            json::parse(R"({"host_id":4,"host_name":"alpha","host_mac":"aa:bb:cc:00:00:04",
    "ipv4":"10.0.0.4","app":"proj","container":"c","port":8443,"private_port":443})"));

  // Without the host list there is nothing to go through, so this failure is passed on, unlike
  // that of a single inventory.
  auto failing = NewDockerTargetSource(
      [](const Context&) -> Result<std::vector<cluster::hosts::Host>> {
        return Failf("database is locked");
      },
      [](const Context&, std::uint64_t) {
        return Result<std::vector<metrics::docker::DockerApplication>>(
            std::vector<metrics::docker::DockerApplication>{});
      });
  EXPECT_FALSE(failing->Targets(Context::Background()));

  MemoryConfig config;
  // A service that was given no target source answers with an empty list and no error.
  Service none{ServiceDeps{.Config = &config}};
  auto empty = none.Targets(Context::Background());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

class CheckTargetTest : public ::testing::Test {
 protected:
  // Builds a new service for each call, so that every check can bring its own file of trusted
  // roots.
  Result<TargetCheck> Check(std::string host, std::int64_t port, std::string roots = {}) {
    Service service{ServiceDeps{.Config = &config_, .TrustedRootsFile = std::move(roots)}};
    return service.CheckTarget(Context::Background(), host, "", port);
  }
  MemoryConfig config_;
};

TEST_F(CheckTargetTest, BadInputIsRefused) {
  // A host of spaces counts as missing, and the ports lie just outside the valid range of 1 to
  // 65535.
  for (auto [host, port] : std::vector<std::pair<std::string, std::int64_t>>{
           {"  ", 80}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}}) {
    auto c = Check(host, port);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(kErrValidation));
    EXPECT_EQ(c.error().Message(), "validation error: host and port are required");
  }
}

// Only bad input is an error. A target that cannot be reached gives a successful result with
// Reachable false and a short reason. The address checked is trimmed, and IPv6 is put in brackets
// before the port.
TEST_F(CheckTargetTest, UnreachableAndForbiddenTargetsAreAnswersWithCoarseReasons) {
  // Nothing is expected to listen here, so dialling loopback is refused. The forbidden addresses
  // are turned down before any connection is tried.
  const int closed = keldra::testing::FreePort();
  struct Case {
    std::string host;
    std::string checked;
    std::string error;
  } cases[] = {
      {" 127.0.0.1 ", "127.0.0.1:" + std::to_string(closed), "connection refused"},
      // Link-local and cloud metadata addresses are never dialled, not even behind a name.
      {"169.254.169.254", "169.254.169.254:" + std::to_string(closed), "address not allowed"},
      {"fd00:ec2::254", "[fd00:ec2::254]:" + std::to_string(closed), "address not allowed"},
      {"fd00:ec2::23", "[fd00:ec2::23]:" + std::to_string(closed), "address not allowed"},
      {"fe80::1", "[fe80::1]:" + std::to_string(closed), "address not allowed"},
      {"no-such-host.invalid", "no-such-host.invalid:" + std::to_string(closed), "host not found"},
  };
  for (const Case& c : cases) {
    auto r = Check(c.host, closed);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->Checked, c.checked);
    EXPECT_FALSE(r->Reachable) << c.host;
    EXPECT_EQ(r->Error, c.error) << c.host;
    EXPECT_FALSE(r->TLS);
  }
}

TEST_F(CheckTargetTest, TLSIsDescribedAndTrustedOnlyAgainstTheRoots) {
  // Speaks HTTP without a certificate, so the TLS attempt fails while the target still counts as
  // reachable.
  keldra::testing::HttpTestServer plain(keldra::testing::HttpAnswer{});
  auto r = Check("127.0.0.1", plain.Port());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Reachable);
  EXPECT_EQ(r->Error, "");
  EXPECT_FALSE(r->TLS);
  // The empty error and certificate subject are left out of the JSON, while the two false flags
  // are written.
  EXPECT_EQ(json::parse(ToJson(*r).dump()),
            json::parse(R"({"checked":"127.0.0.1:)" + std::to_string(plain.Port()) +
                        R"(","reachable":true,"tls":false,"cert_trusted":false})"));

  keldra::testing::Pem pem = keldra::testing::MakeSelfSignedForLoopback();
  keldra::testing::HttpTestServer tls(keldra::testing::HttpAnswer{}, pem);
  // The certificate is self-signed and no roots are given, so it is described but not trusted.
  r = Check("127.0.0.1", tls.Port());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Reachable);
  EXPECT_TRUE(r->TLS);
  EXPECT_FALSE(r->CertSubject.empty());
  EXPECT_FALSE(r->CertTrusted);

  keldra::testing::TempDir dir;
  const std::string roots = dir.Path() + "/roots.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the check reads it.
  std::ofstream(roots) << pem.cert;
  // Same server, but its certificate is now among the roots. Being self-signed it is its own
  // issuer, so the chain ends there and it is trusted.
  r = Check("127.0.0.1", tls.Port(), roots);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->CertTrusted);
}

}  // namespace
}  // namespace keldra::gateway::engine
