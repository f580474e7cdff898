/*
 * Runs the host collector against a simulated machine and checks both the collected HostInfo and
 * the log lines written on the way. Each test sets fields of a Machine, whose option callbacks
 * read those fields when they are called, so a test can change the machine between two collections
 * by one collector. A fake clock drives the hourly limits, and an in-memory sink lets log lines be
 * counted, which shows which source or selection pass decided. The last test puts a real hostnet
 * View over a fixture tree in place of the three topology callbacks.
 */
#include "cluster/hosts/collector.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;
using sys::NetInterface;
using sys::NetIOCounters;

// KELDRA_HOSTTREE_DIR must be defined when this file is compiled. The view is turned into a string
// first because a string_view cannot be appended to a std::string with the plus operator.
std::string Tree(std::string_view rel) {
  return std::string(KELDRA_HOSTTREE_DIR) + "/" + std::string(rel);
}

// Stores the level beside the text so that a test can count lines by both. Writing and reading
// take the same lock, so a logging thread and a counting one do not race on the vector.
class MemorySink : public log::Sink {
 public:
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    // The view is copied because the text it points at need not outlive this call.
    lines_.emplace_back(level, std::string(line));
  }
  // Lines of the level whose text holds the given part.
  int Count(log::Level level, std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // The comparison yields a bool that adds 0 or 1, so a line counts once however often it holds
    // the part. An empty part is found in every string, so Count(kError, "") gives the number of
    // error lines whatever they say.
    for (const auto& [l, line] : lines_) n += l == level && line.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [l, line] : lines_) out += line + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// The values are chosen so that a result shows its source: the host name here is facts-name while
// Machine's operating system reports os-name. The boot time equals Machine's default reading, so a
// test that must tell the two apart has to change one of them.
const sys::HostFacts kFacts{.hostname = "facts-name",
                            .boot_time = 1700000000,
                            .os = "linux",
                            .platform = "debian",
                            .platform_family = "debian",
                            .platform_version = "12",
                            .kernel_version = "6.1.0-28-amd64",
                            .virtualization_system = "kvm",
                            .virtualization_role = "guest",
                            .host_id = "5d1e0c2b9a8f4e7d8c6b5a4f3e2d1c0b"};

// Has no hardware address, so it cannot supply a MAC whatever its name. Tests that need a loopback
// adapter with a valid MAC build one with Iface instead.
NetInterface Lo() {
  return {
      .index = 1, .name = "lo", .flags = {"up", "loopback"}, .addrs = {"127.0.0.1/8", "::1/128"}};
}

NetInterface Iface(std::string name, std::string mac, std::vector<std::string> addrs) {
  return {.name = std::move(name), .hardware_addr = std::move(mac), .addrs = std::move(addrs)};
}

// A machine whose every outside source is a field. The sys tree always points at a fixture so
// that no test reads the build machine's firmware, and the etc tree at one without a machine id
// or a host name file.
struct Machine {
  testing::FakeClock clock;
  Settings settings{.host_sys = Tree("kvm-guest/sys"), .host_etc = Tree("workstation")};
  Result<sys::HostFacts> facts = kFacts;
  int facts_reads = 0;
  Result<std::string> os_hostname = std::string("os-name");

  // The native view unless host_ns; own_ifaces is what listing this process's interfaces gives.
  bool host_ns = false;
  std::string primary_ip = "192.168.1.5";
  // The address of eth0 is the same as primary_ip, so by default the choice falls to the primary
  // pass. Tests about other matters then do not depend on the traffic counters, whose reading
  // fails by default.
  std::vector<NetInterface> view_ifaces = {
      Lo(), Iface("eth0", "52:54:00:12:34:56", {"192.168.1.5/24", "fe80::1/64"})};
  Result<std::vector<NetInterface>> own_ifaces = std::vector<NetInterface>{};
  int listings = 0;
  Result<std::vector<NetIOCounters>> counters = Fail(Error("open /proc/net/dev: denied"));
  std::string host_primary;
  // An empty list and nullopt mean different things for a pinned address. Empty says the machine
  // is known to hold no address, so a pin is refused with a warning; nullopt says its addresses
  // could not be learned, so the pin is used.
  std::optional<std::vector<std::string>> local_ipv4s = std::vector<std::string>{};
  Result<std::int64_t> boot = 1700000000;

  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

