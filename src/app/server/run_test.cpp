#include "app/server/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/server/server_routes.h"
#include "testing/temp_dir.h"

namespace keldra::app::server {
namespace {

TEST(ListenAddr, NormalisesWhatAddrHolds) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"", ":8080"},
      {"   ", ":8080"},
      {"8080", ":8080"},
      {" 9090\t", ":9090"},
      {":7000", ":7000"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {" 0.0.0.0:80 ", "0.0.0.0:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(listenAddr(c.addr), c.want) << '"' << c.addr << '"';
}

TEST(serverDataDirFor, DataDirThenContainerThenWorkingDirectory) {
  keldra::testing::TempDir host;       // no container markers
  keldra::testing::TempDir container;  // looks like the inside of a container
  container.WriteFile(".dockerenv", "");
  const std::string cwd_data = (std::filesystem::current_path() / "data").string();

  struct Case {
    std::optional<std::string> data_dir;
    const std::string* root;
    std::string want;
  } cases[] = {
      {"/srv/keldra", &host.Path(), "/srv/keldra"},
      {"/srv/keldra", &container.Path(), "/srv/keldra"},
      {" /srv/spaced ", &host.Path(), " /srv/spaced "},  // taken as it is
      {"", &container.Path(), "/app/data"},
      {std::nullopt, &container.Path(), "/app/data"},
      {std::nullopt, &host.Path(), cwd_data},
      {"", &host.Path(), cwd_data},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverDataDirFor(c.data_dir.value_or(""), *c.root), c.want)
        << c.data_dir.value_or("<unset>");
  }
}

TEST(RequestStop, NeverBlocksHoweverOftenItIsCalled) {
  // Nobody reads the requests here: a request that waited for a reader would hang the test.
  for (int i = 0; i < 200000; ++i) RequestStop();
  SUCCEED();
}

// From a container, the machine's address is the host's: its /proc (HOST_PROC) shows the host's
// own routes and addresses, where the container's would show the bridge's.
TEST(HintSources, TheMachinesAddressIsTheHostsDefaultRouteAddress) {
  keldra::testing::TempDir host;
  host.WriteFile(
      "proc/1/net/route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "br-1\t000012AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  host.WriteFile("proc/1/net/fib_trie",
                 "Main:\n"
                 "  +-- 0.0.0.0/0 3 0 4\n"
                 "     +-- 172.16.0.0/14 3 0 6\n"
                 "        |-- 172.18.0.1\n"
                 "           /32 host LOCAL\n"
                 "     +-- 192.0.2.0/24 2 0 2\n"
                 "        |-- 192.0.2.2\n"
                 "           /32 host LOCAL\n");
  config::Config cfg;
  cfg.HostNetwork = [&host] {
    return platform::hostnet::HostTrees{.proc = host.Join("proc"), .sys = host.Join("sys")};
  };
  const platform::setup::HintSources sources = HintSourcesOf(cfg);
  ASSERT_TRUE(sources.host_primary_ipv4);
  EXPECT_EQ(sources.host_primary_ipv4(), "192.0.2.2");
  EXPECT_EQ(platform::setup::DetectMachineHints(Context::Background(), sources).suggested_ipv4,
            "192.0.2.2");
  // A pinned address still wins.
  cfg.Setup.pinned_ipv4 = "10.0.0.7";
  EXPECT_EQ(
      platform::setup::DetectMachineHints(Context::Background(), HintSourcesOf(cfg)).suggested_ipv4,
      "10.0.0.7");
}

}  // namespace
}  // namespace keldra::app::server
