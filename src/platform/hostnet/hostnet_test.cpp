/*
 * Checks the network view against fixture /proc and /sys trees, a hand-moved clock and an
 * interface list held in memory. A Machine owns those inputs, and its Make() gives the View
 * callbacks that point back at it, so a test can change trees, addresses or time between calls and
 * see the effect at the next rebuild. The host and native views are checked first, then broken
 * copies of a fixture, then caching and name memory. Time moves only through Advance, and the
 * listing counter tells a rebuild in the native view from a cached answer.
 */
#include "platform/hostnet/hostnet.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/dockerenv/dockerenv.h"
#include "testing/temp_dir.h"

namespace keldra::platform::hostnet {
namespace {

using namespace std::chrono_literals;

// The base directory is a string macro fixed when the tests are built, so rel is given relative to
// it.
std::string Tree(std::string_view rel) {
  return std::string(KELDRA_HOSTTREE_DIR) + "/" + std::string(rel);
}

// Everything a view reads from outside, pointed at fixtures. The sys tree is always set so that
// no test falls back to the build machine's /sys.
struct Machine {
  // Starts 20,440 days past the clock's zero, so a test can set it back an hour without reaching
  // times before zero.
  keldra::testing::FakeClock clock{Clock::TimePoint{} + 24h * 365 * 56};
  // Asked afresh through host_trees at every rebuild, so assigning to it takes effect on a view
  // that already exists.
  HostTrees trees;
  std::vector<sys::NetInterface> ifaces = {
      {.index = 1, .name = "lo", .addrs = {"127.0.0.1/8", "::1/128"}},
      {.index = 2,
       .name = "eth0",
       .hardware_addr = "52:54:00:12:34:56",
       .addrs = {"192.168.1.5/24", "fe80::5054:ff:fe12:3456/64"}},
  };
  // Atomic because ConcurrentRefreshesRebuildOnce shares one Machine between eight threads.
  std::atomic<int> listings{0};
  bool in_container = false;
  ProbeTarget probe{.ip = "127.0.0.1", .port = 80};

  explicit Machine(std::string host_proc = "", std::string host_sys = Tree("none/sys"))
      : trees{.proc = std::move(host_proc), .sys = std::move(host_sys)} {}