  // The callbacks capture this and the clock is passed by address, so the Machine must outlive the
  // collector and must stay where it is. The tests declare the Machine first, which destroys the
  // collector before it. All three network functions are set here; a test that wants a View to
  // answer has to clear them.
  CollectorOptions Make() {
    return CollectorOptions{
        .clock = &clock,
        .settings = [this] { return settings; },
        .host_facts =
            [this](const Context&) {
              ++facts_reads;
              return facts;
            },
        .os_hostname = [this] { return os_hostname; },
        .topology =
            [this](const Context&) {
              auto snap = std::make_shared<platform::hostnet::Topology>();
              snap->HostNS = host_ns;
              // With host_ns set, the primary address and the interfaces stay empty in the
              // snapshot. The collector then has to get its adapters from the interfaces callback
              // and the machine's address from host_primary_ipv4.
              if (!host_ns) {
                snap->PrimaryIP = primary_ip;
                snap->Ifaces = view_ifaces;
              }
              return platform::hostnet::Snapshot(snap);
            },
        .host_primary_ipv4 = [this] { return host_primary; },
        .local_ipv4s = [this](const Context&) { return local_ipv4s; },
        .interfaces =
            [this](const Context&) {
              ++listings;
              return own_ifaces;
            },
        .counters = [this] { return counters; },
        .boot_time = [this] { return boot; },
    };
  }

  log::Logger Logger() {
    // The level has to be debug, because the lines that name the chosen interface or host name
    // source are debug lines and the tests count them. The sink is shared, so it can still be read
    // after the collector is gone.
    log::Logger logger(log::Options{.level = log::Level::kDebug, .to_stderr = false});
    logger.AddSink(sink);
    return logger;
  }

  // Every call gives a collector with nothing cached and no warning given yet. Tests of the hourly
  // limits must keep one collector and call it repeatedly.
  std::unique_ptr<HostCollector> Collector() {
    return std::make_unique<HostCollector>(Logger(), Make());
  }
};

// Flattens the record into one string, so a single comparison covers all the listed fields and a
// failure prints both records whole. A field that is not listed here is not compared, so one added
// to HostInfo must be added here too.
std::string Describe(const HostInfo& h) {
  return fmt::format(
      "origin={} name={} mac={} ipv4={} os={} platform={} family={} version={} kernel={} "
      "virt={}/{} host_id={} uuid={} boot={}",
      h.OriginCluster, h.Name, h.MacAddress, h.IPv4, h.OS, h.Platform, h.PlatformFamily,
      h.PlatformVersion, h.KernelVersion, h.VirtualizationSystem, h.VirtualizationRole, h.HostID,
      h.HardwareUUID, h.BootTime);
}

// The expected record mixes the sources on purpose: the name is os-name rather than facts-name,
// and the boot time is the separate reading of 1700000042 rather than the 1700000000 in kFacts.
// OriginCluster is left at its default in the expected record, so the collector must not fill it.
TEST(HostCollectorTest, FillsEveryFieldFromItsSource) {
  Machine m;
  m.boot = 1700000042;
  auto info = m.Collector()->CollectHostInfo(Context::Background());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(Describe(*info),
            Describe(HostInfo{.Name = "os-name",
                              .MacAddress = "52:54:00:12:34:56",
                              .IPv4 = "192.168.1.5",
                              .OS = "linux",
                              .Platform = "debian",
                              .PlatformFamily = "debian",
                              .PlatformVersion = "12",
                              .KernelVersion = "6.1.0-28-amd64",
                              .VirtualizationSystem = "kvm",
                              .VirtualizationRole = "guest",
                              .HostID = "5d1e0c2b9a8f4e7d8c6b5a4f3e2d1c0b",
                              // The fixture's firmware UUID is upper case.
                              .HardwareUUID = "4c4c4544-0042-3510-8051-b2c04f4e4d32",
                              .BootTime = 1700000042}));
  EXPECT_EQ(m.sink->Count(log::Level::kDebug, "Collecting host information"), 1);
  EXPECT_EQ(m.sink->Count(log::Level::kDebug,
                          "Host information collected successfully hostname=os-name "
                          "mac_address=52:54:00:12:34:56"),
            1)
      << m.sink->All();
}

