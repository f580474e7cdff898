/*
 * Checks the /proc parsers on literal table text and MachineListeningPorts on files written to a
 * temporary directory, so results don't depend on the machine's sockets or routes, save for the
 * last port check, which reads this process's own tables. Table supplies the header line for the
 * route tests. The matching test runs parseHostRoutes first, so it covers both functions together.
 */
#include "platform/hostnet/host_namespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace keldra::platform::hostnet {
namespace {

// Blanks around the value and a trailing slash must not turn this process's /proc into a host
// mount, while /proc2 shows that the comparison is on the whole path, not a prefix.
TEST(HostPid1NetTest, OnlyAMountedHostProcCounts) {
  struct Case {
    const char* host_proc;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"/proc", std::nullopt},
      {" /proc\n", std::nullopt},
      {"/proc/", std::nullopt},
      {"/host/proc", "/host/proc/1/net"},
      {" /host/proc/ ", "/host/proc/1/net"},
      {"/proc2", "/proc2/1/net"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostPid1Net(c.host_proc), c.want) << c.host_proc;
}

// Lines as the kernel writes them: listening sockets on any address, on loopback and on one
// address (IPv4 and IPv6), next to an established connection and a socket in TIME_WAIT whose
// ports must not count.
constexpr const char* kTCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "2 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 "
    "3 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:2383 0100007F:1F90 06 00000000:00000000 03:00000A1B 00000000     0        0 "
    "0 3 0000000000000000\n";
// The IPv6 address is 32 hex digits, but the port still follows the last colon: 0050 is 80.
constexpr const char* kTCP6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 4 1 0000000000000000 100 0 0 10 0\n";

TEST(ListeningPortsTest, OnlyListeningSocketsCountWhateverTheirAddress) {
  // Hex 0016 is 22 and 1F90 is 8080; 9C40 (40000) is in state 01 and 2383 (9091) in state 06, so
  // both stay out.
  EXPECT_EQ(parseListeningTCPPorts(kTCP), (std::set<int>{22, 8080}));
  EXPECT_EQ(parseListeningTCPPorts(kTCP6), (std::set<int>{80}));
  // The header alone, nothing, and lines cut short hold no port.
  EXPECT_TRUE(parseListeningTCPPorts("  sl  local_address rem_address   st\n").empty());
  EXPECT_TRUE(parseListeningTCPPorts("").empty());
  // The first row has no colon in its local address, the second has one but no hex digits after
  // it; both are in state 0A, so they get past the state check.
  EXPECT_TRUE(
      parseListeningTCPPorts("header\n   0: 00000000 00000000:0000 0A\n   1: x:zz y 0A\n").empty());
}

// The directory loses its tables one at a time, so the order of the removals matters: both, IPv4
// alone, then none.
TEST(ListeningPortsTest, TheHostsTablesThroughItsMountedProcElseOwnAndNoneIsAFailure) {
  testing::TempDir root;
  const std::string host_proc = root.Join("host/proc");
  std::filesystem::create_directories(host_proc + "/1/net");
  std::ofstream(host_proc + "/1/net/tcp") << kTCP;
  std::ofstream(host_proc + "/1/net/tcp6") << kTCP6;
  auto both = MachineListeningPorts(host_proc);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(*both, (std::set<int>{22, 80, 8080}));
  // A machine without IPv6 has no tcp6 table: the IPv4 one alone answers.
  std::filesystem::remove(host_proc + "/1/net/tcp6");
  auto v4 = MachineListeningPorts(host_proc);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::set<int>{22, 8080}));
  std::filesystem::remove(host_proc + "/1/net/tcp");
  // With a host path given, no readable table is an error; falling back to this process's own
  // would report the wrong namespace's ports.
  EXPECT_FALSE(MachineListeningPorts(host_proc));
  // Without a host-mounted /proc, this process's own tables answer.
  EXPECT_TRUE(MachineListeningPorts(""));
}

// The header stands in front because the first line is not a route. Rows are tab-separated, with
// the bytes of an address reversed, so 0102010A is 10.1.2.1.
std::string Table(std::initializer_list<const char*> lines) {
  std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\n";
  for (const char* l : lines) (text += l) += "\n";
  return text;
}

