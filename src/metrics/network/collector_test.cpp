/*
 * Checks the collector together with a real hostnet::View, both fed from fixture trees, a settable
 * interface list and a fake clock. Each test fills a Machine, builds the view from its options and
 * the collector on that view, then compares what Collect returns. Later changes to the Machine act
 * as changes on the running system, and advancing the clock decides whether the view may rebuild
 * its snapshot.
 */
#include "metrics/network/collector.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::network {
namespace {

namespace hostnet = platform::hostnet;

std::string Tree(std::string_view rel) {
  return std::string(KELDRA_HOSTTREE_DIR) + "/" + std::string(rel);
}

std::vector<std::string> Names(const NetworkMetric& m) {
  std::vector<std::string> out;
  for (const auto& i : m.Interfaces) out.push_back(i.Name);
  return out;
}

// A machine's network as the view and the collector read it, pointed at fixtures.
struct Machine {
  // The view keeps a pointer to this clock, and its callbacks capture the Machine, so a Machine
  // must be declared before its view and stay in place.
  keldra::testing::FakeClock clock;
  hostnet::HostTrees trees;
  std::vector<sys::NetInterface> ifaces;

  // The callbacks read trees and ifaces at the time of the call, so a test can change either after
  // the view is built and have the next rebuild see it.
  hostnet::Options ViewOptions() {
    return hostnet::Options{
        .clock = &clock,
        .host_trees = [this] { return trees; },
        .interfaces = [this](const Context&) -> Result<std::vector<sys::NetInterface>> {
          return ifaces;
        },
        .in_container = [] { return false; },
        .probe = {.ip = "127.0.0.1", .port = 80},
    };
  }
};

// Keeps the collector's log lines, including the expected error of the failure test, off stderr.
log::Logger Quiet() { return log::Logger(log::Options{.to_stderr = false}); }

TEST(NetworkCollectorTest, NativeModeTakesAddressesFromTheListing) {
  Machine m;
  m.trees.sys = Tree("none/sys");
  // The route probe towards 127.0.0.1 answers 127.0.0.1, so lo would be primary; it is skipped.
  m.ifaces = {
      {.name = "lo", .addrs = {"127.0.0.1/8"}},
      {.name = "eth0",
       .hardware_addr = "52:54:00:12:34:56",
       .addrs = {"192.168.1.23/24", "fe80::1/64", "::ffff:10.1.2.3"}},
      {.name = "wg0", .addrs = {"fd00::2/64"}},  // no IPv4: left out
  };
  hostnet::View view(m.ViewOptions());
  Collector c(Quiet(), {.roots = {.proc = Tree("ethernet/proc/1")}, .view = &view});
  auto got = c.Collect(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(Names(*got), (std::vector<std::string>{"eth0"}));
  const NetworkInterface& eth0 = got->Interfaces[0];
  EXPECT_EQ(eth0.IPs, (std::vector<std::string>{"192.168.1.23", "10.1.2.3"}));
  EXPECT_EQ(eth0.Mac, "52:54:00:12:34:56");
  EXPECT_FALSE(eth0.IsPrimary);
  // The expected counters all differ, so a swap of receive and transmit columns, or of errors and
  // drops, would show.
  EXPECT_EQ(eth0.BytesRecv, 918273645u);
  EXPECT_EQ(eth0.BytesSent, 123456789u);
  EXPECT_EQ(eth0.PacketsRecv, 812345u);
  EXPECT_EQ(eth0.Errin, 3u);
  EXPECT_EQ(eth0.Dropin, 12u);
  EXPECT_EQ(eth0.Errout, 1u);
  EXPECT_EQ(eth0.Dropout, 2u);
  // The collector leaves rates at zero, since a single sample cannot give one.
  EXPECT_EQ(eth0.SpeedKbpsSent, 0);
}

TEST(NetworkCollectorTest, HostModeReportsTheHostsInterfacesAndDefaultRoute) {
  Machine m;
  m.trees.proc = Tree("container/host/proc");
  m.trees.sys = Tree("container/host/sys");
  m.ifaces = {{.name = "eth0", .addrs = {"172.17.0.2/16"}}};  // the container's own
  hostnet::View view(m.ViewOptions());
  // These counters are for the container's eth0 only. They are read in host mode too but must not
  // reach the sample, which is why the test counts eth0 among the names and expects none.
  Collector c(Quiet(), {.view = &view, .counters = [](const Context&) {
                          return Result<std::vector<sys::NetIOCounters>>(
                              std::vector<sys::NetIOCounters>{{.name = "eth0", .bytes_sent = 1}});
                        }});
  auto got = c.Collect(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names = Names(*got);
  EXPECT_EQ(std::count(names.begin(), names.end(), "eth0"), 0) << "the container's own";
  EXPECT_EQ(std::count(names.begin(), names.end(), "lo"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dummy0"), 0) << "no address on the host";
  ASSERT_FALSE(got->Interfaces.empty());
  const NetworkInterface& eno1 = got->Interfaces[0];
  EXPECT_EQ(eno1.Name, "eno1");
  EXPECT_TRUE(eno1.IsPrimary) << "the first default route's interface";
  EXPECT_EQ(eno1.BytesRecv, 77120334551u);
  EXPECT_FALSE(eno1.Mac.empty());
  for (const auto& i : got->Interfaces) {
    // Holds in both directions: eno1 is primary and no other interface is.
    EXPECT_EQ(i.IsPrimary, i.Name == "eno1") << i.Name;
    EXPECT_FALSE(i.IPs.empty()) << i.Name;
  }
}

TEST(NetworkCollectorTest, UnreadableHostCountersFallBackToTheNativeOnes) {
  Machine m;
  m.trees.proc = Tree("container/host/proc");
  m.trees.sys = Tree("container/host/sys");
  m.ifaces = {{.name = "eth0", .addrs = {"172.17.0.2/16"}}};
  hostnet::View view(m.ViewOptions());
  Collector c(Quiet(), {.view = &view, .counters = [](const Context&) {
                          return Result<std::vector<sys::NetIOCounters>>(
                              std::vector<sys::NetIOCounters>{{.name = "eth0", .bytes_sent = 7}});
                        }});
  // The first collection caches a host view; then the host's counter file becomes unreadable
  // while that view is still current.
  ASSERT_TRUE(c.Collect(Context::Background()));
  // The clock stands still, so the cached snapshot still says host mode while reading the host's
  // counters now fails. Collect then switches to the native listing and to the counters supplied
  // above.
  m.trees.proc = Tree("none/proc");
  auto got = c.Collect(Context::Background());
  ASSERT_TRUE(got);
  ASSERT_EQ(Names(*got), (std::vector<std::string>{"eth0"}));
  EXPECT_EQ(got->Interfaces[0].IPs, (std::vector<std::string>{"172.17.0.2"}));
  // The 7 can only come from the supplied counters, which proves that the fallback joined them
  // with the native address.
  EXPECT_EQ(got->Interfaces[0].BytesSent, 7u);
}

TEST(NetworkCollectorTest, ANewInterfaceIsListedWithoutWaitingForTheViewToExpire) {
  using namespace std::chrono_literals;
  Machine m;
  m.trees.sys = Tree("none/sys");
  m.ifaces = {{.name = "eth0", .addrs = {"192.168.1.23/24"}}};
  // Captured by reference below, so an entry added later appears in the next collection.
  std::vector<sys::NetIOCounters> counters = {{.name = "eth0"}};
  hostnet::View view(m.ViewOptions());
  Collector c(Quiet(), {.view = &view, .counters = [&](const Context&) {
                          return Result<std::vector<sys::NetIOCounters>>(counters);
                        }});
  ASSERT_EQ(Names(*c.Collect(Context::Background())), (std::vector<std::string>{"eth0"}));

  // A VPN comes up; the cached view (good for a minute) does not know it yet.
  m.ifaces.push_back({.name = "wg0", .addrs = {"10.8.0.2/24"}});
  counters.push_back({.name = "wg0"});
  // Eleven seconds do not use up the snapshot's minute, so wg0 can only be listed because its
  // unknown name made Collect ask for a refresh.
  m.clock.Advance(11s);
  EXPECT_EQ(Names(*c.Collect(Context::Background())), (std::vector<std::string>{"eth0", "wg0"}));
}

// Among dozens of links without an IPv4 address (a container host's veths) the few with one are
// reported, each with its own counters from the file; a link that gains an address, and a new
// link that comes with one, are reported as the view learns them.
TEST(NetworkCollectorTest, AmongManyLinksThoseWithAnIPv4AddressAreReported) {
  using namespace std::chrono_literals;
  keldra::testing::TempDir proc;
  std::filesystem::create_directories(proc.Path() + "/net");
  // Written in place: the collector keeps the file open, as it does /proc's.
  auto write = [&](bool wg0) {
    std::string text =
        "Inter-|   Receive                            |  Transmit\n"
        " face |bytes packets errs drop fifo frame compressed multicast|bytes packets errs drop "
        "fifo colls carrier compressed\n"
        "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
        "  eth0: 100 10 0 0 0 0 0 0 200 20 0 0 0 0 0 0\n";
    // Each veth gets counters of its own, 1000 + i received and 2000 + i sent, so a value taken
    // from a neighbouring line would be noticed.
    for (int i = 0; i < 56; ++i) {
      text += fmt::format("veth{:07x}: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", i, 1000 + i, 2000 + i);
    }
    if (wg0) text += "   wg0: 300 30 0 0 0 0 0 0 400 40 0 0 0 0 0 0\n";
    // Truncating rewrites the same file rather than replacing it, so the collector's open handle
    // sees the new text. The temporary stream closes, and so flushes, at the end of the statement.
    std::ofstream(proc.Path() + "/net/dev", std::ios::trunc) << text;
  };
  write(false);
  Machine m;
  m.trees.sys = Tree("none/sys");
  m.ifaces = {{.name = "lo", .addrs = {"127.0.0.1/8"}},
              {.name = "eth0", .hardware_addr = "52:54:00:12:34:56", .addrs = {"192.168.1.23/24"}}};
  // These links hold only a link-local IPv6 address, so they appear in the counter file and the
  // listing but not in the sample.
  for (int i = 0; i < 56; ++i) {
    m.ifaces.push_back({.name = fmt::format("veth{:07x}", i),
                        .hardware_addr = "02:42:ac:11:00:02",
                        .addrs = {"fe80::42:acff:fe11:2/64"}});
  }
  hostnet::View view(m.ViewOptions());
  Collector c(Quiet(), {.roots = {.proc = proc.Path()}, .view = &view});

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
  };
  // The steps run in order on one collector and their changes add up, so the snapshot, names and
  // buffers kept from one cycle are put to the test in the next.
  const std::vector<Step> steps = {
      {"first cycle", nullptr, {"eth0"}},
      {"nothing changed", nullptr, {"eth0"}},
      {"a veth gains an address, seen when the view is rebuilt",
       [&] {
         // Index 5 is veth0000003, because lo and eth0 take the first two places. Its name was
         // known already, so no refresh is asked for, and the clock has to pass the view's minute
         // before the address is seen.
         m.ifaces[5].addrs.push_back("10.1.0.3/24");
         m.clock.Advance(61s);
       },
       {"eth0", "veth0000003"}},
      {"a new link with an address",
       [&] {
         // The file and the listing must both gain wg0: its counters come from one and its address
         // from the other. The unknown name then brings the refresh after 11 seconds, without
         // waiting out the minute.
         write(true);
         m.ifaces.push_back({.name = "wg0", .addrs = {"10.8.0.2/24"}});
         m.clock.Advance(11s);
       },
       {"eth0", "veth0000003", "wg0"}},
  };
  // Received bytes first, then sent. For veth0000003, i is 3, which gives 1003 and 2003.
  const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counters = {
      {"eth0", {100, 200}}, {"veth0000003", {1003, 2003}}, {"wg0", {300, 400}}};
  for (const Step& step : steps) {
    // A null change leaves the std::function empty, and the step simply collects again.
    if (step.change) step.change();
    auto got = c.Collect(Context::Background());
    ASSERT_TRUE(got) << step.what << ": " << got.error().Message();
    ASSERT_EQ(Names(*got), step.names) << step.what;
    for (const NetworkInterface& i : got->Interfaces) {
      EXPECT_EQ(i.BytesRecv, counters.at(i.Name).first) << step.what << " " << i.Name;
      EXPECT_EQ(i.BytesSent, counters.at(i.Name).second) << step.what << " " << i.Name;
    }
  }
}

// The native counters are read in each cycle before a source is chosen, so failing to read them
// ends the collection with an error, not with an empty sample.
TEST(NetworkCollectorTest, ACounterFailureIsReturned) {
  Machine m;
  hostnet::View view(m.ViewOptions());
  Collector c(Quiet(), {.roots = {.proc = Tree("none/proc")}, .view = &view});
  EXPECT_FALSE(c.Collect(Context::Background()));
}

}  // namespace
}  // namespace keldra::metrics::network