  // The callbacks capture this, so the Machine must outlive every View made from it. They read
  // trees, ifaces and in_container live, while probe is copied here and has to be set before the
  // call.
  Options Make() {
    return Options{
        .clock = &clock,
        .host_trees = [this] { return trees; },
        .interfaces = [this](const Context& ctx) -> Result<std::vector<sys::NetInterface>> {
          // Counted before the context is looked at, so a cancelled listing counts as well.
          ++listings;
          if (auto alive = ctx.Err(); !alive) return Fail(alive.error());
          return ifaces;
        },
        .in_container = [this] { return in_container; },
        .probe = probe,
    };
  }
};

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Whole maps are compared, so an interface too many fails a case just as a missing one does.
TEST(HostViewTest, FixtureMachines) {
  struct Case {
    const char* name;
    std::string proc, sys;
    std::string want_default;
    std::map<std::string, HostIface> want_ifaces;
  } cases[] = {
      {"one ethernet interface",
       Tree("ethernet/proc"),
       Tree("ethernet/sys"),
       "eth0",
       {{"eth0", {{"192.168.1.23"}, "52:54:00:3a:7c:01"}}}},
      {"address on a bridge, port enslaved, docker alongside",
       Tree("bridge/proc"),
       Tree("bridge/sys"),
       "br0",
       {{"br0", {{"192.168.10.20"}, "a8:a1:59:0e:42:7b"}},
        {"docker0", {{"172.17.0.1"}, "02:42:5c:91:0a:3e"}}}},
      {"container looking at its host",
       Tree("container/host/proc"),
       Tree("container/host/sys"),
       "eno1",
       {// The /24 beats tun0's /16; the /32 on dummy0 has no route and joins the default.
        {"eno1", {{"10.1.2.30", "198.51.100.7"}, "3c:ec:ef:10:20:30"}},
        {"tun0", {{"10.1.200.5"}, ""}},  // no address file: listed without a MAC
        {"docker0", {{"172.17.0.1"}, "02:42:8e:01:f2:77"}},
        {"wlp2s0", {{"192.168.50.12"}, "f4:8c:50:aa:bb:cc"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.proc, c.sys);
    View view(m.Make());

    // The direct reading comes first; the snapshot below must then carry the same interfaces and
    // default route.
    HostNamespace ns = view.HostNetNS();
    EXPECT_TRUE(ns.found);
    EXPECT_EQ(ns.default_iface, c.want_default);
    EXPECT_EQ(ns.ifaces, c.want_ifaces);

    Snapshot snap = view.CurrentTopology(Context::Background());
    EXPECT_TRUE(snap->HostNS);
    EXPECT_EQ(snap->HostDefault, c.want_default);
    EXPECT_EQ(snap->HostIfaces, c.want_ifaces);
    EXPECT_EQ(snap->PrimaryIP, "") << "the host view has no native parts";
    EXPECT_TRUE(snap->Ifaces.empty());
    // The host view must not ask for this process's own interfaces at all.
    EXPECT_EQ(m.listings, 0);

    std::string want_primary = c.want_ifaces.at(c.want_default).IPs.front();
    EXPECT_EQ(view.HostPrimaryIPv4(), want_primary);
    EXPECT_EQ(view.PrimaryIPv4(Context::Background()), want_primary);

    // Gathers the addresses of every expected interface, five in the container case. Both sides
    // are sorted because only the set of addresses is under test.
    std::vector<std::string> want_local;
    for (const auto& [name, iface] : c.want_ifaces) {
      want_local.insert(want_local.end(), iface.IPs.begin(), iface.IPs.end());
    }
    auto local = view.LocalIPv4s(Context::Background());
    ASSERT_TRUE(local);
    EXPECT_EQ(Sorted(*local), Sorted(want_local));
  }
}

TEST(HostViewTest, HostCountersInFileOrder) {
  Machine m(Tree("container/host/proc"), Tree("container/host/sys"));
  View view(m.Make());
  auto counters = view.ParseHostNetDev();
  ASSERT_TRUE(counters) << counters.error().Message();
  std::vector<std::string> names;
  for (const auto& c : *counters) names.push_back(c.name);
  // The expected order is neither alphabetical nor by kind, so sorting the counters would fail
  // here. dummy0 appears although the host view lists no such interface.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eno1", "wlp2s0", "docker0", "dummy0", "tun0"}));
  // Both byte counts lie above 4,294,967,295, so a counter cut to 32 bits would not match. Fields
  // left out must equal their defaults.
  EXPECT_EQ((*counters)[1], (sys::NetIOCounters{.name = "eno1",
                                                .bytes_sent = 9120334812,
                                                .bytes_recv = 77120334551,
                                                .packets_sent = 21099871,
                                                .packets_recv = 60234411,
                                                .dropin = 2}));
  EXPECT_EQ((*counters)[5].dropout, 7u);
}

// Unset, blank, the plain /proc and /proc with blanks around it must all lead to the native view,
// so the value has to be trimmed before it is compared.
TEST(NativeViewTest, UsedWithoutAHostMountedProc) {
  for (const char* host_proc : {"", "   ", "/proc", " /proc\t"}) {
    SCOPED_TRACE(std::string("HOST_PROC=\"") + host_proc + "\"");
    Machine m;
    m.trees.proc = host_proc;
    View view(m.Make());

    EXPECT_FALSE(view.HostNetNS().found);
    Snapshot snap = view.CurrentTopology(Context::Background());
    EXPECT_FALSE(snap->HostNS);
    EXPECT_TRUE(snap->HostIfaces.empty());
    EXPECT_EQ(snap->PrimaryIP, "127.0.0.1");
    EXPECT_EQ(snap->Ifaces, m.ifaces);
    EXPECT_EQ(view.HostPrimaryIPv4(), "");
    EXPECT_EQ(view.PrimaryIPv4(Context::Background()), "127.0.0.1");

    auto counters = view.ParseHostNetDev();
    ASSERT_FALSE(counters);
    // Callers tell this case apart by the sentinel, so its identity is checked as well as its
    // text.
    EXPECT_TRUE(counters.error().Is(kErrNotHostProc));
    EXPECT_EQ(counters.error().Message(), "not a host-mounted /proc");
  }
}

TEST(NativeViewTest, FailedProbeLeavesPrimaryEmpty) {
  Machine m;
  // Not a dotted address, so RouteProbe gives up at inet_pton before it opens a socket. The
  // listing must still arrive, because the two parts fail independently.
  m.probe.ip = "no-such-address";
  View view(m.Make());
  EXPECT_EQ(view.PrimaryIPv4(Context::Background()), "");
  EXPECT_EQ(view.CurrentTopology(Context::Background())->Ifaces, m.ifaces);
}

TEST(NativeViewTest, LocalIPv4sTakesEveryIPv4OrNothingInAContainer) {
  Machine m;
  m.ifaces.push_back({.name = "tap0", .addrs = {"::ffff:10.0.0.7/120", "garbage", "10.9.8.7"}});
  View view(m.Make());
  auto local = view.LocalIPv4s(Context::Background());
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (std::vector<std::string>{"127.0.0.1", "192.168.1.5", "10.0.0.7", "10.9.8.7"}));

  // The container fixture's own root, with no host /proc mounted: its namespace is not the
  // machine's, so the addresses are unknown.
  Machine boxed;
  boxed.in_container = platform::dockerenv::Running(Tree("container"));
  View boxed_view(boxed.Make());
  EXPECT_EQ(boxed_view.LocalIPv4s(Context::Background()), std::nullopt);
}

// In a container without the host's view the machine's addresses are unknown, but the
// server's own namespace still tells what it holds, and which address it held and gave up.
TEST(NativeViewTest, TheOwnNamespaceTellsWhatItHoldsAndWhatItGaveUp) {
  Machine boxed;
  boxed.in_container = true;
  View view(boxed.Make());
  const Context ctx = Context::Background();
  EXPECT_EQ(view.LocalIPv4s(ctx), std::nullopt);
  // Unlike LocalIPv4s, this answers inside a container, and it leaves out 127.0.0.1.
  EXPECT_EQ(view.OwnIPv4s(ctx), std::vector<std::string>{"192.168.1.5"});
  EXPECT_FALSE(view.GaveUpIPv4(ctx, "192.168.1.5"));

  boxed.ifaces[1].addrs = {"192.168.1.6/24"};
  // Ten seconds reach the rebuild floor; any less and RefreshTopology would return the old
  // snapshot with the old address.
  boxed.clock.Advance(10s);
  view.RefreshTopology(ctx);
  EXPECT_EQ(view.OwnIPv4s(ctx), std::vector<std::string>{"192.168.1.6"});
  struct Case {
    const char* ip;
    bool gave_up;
  } cases[] = {{"192.168.1.5", true},   // held before, not now
               {"192.168.1.6", false},  // held now
               {"10.1.2.3", false},     // never held here: a forwarded address, perhaps
               {"127.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(view.GaveUpIPv4(ctx, c.ip), c.gave_up) << c.ip;

  // The earlier address returns as a second one on the same interface; being held now outweighs
  // having been lost before.
  boxed.ifaces[1].addrs = {"192.168.1.6/24", "192.168.1.5/24"};
  boxed.clock.Advance(10s);
  view.RefreshTopology(ctx);
  EXPECT_FALSE(view.GaveUpIPv4(ctx, "192.168.1.5")) << "given back";

  // The host view reads the machine's tables instead, and knows nothing of its own namespace.
  Machine host(Tree("ethernet/proc"), Tree("ethernet/sys"));
  View host_view(host.Make());
  EXPECT_EQ(host_view.OwnIPv4s(ctx), std::nullopt);
  EXPECT_FALSE(host_view.GaveUpIPv4(ctx, "192.168.1.5"));
}

TEST(NativeViewTest, LocalIPv6sTakesEveryIPv6ButLoopbackOrNothingOutsideTheNativeView) {
  Machine m;
  // FD00:0:0:0::5 must come out as fd00::5, in lower case and with its zeros compressed. The
  // mapped address counts as IPv4 and is left out, as are the plain IPv4 address and the
  // unparsable text. The link-local address of eth0 stays; only ::1 of lo is dropped.
  m.ifaces.push_back(
      {.name = "wg0",
       .addrs = {"FD00:0:0:0::5/64", "::ffff:10.0.0.7/120", "garbage", "10.9.8.7", "2001:db8::1"}});
  View view(m.Make());
  auto local = view.LocalIPv6s(Context::Background());
  ASSERT_TRUE(local);
  EXPECT_EQ(*local,
            (std::vector<std::string>{"fe80::5054:ff:fe12:3456", "fd00::5", "2001:db8::1"}));

  Machine boxed;
  boxed.in_container = platform::dockerenv::Running(Tree("container"));
  EXPECT_EQ(View(boxed.Make()).LocalIPv6s(Context::Background()), std::nullopt);
  // The host's namespace is read from its IPv4 tables only.
  Machine host(Tree("container/host/proc"), Tree("container/host/sys"));
  EXPECT_EQ(View(host.Make()).LocalIPv6s(Context::Background()), std::nullopt);
}

// A copy of a fixture machine whose files a test may break.
class BrokenMachine : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // A fresh copy of the fixture, over whatever an earlier case broke.
  void Reset() const {
    // Only the contents are removed, since the directory itself belongs to dir_.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      std::filesystem::remove_all(entry.path());
    }
    std::filesystem::copy(Tree("ethernet"), dir_.Path(), std::filesystem::copy_options::recursive);
  }
  // The host's tables are read through process 1, hence the fixed proc/1/net.
  std::string Net(std::string_view file) const {
    return dir_.Join("proc/1/net/" + std::string(file));
  }
  void Replace(std::string_view file, std::string_view content) const {
    // Also clears the empty directory MakeUnreadable may have left under this name; a file that is
    // already gone is no error.
    std::filesystem::remove(Net(file));
    dir_.WriteFile("proc/1/net/" + std::string(file), content);
  }
  void MakeUnreadable(std::string_view file) const {
    // A directory in its place fails to read even for root, unlike a permission change.
    std::filesystem::remove(Net(file));
    std::filesystem::create_directory(Net(file));
  }
  // Keeps the text up to the first occurrence of before. That marker has to be in the file,
  // because without a match the whole text comes back.
  std::string Truncated(std::string_view file, std::string_view before) const {
    std::string text = testing::ReadFile(Net(file));
    return text.substr(0, text.find(before));
  }
  // Built directly in the caller's variable: the atomic member makes a Machine impossible to copy
  // or move.
  Machine M() const { return Machine(dir_.Join("proc"), dir_.Join("sys")); }

  testing::TempDir dir_;
};

TEST_F(BrokenMachine, UnusableRoutingTableSwitchesToTheNativeView) {
  struct Case {
    const char* name;
    std::function<void()> breakit;
  } cases[] = {
      {"unreadable", [&] { MakeUnreadable("route"); }},
      {"missing", [&] { std::filesystem::remove(Net("route")); }},
      {"header only", [&] { Replace("route", Truncated("route", "eth0")); }},
      {"only down routes",
       [&] {
         // Flags 0002 lacks the lowest bit, which marks a route as up; the usable routes in the
         // other tests carry 0003.
         Replace("route",
                 "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                 "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case, so each case has to repair what the one before it
    // broke.
    Reset();
    c.breakit();
    Machine m = M();
    View view(m.Make());
    Snapshot snap = view.CurrentTopology(Context::Background());
    EXPECT_FALSE(snap->HostNS);
    EXPECT_EQ(snap->PrimaryIP, "127.0.0.1");
    EXPECT_EQ(m.listings, 1);
  }
}

TEST_F(BrokenMachine, OnlyDefaultRoutesTakeEveryAddress) {
  Replace("route",
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth1\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n");
  Machine m = M();
  View view(m.Make());
  HostNamespace ns = view.HostNetNS();
  ASSERT_TRUE(ns.found);
  EXPECT_EQ(ns.default_iface, "eth0");
  EXPECT_EQ(ns.ifaces,
            (std::map<std::string, HostIface>{{"eth0", {{"192.168.1.23"}, "52:54:00:3a:7c:01"}}}));
}

TEST_F(BrokenMachine, UnreadableAddressTableGivesAnEmptyHostView) {
  // The routing table stays usable, and that alone decides for the host view, so there is no
  // switch to the native one.
  MakeUnreadable("fib_trie");
  Machine m = M();
  View view(m.Make());
  Snapshot snap = view.CurrentTopology(Context::Background());
  EXPECT_TRUE(snap->HostNS);
  EXPECT_EQ(snap->HostDefault, "eth0");
  EXPECT_TRUE(snap->HostIfaces.empty());
  EXPECT_EQ(view.HostPrimaryIPv4(), "");
  EXPECT_EQ(view.PrimaryIPv4(Context::Background()), "") << "never the native address here";
  // An empty list, not nullopt: the host view was in force but held no addresses.
  EXPECT_EQ(view.LocalIPv4s(Context::Background()), std::vector<std::string>{});
  EXPECT_EQ(m.listings, 0);
}

TEST_F(BrokenMachine, TruncatedAddressTableKeepsWhatCameBefore) {
  // Cut inside the entry of the ethernet address in the "Main" table.
  std::string text = testing::ReadFile(Net("fib_trie"));
  std::size_t leaf = text.find("|-- 192.168.1.23");
  // Five characters into "/32 host" the text ends as "/32 h", so the entry is incomplete and its
  // address must not be taken.
  Replace("fib_trie", text.substr(0, text.find("/32 host", leaf) + 5));
  Machine m = M();
  EXPECT_TRUE(View(m.Make()).HostNetNS().ifaces.empty());

  // Cuts the original text again, now 40 characters past the start of "Local:". The entry in the
  // table before it is whole, which is enough to keep the address.
  Replace("fib_trie", text.substr(0, text.find("Local:") + 40));
  Machine m2 = M();
  EXPECT_EQ(View(m2.Make()).HostNetNS().ifaces.at("eth0").IPs,
            std::vector<std::string>{"192.168.1.23"});
}

TEST_F(BrokenMachine, CounterFileFaults) {
  // The eth0 line ends after four of its numbers, while the lo line before it is whole.
  Replace("dev", Truncated("dev", "  eth0:") + "  eth0: 918273645  812345    3   12");
  Machine m = M();
  View view(m.Make());
  auto cut = view.ParseHostNetDev();
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u) << "the cut line is dropped, the whole ones stay";
  EXPECT_EQ((*cut)[0].name, "lo");

  MakeUnreadable("dev");
  // The same view is asked again and must notice the change, so counters are read at each call
  // rather than cached. The error must differ from the sentinel, so that a failed read is not
  // taken for a missing host /proc.
  auto unreadable = view.ParseHostNetDev();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(kErrNotHostProc));
}

TEST_F(BrokenMachine, InterfaceNamesCannotReachOutsideTheHostSys) {
  // Joined unchecked, this name would turn class/net/../address into class/address. The interface
  // must still be listed with its addresses; only its MAC stays empty.
  Replace("route",
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
          "..\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  dir_.WriteFile("sys/class/address", "not a mac\n");  // where "class/net/../address" leads
  Machine m = M();
  HostNamespace ns = View(m.Make()).HostNetNS();
  ASSERT_EQ(ns.ifaces.count(".."), 1u);
  EXPECT_EQ(ns.ifaces.at("..").MAC, "");
}

TEST(CacheTest, SnapshotServesSixtySecondsThenRebuilds) {
  Machine m;
  View view(m.Make());
  Snapshot first = view.CurrentTopology(Context::Background());
  EXPECT_EQ(first->At, m.clock.Now());
  m.clock.Advance(59s);
  // Comparing pointers is enough: first keeps its snapshot alive, so a new one cannot have the
  // same address.
  EXPECT_EQ(view.CurrentTopology(Context::Background()), first);
  EXPECT_EQ(m.listings, 1);
  // At exactly 60 seconds the snapshot is no longer younger than the limit, so the bound itself
  // already rebuilds.
  m.clock.Advance(1s);
  Snapshot second = view.CurrentTopology(Context::Background());
  EXPECT_NE(second, first);
  EXPECT_EQ(second->At, m.clock.Now());
  EXPECT_EQ(m.listings, 2);
}

TEST(CacheTest, ForcedRefreshWaitsForTheTenSecondFloor) {
  Machine m;
  View view(m.Make());
  Snapshot first = view.RefreshTopology(Context::Background());
  // Nine seconds is below the floor and gives the same snapshot; the tenth second allows a
  // rebuild.
  m.clock.Advance(9s);
  EXPECT_EQ(view.RefreshTopology(Context::Background()), first);
  m.clock.Advance(1s);
  Snapshot second = view.RefreshTopology(Context::Background());
  EXPECT_NE(second, first);
  EXPECT_EQ(view.CurrentTopology(Context::Background()), second) << "the refresh is published";
  EXPECT_EQ(m.listings, 2);
}

TEST(CacheTest, ClockSetBackRebuilds) {
  Machine m;
  View view(m.Make());
  Snapshot first = view.CurrentTopology(Context::Background());
  // The snapshot now lies an hour in the future. Its age of minus one hour is below any limit, so
  // without a check of its own it would be served until the clock caught up.
  m.clock.Advance(-1h);
  EXPECT_NE(view.CurrentTopology(Context::Background()), first);
}

TEST(CacheTest, ConcurrentRefreshesRebuildOnce) {
  Machine m;
  View view(m.Make());
  // Sized before the threads start and never resized, so each thread can write to its own slot
  // through a reference.
  std::vector<Snapshot> got(8);
  {
    // The inner block ends before the checks, and the jthread destructors join there, so every
    // slot is written before it is read.
    std::vector<std::jthread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&view, &slot] { slot = view.RefreshTopology(Context::Background()); });
    }
  }
  // The clock stands still, so whichever call rebuilds first leaves a snapshot of age zero, which
  // the other seven accept.
  EXPECT_EQ(m.listings, 1);
  for (const Snapshot& s : got) EXPECT_EQ(s, got.front());
}

TEST(CacheTest, ViewKindIsDecidedAtEveryRebuild) {
  Machine m;
  View view(m.Make());
  EXPECT_FALSE(view.CurrentTopology(Context::Background())->HostNS);
  // Changes the configured trees under a living view; the cached snapshot hides this until it
  // expires.
  m.trees = {.proc = Tree("ethernet/proc"), .sys = Tree("ethernet/sys")};
  EXPECT_FALSE(view.CurrentTopology(Context::Background())->HostNS) << "still cached";
  m.clock.Advance(60s);
  EXPECT_TRUE(view.CurrentTopology(Context::Background())->HostNS);
}

TEST(CacheTest, ListingCutShortByItsCallerIsNotPublished) {
  Machine m;
  View view(m.Make());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the refresh, so the listing fails at once and the caller gets a snapshot
  // without interfaces.
  cancel();
  Snapshot partial = view.RefreshTopology(ctx);
  EXPECT_TRUE(partial->Ifaces.empty());
  // The clock has not moved, so a published partial snapshot would still be fresh and would be
  // returned here.
  Snapshot next = view.CurrentTopology(Context::Background());
  EXPECT_NE(next, partial);
  EXPECT_EQ(next->Ifaces, m.ifaces);
}

// All five calls go to one snapshot, so they share one name memory. A known name missing from a
// later call, such as lo, is not news; only an unknown one is.
TEST(NoteNamesTest, LearnsOnceThenReportsNewNames) {
  Machine m;
  View view(m.Make());
  Snapshot snap = view.CurrentTopology(Context::Background());
  EXPECT_FALSE(snap->NoteNames({"lo", "eth0"})) << "a fresh snapshot learns";
  EXPECT_FALSE(snap->NoteNames({"lo", "eth0"}));
  EXPECT_FALSE(snap->NoteNames({"eth0"}));
  EXPECT_TRUE(snap->NoteNames({"lo", "eth0", "veth9"}));
  EXPECT_TRUE(snap->NoteNames({"veth9"})) << "a new name is reported, not remembered";
}

}  // namespace
}  // namespace keldra::platform::hostnet