// Bit 0 of the flags column marks a route as up: 0003 and 0001 are, 0002 and 0000 are not. The
// metric is not consulted; file order decides.
TEST(ParseHostRoutesTest, FirstUpDefaultNamesTheDefaultInterface) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_default;
    std::size_t want_routes;
  } cases[] = {
      {"two defaults: the first line wins",
       Table({"eno1\t00000000\t0102010A\t0003\t0\t0\t100\t00000000\t0",
              "wlp2s0\t00000000\t0132A8C0\t0003\t0\t0\t600\t00000000\t0"}),
       "eno1", 0},
      {"a default route that is down is ignored",
       Table({"eno1\t00000000\t0102010A\t0002\t0\t0\t100\t00000000\t0",
              "wlp2s0\t00000000\t0132A8C0\t0003\t0\t0\t600\t00000000\t0"}),
       "wlp2s0", 0},
      {"a route that is down is ignored",
       Table({"eth0\t0002A8C0\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0",
              "eth1\t0003A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0"}),
       "", 1},
      {"no usable route", Table({"eth0\t0002A8C0\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0"}), "", 0},
  };
  for (const Case& c : cases) {
    HostRoutes got = parseHostRoutes(c.text);
    EXPECT_EQ(got.default_iface, c.want_default) << c.name;
    EXPECT_EQ(got.routes.size(), c.want_routes) << c.name;
  }
}

TEST(ParseHostRoutesTest, NetworkIsMaskedAndPrefixLengthKnown) {
  HostRoutes got = parseHostRoutes(Table({
      "eth0\t0502A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0",  // 192.168.2.5 under /24
      "eth1\t0000000A\t00000000\t0001\t0\t0\t0\t00FF00FF\t0",  // mask 255.0.255.0
  }));
  ASSERT_EQ(got.routes.size(), 2u);
  EXPECT_EQ(got.routes[0].ipnet.ip.String(), "192.168.2.0");
  EXPECT_EQ(got.routes[0].ones, 24);
  EXPECT_EQ(got.routes[1].ones, 0);
  EXPECT_TRUE(got.routes[1].ipnet.Contains(*sys::ParseIPv4("10.9.0.9")))
      << "a non-contiguous mask still decides containment";
}

// eno1 and eno2 share one network, as do wg0 and wg1, so the expected names also show that a tie
// goes to the earlier line.
TEST(MatchRouteIfaceTest, LongestPrefixThenFileOrder) {
  HostRoutes routes = parseHostRoutes(Table({
      "tun0\t0000010A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0",  // 10.1.0.0/16
      "eno1\t0002010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0",  // 10.1.2.0/24
      "eno2\t0002010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0",  // 10.1.2.0/24 again
      "wg0\t0032A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0",   // 192.168.50.0/24
      "wg1\t0032A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0",   // same length, later
  }));
  struct Case {
    const char* ip;
    std::optional<std::string> want;
  } cases[] = {
      {"10.1.2.30", "eno1"},     // the /24 beats the earlier /16
      {"10.1.200.5", "tun0"},    // only the /16 contains it
      {"192.168.50.12", "wg0"},  // equal lengths: the earlier line
      {"172.16.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchRouteIface(routes.routes, *sys::ParseIPv4(c.ip)), c.want) << c.ip;
  }
}

TEST(ParseLocalIPv4sTest, LoopbackDroppedAndRepeatsListedOnce) {
  std::string_view table =
      "  +-- 0.0.0.0/0 3 0 5\n"
      "     +-- 10.0.0.0/24 2 0 2\n"
      "        |-- 10.0.0.5\n"
      "           /32 host LOCAL\n"
      "     +-- 127.0.0.0/8 2 0 2\n"
      "        |-- 127.0.0.1\n"
      "           /32 host LOCAL\n";
  std::string text = "Main:\n" + std::string(table) + "Local:\n" + std::string(table);
  auto got = parseLocalIPv4s(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "10.0.0.5");
}

}  // namespace
}  // namespace keldra::platform::hostnet