// A separate reading of 1700000500 replaces the 1700000000 from the facts. A reading of 0 and a
// failed one both leave the facts' value in place, and neither makes the collection fail.
TEST(HostCollectorTest, BootTimeReadingReplacesTheFactsOnlyAboveZero) {
  struct Case {
    const char* name;
    Result<std::int64_t> boot;
    std::int64_t want;
  } cases[] = {
      {"reading above zero", 1700000500, 1700000500},
      {"reading zero", 0, kFacts.boot_time},
      {"reading failed", Fail(Error("no btime line")), kFacts.boot_time},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.boot = c.boot;
    auto info = m.Collector()->CollectHostInfo(Context::Background());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->BootTime, c.want);
  }
}

// The order is KELDRA_HOSTNAME, the hostname file under HOST_ETC, the operating system's name,
// then the name in the facts; a source that is blank or unreadable passes to the next. In the
// file, line breaks are removed wherever they stand and blanks are trimmed at the ends, so a break
// between "we" and "b" still gives web.
TEST(HostCollectorTest, HostNameSourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> keldra_hostname;
    // nullopt: HOST_ETC unset; "<none>": HOST_ETC set but no hostname file in it.
    std::optional<std::string> etc_hostname;
    Result<std::string> os_hostname;
    std::string want;
    // For the file source only the tail of the line is given, from /hostname onwards, because the
    // directory in front of it is a temporary one that differs between runs.
    std::string want_log;  // debug line naming the source; empty for none
  } cases[] = {
      {"KELDRA_HOSTNAME trimmed wins over HOST_ETC", " \tedge-01 \n", "web\n",
       std::string("os-name"), "edge-01", "Hostname from KELDRA_HOSTNAME hostname=edge-01"},
      {"blank KELDRA_HOSTNAME is unset", "   ", "web\n", std::string("os-name"), "web",
       "/hostname hostname=web"},
      {"HOST_ETC file with line breaks and blanks", std::nullopt, "\n  we\nb \n",
       std::string("os-name"), "web", "/hostname hostname=web"},
      {"empty HOST_ETC file falls through", std::nullopt, "", std::string("os-name"), "os-name",
       ""},
      {"HOST_ETC file of line breaks only", std::nullopt, "\n\n", std::string("os-name"), "os-name",
       ""},
      {"HOST_ETC without a hostname file", std::nullopt, "<none>", std::string("os-name"),
       "os-name", ""},
      {"no HOST_ETC", std::nullopt, std::nullopt, std::string("os-name"), "os-name", ""},
      {"operating system name unreadable", std::nullopt, std::nullopt,
       Fail(Error("gethostname failed")), "facts-name", ""},
      {"operating system name empty", std::nullopt, std::nullopt, std::string(""), "facts-name",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir etc;
    Machine m;
    m.os_hostname = c.os_hostname;
    if (c.keldra_hostname) m.settings.hostname = *c.keldra_hostname;
    if (c.etc_hostname) {
      m.settings.host_etc = etc.Path();
      if (*c.etc_hostname != "<none>") etc.WriteFile("hostname", *c.etc_hostname);
    }
    auto info = m.Collector()->CollectHostInfo(Context::Background());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Name, c.want);
    int source_logs = m.sink->Count(log::Level::kDebug, "Hostname from");
    if (c.want_log.empty()) {
      EXPECT_EQ(source_logs, 0) << m.sink->All();
    } else {
      EXPECT_EQ(source_logs, 1) << m.sink->All();
      EXPECT_EQ(m.sink->Count(log::Level::kDebug, c.want_log), 1) << m.sink->All();
    }
  }
}

// The passes run in order: the adapter holding the primary address, then the one with the most
// received bytes, then the first usable one. The data is set so that a wrong pass gives another
// MAC. In the first case eth0 has received 9,000,000,000 bytes and eth1 only 10, yet eth1 wins
// because it holds 192.168.1.9. In the second eth0 is busiest but has no IPv4 address, so eth2
// with 700 bytes beats eth1 with 50.
TEST(HostCollectorTest, MACSelectionPasses) {
  struct Case {
    const char* name;
    std::string primary;
    std::vector<NetInterface> ifaces;
    // Counters are matched to adapters by name, and one received byte is enough to win when the
    // other usable adapter has no entry. When no usable adapter has a counter, or the counters
    // cannot be read, the first valid adapter is taken and the collection still succeeds.
    Result<std::vector<NetIOCounters>> counters;
    // Always in lower case with colons, so AA-BB-CC-DD-EE-0F is expected as aa:bb:cc:dd:ee:0f.
    // This matters because the MAC is the key of the machine. An address of the wrong length, like
    // the four bytes on sit0, makes its adapter unusable.
    std::string want_mac;
    std::string want_ipv4;
    std::string want_log;
  } cases[] = {
      {"primary route through the second adapter beats traffic",
       "192.168.1.9",
       {Lo(), Iface("eth0", "aa:00:00:00:00:01", {"10.0.0.5/24"}),
        Iface("eth1", "aa:00:00:00:00:02", {"fe80::2/64", "192.168.1.9/24"})},
       std::vector<NetIOCounters>{{.name = "eth0", .bytes_recv = 9'000'000'000},
                                  {.name = "eth1", .bytes_recv = 10}},
       "aa:00:00:00:00:02",
       "192.168.1.9",
       "Selected primary interface by IPv4 interface=eth1 ip=192.168.1.9 mac=aa:00:00:00:00:02"},
      {"busier adapter without IPv4 is passed over",
       "",
       {Iface("eth0", "aa:00:00:00:00:01", {"fe80::1/64"}),
        Iface("eth1", "aa:00:00:00:00:02", {"10.0.0.8/24"}),
        Iface("eth2", "aa:00:00:00:00:03", {"10.0.0.7/24", "10.0.0.70/24"})},
       std::vector<NetIOCounters>{{.name = "eth0", .bytes_recv = 9'000'000'000},
                                  {.name = "eth1", .bytes_recv = 50},
                                  {.name = "eth2", .bytes_recv = 700}},
       "aa:00:00:00:00:03",
       "10.0.0.7",
       "Selected interface by received bytes (IPv4) interface=eth2 rx_bytes=700 "
       "mac=aa:00:00:00:00:03"},
      {"primary held by no usable adapter: traffic decides",
       "172.17.0.2",
       {Iface("eth0", "aa:00:00:00:00:01", {"10.0.0.5/24"}), Iface("wg0", "", {"172.17.0.2/32"}),
        Iface("eth1", "aa:00:00:00:00:02", {"10.0.1.5/24"})},
       std::vector<NetIOCounters>{{.name = "eth1", .bytes_recv = 1}},
       "aa:00:00:00:00:02",
       "10.0.1.5",
       "Selected interface by received bytes (IPv4) interface=eth1"},
      {"lo with a valid hardware address is never chosen",
       "127.0.0.1",
       {Iface("lo", "00:11:22:33:44:55", {"127.0.0.1/8"}),
        Iface("lo0", "00:11:22:33:44:66", {"127.0.0.2/8"}),
        Iface("eth0", "aa:00:00:00:00:01", {"10.0.0.5/24"})},
       std::vector<NetIOCounters>{{.name = "lo", .bytes_recv = 9'000'000'000},
                                  {.name = "lo0", .bytes_recv = 9'000'000'000}},
       "aa:00:00:00:00:01",
       "10.0.0.5",
       "Fallback to first valid MAC address (IPv4) interface=eth0 mac=aa:00:00:00:00:01"},
      {"counters unreadable: first usable adapter with IPv4, MAC in canonical form",
       "",
       {Iface("wg0", "", {"10.8.0.1/24"}), Iface("sit0", "00:00:00:00", {"10.9.0.1/24"}),
        Iface("eth0", "AA-BB-CC-DD-EE-0F", {"garbage", "::ffff:10.1.1.1"}),
        Iface("eth1", "aa:00:00:00:00:02", {"10.0.1.5/24"})},
       Fail(Error("open /proc/net/dev: denied")),
       "aa:bb:cc:dd:ee:0f",
       "10.1.1.1",
       "Fallback to first valid MAC address (IPv4) interface=eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.primary_ip = c.primary;
    m.view_ifaces = c.ifaces;
    m.counters = c.counters;
    auto info = m.Collector()->CollectHostInfo(Context::Background());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->MacAddress, c.want_mac);
    EXPECT_EQ(info->IPv4, c.want_ipv4);
    EXPECT_EQ(m.sink->Count(log::Level::kDebug, c.want_log), 1) << m.sink->All();
    EXPECT_EQ(m.sink->Count(log::Level::kDebug, "Selected") +
                  m.sink->Count(log::Level::kDebug, "Fallback"),
              1)
        << "one pass selects\n"
        << m.sink->All();
  }
}

TEST(HostCollectorTest, NoUsableAdapterWithIPv4Fails) {
  struct Case {
    const char* name;
    std::vector<NetInterface> ifaces;
  } cases[] = {
      {"adapters without IPv4",
       {Iface("eth0", "aa:00:00:00:00:01", {"fe80::1/64"}),
        Iface("eth1", "aa:00:00:00:00:02", {})}},
      {"only loopback adapters",
       {Iface("lo", "00:11:22:33:44:55", {"127.0.0.1/8"}),
        Iface("lo0", "00:11:22:33:44:66", {"10.0.0.1/8"})}},
      {"IPv4 only where no MAC is",
       {Iface("tun0", "", {"10.8.0.1/24"}),
        Iface("ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c",
              {"10.9.0.1/24"})}},
      {"nothing listed", {}},
  };
  // A machine with nothing of its own to be known by: no firmware UUID, no machine id, no name
  // given.
  testing::TempDir bare;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.settings = {.host_sys = bare.Path(), .host_etc = bare.Path()};
    m.primary_ip = "10.0.0.1";
    m.view_ifaces = c.ifaces;
    m.own_ifaces = c.ifaces;
    m.counters = std::vector<NetIOCounters>{{.name = "eth0", .bytes_recv = 5},
                                            {.name = "lo", .bytes_recv = 5},
                                            {.name = "lo0", .bytes_recv = 5},
                                            {.name = "tun0", .bytes_recv = 5}};
    auto info = m.Collector()->CollectHostInfo(Context::Background());
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().Is(kErrNoValidMAC));
    EXPECT_EQ(info.error().Message(), "no valid MAC address found");
    EXPECT_EQ(m.sink->Count(log::Level::kError, "No valid MAC address found"), 1) << m.sink->All();
  }
}

// A container without a network of its own, or one that reads the host's /sys, sees no adapter
// it could be known by; the machine it runs on is still registered, under an address made from
// the machine's own identifier, the same for every recreated container.
TEST(HostCollectorTest, AMachineWithoutAUsableAdapterIsKnownByItsOwnIdentifier) {
  // The bare directory holds neither a machine id nor a firmware UUID, so using it for a tree
  // removes that source. The cases combine it with the other trees to leave the wanted identifier
  // in charge.
  testing::TempDir bare, etc_a, etc_b;
  etc_a.WriteFile("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  etc_b.WriteFile("machine-id", "9f0e1d2c3b4a59687766554433221100\n");
  // The addresses are pinned: a machine keeps its row across upgrades only while the address
  // made from its identifier stays the same.
  struct Case {
    const char* name;
    Settings settings;
    const char* source;
    const char* want_mac;
  } cases[] = {
      {"machine id",
       {.host_sys = bare.Path(), .host_etc = etc_a.Path()},
       "its machine id",
       "76:20:cd:26:72:19"},
      {"another machine id",
       {.host_sys = bare.Path(), .host_etc = etc_b.Path()},
       "its machine id",
       "de:a2:c7:f3:7b:2e"},
      // The machine id comes first: firmware UUIDs are copied between boards more often.
      {"firmware UUID and machine id",
       {.host_sys = Tree("kvm-guest/sys"), .host_etc = etc_a.Path()},
       "its machine id",
       "76:20:cd:26:72:19"},
      {"firmware UUID alone",
       {.host_sys = Tree("kvm-guest/sys"), .host_etc = bare.Path()},
       "its firmware UUID",
       "d6:ca:aa:63:e0:ff"},
      {"a name given alone",
       {.host_sys = bare.Path(), .host_etc = bare.Path(), .hostname = "nas"},
       "its configured host name",
       "42:de:5d:00:43:3b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first;
    // Two containers in turn on the one machine, the second collecting twice.
    for (int container = 0; container < 2; ++container) {
      // A new Machine and a new collector for each container, with only the settings in common.
      // Equal addresses therefore come from the identifier and not from something remembered in
      // the process.
      Machine m;
      m.settings = c.settings;
      m.host_ns = true;
      m.own_ifaces = std::vector<NetInterface>{Lo(), Iface("eth0", "", {"172.18.0.2/16"})};
      m.host_primary = "192.168.1.40";
      auto collector = m.Collector();
      // Container 0 collects once and container 1 twice, three collections that must agree on one
      // MAC. The second pass also shows that the warning is not repeated by the same collector.
      for (int pass = 0; pass < 1 + container; ++pass) {
        auto info = collector->CollectHostInfo(Context::Background());
        ASSERT_TRUE(info) << info.error().Message() << m.sink->All();
        EXPECT_EQ(info->IPv4, "192.168.1.40") << "the machine's address, as with an adapter";
        if (first.empty()) first = info->MacAddress;
        EXPECT_EQ(info->MacAddress, first);
      }
      EXPECT_EQ(m.sink->Count(log::Level::kWarn, std::string("made from ") + c.source), 1)
          << "said once per process\n"
          << m.sink->All();
      EXPECT_EQ(m.sink->Count(log::Level::kError, "No valid MAC address found"), 0);
    }
    // Six pairs, unicast, locally administered: no vendor's address, and one table hosts takes.
    EXPECT_EQ(first, c.want_mac);
    // The two lowest bits of the first byte are checked: the lowest must be clear for unicast and
    // the next set for locally administered. For 76:20:cd:26:72:19 the byte is 0x76, and 0x76 &
    // 0x03 is 0x02.
    const int octet = std::stoi(first.substr(0, 2), nullptr, 16);
    EXPECT_EQ(octet & 0x03, 0x02) << first;
  }
}

// The process's own interfaces are listed only when the snapshot brings none. A listing that
// succeeds but is empty does not fail the collection, because the default settings still offer a
// firmware UUID. A listing that fails ends the collection at once, without falling back to that
// UUID.
TEST(HostCollectorTest, InterfaceListingWhenTheViewHasNone) {
  const std::vector<NetInterface> own = {Lo(),
                                         Iface("eth0", "02:42:ac:11:00:02", {"172.17.0.2/16"})};
  struct Case {
    const char* name;
    bool host_ns;
    std::vector<NetInterface> view_ifaces;
    Result<std::vector<NetInterface>> own_ifaces;
    // The host view starts from the process's own listing and asks once more if that is empty,
    // hence 2. A native view without interfaces asks once. After a failure there is no second
    // attempt.
    int want_listings;
    std::string want_mac;  // empty: the collection fails with the listing error
  } cases[] = {
      {"native view with interfaces lists nothing",
       false,
       {Iface("eth9", "aa:00:00:00:00:09", {"192.168.1.5/24"})},
       own,
       0,
       "aa:00:00:00:00:09"},
      {"native view without interfaces lists once", false, {}, own, 1, "02:42:ac:11:00:02"},
      {"host view lists this process's interfaces", true, {}, own, 1, "02:42:ac:11:00:02"},
      // Still nothing: the machine is known by its firmware UUID.
      {"host view with an empty listing lists again",
       true,
       {},
       std::vector<NetInterface>{},
       2,
       "d6:ca:aa:63:e0:ff"},
      {"failed listing", true, {}, Fail(Error("getifaddrs: permission denied")), 1, ""},
      {"failed second listing", false, {}, Fail(Error("getifaddrs: permission denied")), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.host_ns = c.host_ns;
    m.view_ifaces = c.view_ifaces;
    m.own_ifaces = c.own_ifaces;
    auto info = m.Collector()->CollectHostInfo(Context::Background());
    EXPECT_EQ(m.listings, c.want_listings);
    if (!c.want_mac.empty()) {
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_EQ(info->MacAddress, c.want_mac);
    } else if (!c.own_ifaces) {
      // The listing's own error must come through unchanged rather than as kErrNoValidMAC, so that
      // a caller can tell an unreadable system from a machine without a usable adapter.
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().Message(), "getifaddrs: permission denied");
      EXPECT_EQ(m.sink->Count(log::Level::kError,
                              "Failed to collect network interfaces error=\"getifaddrs: "
                              "permission denied\""),
                1)
          << m.sink->All();
    } else {
      ASSERT_FALSE(info);
      EXPECT_TRUE(info.error().Is(kErrNoValidMAC));
    }
  }
}

TEST(HostCollectorTest, PinnedIPv4) {
  struct Case {
    const char* name;
    std::string pin;
    std::optional<std::vector<std::string>> local;
    std::string want_ipv4;
    int want_pin_logs;
    int want_warnings;
  } cases[] = {
      {"held", "10.0.0.9", std::vector<std::string>{"192.168.1.5", "10.0.0.9"}, "10.0.0.9", 1, 0},
      {"held, blanks around pin and listed address", " 10.0.0.9\t",
       std::vector<std::string>{" 10.0.0.9 "}, "10.0.0.9", 1, 0},
      {"held in IPv4-in-IPv6 form", "10.0.0.9", std::vector<std::string>{"::ffff:10.0.0.9"},
       "10.0.0.9", 1, 0},
      {"machine's addresses unknown: pin used", "10.0.0.9", std::nullopt, "10.0.0.9", 1, 0},
      {"not held", "10.0.0.9", std::vector<std::string>{"192.168.1.5", "10.0.0.90"}, "192.168.1.5",
       0, 1},
      {"no addresses at all: not held", "10.0.0.9", std::vector<std::string>{}, "192.168.1.5", 0,
       1},
      {"IPv6 pin ignored", "fe80::1", std::vector<std::string>{"fe80::1"}, "192.168.1.5", 0, 0},
      {"IPv4-in-IPv6 pin ignored", "::ffff:10.0.0.9", std::vector<std::string>{"10.0.0.9"},
       "192.168.1.5", 0, 0},
      {"no address at all", "my-laptop", std::vector<std::string>{}, "192.168.1.5", 0, 0},
      {"octet out of range", "10.0.0.256", std::vector<std::string>{}, "192.168.1.5", 0, 0},
      {"blank pin is unset", "  ", std::vector<std::string>{}, "192.168.1.5", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.settings.ipv4 = c.pin;
    m.local_ipv4s = c.local;
    auto info = m.Collector()->CollectHostInfo(Context::Background());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->IPv4, c.want_ipv4);
    EXPECT_EQ(m.sink->Count(log::Level::kDebug, "IPv4 from KELDRA_IPV4 ipv4=" + c.want_ipv4),
              c.want_pin_logs)
        << m.sink->All();
    EXPECT_EQ(m.sink->Count(log::Level::kWarn, "KELDRA_IPV4"), c.want_warnings) << m.sink->All();
  }
}

TEST(HostCollectorTest, StalePinWarnedOnceAnHourAndAtOnceWhenItChanges) {
  Machine m;
  m.local_ipv4s = std::vector<std::string>{"192.168.1.5"};
  auto collector = m.Collector();
  // Returns nothing because ASSERT_TRUE needs a void function. A failed assertion leaves only this
  // lambda, not the whole test. The new pin takes effect at once since the settings are asked for
  // again on each collection.
  auto collect = [&](std::string pin) {
    m.settings.ipv4 = std::move(pin);
    auto info = collector->CollectHostInfo(Context::Background());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->IPv4, "192.168.1.5");
  };
  auto warnings = [&] { return m.sink->Count(log::Level::kWarn, "KELDRA_IPV4"); };

  collect("10.0.0.9");
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(m.sink->Count(log::Level::kWarn,
                          "KELDRA_IPV4 is pinned to an address this machine no longer holds — "
                          "using the detected one; re-attach the node (or fix the pin) to "
                          "silence this pinned=10.0.0.9 detected=192.168.1.5"),
            1)
      << m.sink->All();

  m.clock.Advance(59min);
  collect("10.0.0.9");
  EXPECT_EQ(warnings(), 1) << "within the hour";

  // Now exactly 60 minutes after the first warning, so the limit includes the full hour. The
  // silent collection at 59 minutes must not have restarted the interval, or this one would stay
  // silent too.
  m.clock.Advance(1min);
  collect("10.0.0.9");
  EXPECT_EQ(warnings(), 2) << "an hour after the last warning";

  collect("10.0.0.10");
  EXPECT_EQ(warnings(), 3) << "a changed pin is warned about at once";
  collect("10.0.0.9");
  EXPECT_EQ(warnings(), 4) << "and so is changing it back";
  collect("10.0.0.9");
  EXPECT_EQ(warnings(), 4);
}

TEST(HostCollectorTest, FactsCachedForAnHourAndKeptWhenARefreshFails) {
  Machine m;
  auto collector = m.Collector();
  auto collect = [&] { return collector->CollectHostInfo(Context::Background()); };

  ASSERT_TRUE(collect());
  m.clock.Advance(59min);
  // These facts carry no kernel version, so a read made too early would show as an empty
  // KernelVersion in the cached result.
  m.facts = sys::HostFacts{.hostname = "renamed", .os = "linux"};
  auto cached = collect();
  ASSERT_TRUE(cached);
  EXPECT_EQ(m.facts_reads, 1) << "read at most once an hour";
  EXPECT_EQ(cached->KernelVersion, kFacts.kernel_version);

  // The refresh fails after an hour: the cached facts and firmware UUID carry on, silently.
  m.clock.Advance(1min);
  m.facts = Fail(Error("open /proc/stat: no such file"));
  // The firmware UUID is cached together with the facts and replaced only when they are read
  // successfully. The changed tree therefore has no effect on the next collection, but empties
  // HardwareUUID on the one after it.
  m.settings.host_sys = Tree("alpine-container/sys");  // no firmware UUID there
  auto kept = collect();
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(m.facts_reads, 2);
  EXPECT_EQ(Describe(*kept), Describe(*cached));
  EXPECT_EQ(m.sink->Count(log::Level::kError, ""), 0) << m.sink->All();

  // A successful refresh replaces both; the failure did not restart the hour.
  m.facts = sys::HostFacts{.hostname = "renamed", .os = "linux", .kernel_version = "6.12.1"};
  // The clock has not moved since the failed read. A third read happens only because the cached
  // facts still carry the time of the first one and so remain out of date.
  auto fresh = collect();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(m.facts_reads, 3);
  EXPECT_EQ(fresh->KernelVersion, "6.12.1");
  EXPECT_EQ(fresh->HardwareUUID, "");
}

// Without earlier facts to fall back on, a failed read fails the collection and its error is
// returned unchanged. This is the opposite of a failed refresh, which keeps the cached facts and
// logs no error.
TEST(HostCollectorTest, FactsNeverReadFailTheCollection) {
  Machine m;
  m.facts = Fail(Error("read host name: open /proc/sys/kernel/hostname: denied"));
  auto collector = m.Collector();
  auto info = collector->CollectHostInfo(Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "read host name: open /proc/sys/kernel/hostname: denied");
  EXPECT_EQ(m.sink->Count(log::Level::kError,
                          "Failed to collect host information error=\"read host name: open "
                          "/proc/sys/kernel/hostname: denied\""),
            1)
      << m.sink->All();
  EXPECT_EQ(m.listings, 0) << "nothing else is gathered";

  // The next collection tries again rather than remembering the failure.
  m.facts = kFacts;
  // Succeeds without moving the clock, so a failed first read must not start the one-hour period.
  EXPECT_TRUE(collector->CollectHostInfo(Context::Background()));
}

// A container that sees its host through HOST_PROC and HOST_SYS (the container fixture): the
// MAC comes from the container's own interface, the address from the host's default route.
TEST(HostCollectorTest, ContainerReportsTheHostsDefaultRouteAddress) {
  struct Case {
    const char* name;
    std::string pin;
    std::string want_ipv4;
    int want_warnings;
  } cases[] = {
      {"no pin", "", "10.1.2.30", 0},
      {"pin held by a host interface", "192.168.50.12", "192.168.50.12", 0},
      {"pin on the container's bridge only", "172.17.0.2", "10.1.2.30", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.settings = {.host_proc = Tree("container/host/proc"),
                  .host_sys = Tree("container/host/sys"),
                  .ipv4 = c.pin};
    // Built to take the host view: it believes it is in a container and reads the fixture's proc
    // and sys trees. Its own interface listing returns an error, so a result that relied on it
    // would not pass unnoticed. It is declared before the collector, which keeps a pointer to it.
    platform::hostnet::View view(platform::hostnet::Options{
        .clock = &m.clock,
        .host_trees =
            [&m] {
              return platform::hostnet::HostTrees{.proc = m.settings.host_proc,
                                                  .sys = m.settings.host_sys};
            },
        .interfaces = [](const Context&) -> Result<std::vector<NetInterface>> {
          return Fail(Error("the host view never lists"));
        },
        .in_container = [] { return true; },
    });
    m.own_ifaces =
        std::vector<NetInterface>{Lo(), Iface("eth0", "02:42:ac:11:00:02", {"172.17.0.2/16"})};
    CollectorOptions opts = m.Make();
    opts.view = &view;
    // An empty function makes the collector use the operation of the view given above. Left set,
    // these three would answer from Machine's fields and the view would not be consulted.
    opts.topology = nullptr;
    opts.host_primary_ipv4 = nullptr;
    opts.local_ipv4s = nullptr;
    HostCollector collector(m.Logger(), std::move(opts));

    auto info = collector.CollectHostInfo(Context::Background());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->MacAddress, "02:42:ac:11:00:02");
    EXPECT_EQ(info->IPv4, c.want_ipv4);
    EXPECT_EQ(m.listings, 1);
    EXPECT_EQ(m.sink->Count(log::Level::kWarn, "KELDRA_IPV4"), c.want_warnings) << m.sink->All();
  }
}

}  // namespace
}  // namespace keldra::cluster::hosts
