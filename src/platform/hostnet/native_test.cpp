/*
 * Checks the route probe, the grouping of getifaddrs entries and the live interface listing. The
 * grouping test works on a list built by hand, so its flags, masks and order are fixed; the probe
 * and listing tests ask the running kernel and count on loopback alone. Entries are added to the
 * hand-built list first and linked only when its head is asked for, so the head is taken last.
 */
#include "platform/hostnet/native.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace keldra::platform::hostnet {
namespace {

// The loopback network exists in every network namespace, so probing it depends on nothing
// the build machine has or lacks.
TEST(RouteProbeTest, LocalAddressTowardsTheTargetOrEmpty) {
  EXPECT_EQ(RouteProbe({.ip = "127.0.0.1", .port = 80}), "127.0.0.1");
  // Target and expected answer differ here, which shows that the result is the socket's own
  // address and not the target echoed back.
  EXPECT_EQ(RouteProbe({.ip = "127.3.4.5", .port = 9}), "127.0.0.1");
  EXPECT_EQ(RouteProbe({.ip = "not-an-address", .port = 80}), "");
  EXPECT_EQ(RouteProbe({.ip = "::1", .port = 80}), "") << "the probe is for IPv4";
}

// Builds a getifaddrs-shaped list by hand.
class FakeIfaddrs {
 public:
  // Link-layer entry, the only kind built here that carries an interface index and a hardware
  // address. The mac must fit the eight bytes of sll_addr; its length travels in sll_halen.
  void Packet(const char* name, unsigned flags, int index, std::vector<unsigned char> mac) {
    auto& ll = Store<sockaddr_ll>();
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = index;
    ll.sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), ll.sll_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&ll), nullptr);
  }
  void V4(const char* name, unsigned flags, const char* ip, const char* mask) {
    auto& a = Store<sockaddr_in>();
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    auto& m = Store<sockaddr_in>();
    m.sin_family = AF_INET;
    ::inet_pton(AF_INET, mask, &m.sin_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m));
  }
  void V6(const char* name, unsigned flags, const char* ip, const char* mask) {
    auto& a = Store<sockaddr_in6>();
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    auto& m = Store<sockaddr_in6>();
    m.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, mask, &m.sin6_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m));
  }
  void Bare(const char* name, unsigned flags) { Add(name, flags, nullptr, nullptr); }

  // Links the entries in the order they were added; the last keeps the null ifa_next left by the
  // memset in Add. The result points into this object and must not outlive it. Writing the bound
  // as i + 1 keeps an empty list from wrapping below zero.
  const ifaddrs* Head() {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  template <typename T>
  T& Store() {
    // A zeroed block of sockaddr_storage size holds any of the address types used here. The bytes
    // stay put when more blocks are added, so V4 and V6 can still use their address after storing
    // the mask.
    storage_.emplace_back(sizeof(sockaddr_storage), 0);
    return *reinterpret_cast<T*>(storage_.back().data());
  }
  void Add(const char* name, unsigned flags, sockaddr* addr, sockaddr* mask) {
    ifaddrs& e = entries_.emplace_back();
    std::memset(&e, 0, sizeof e);
    // The pointer is kept, not copied, so the name has to outlive the list; the tests pass string
    // literals.
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    e.ifa_addr = addr;
    e.ifa_netmask = mask;
  }
  // Deques, because growth at the end leaves references to existing elements valid, while a
  // growing vector would move the entries.
  std::deque<ifaddrs> entries_;
  std::deque<std::vector<unsigned char>> storage_;
};

TEST(InterfacesFromIfaddrsTest, GroupsEntriesIntoInterfaces) {
  const unsigned kLo = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const unsigned kEth = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  FakeIfaddrs list;
  list.Packet("lo", kLo, 1, {0, 0, 0, 0, 0, 0});
  list.Packet("eth0", kEth, 2, {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF});
  // No address, no mask and no link-layer entry, yet it must still become an interface, third by
  // first appearance.
  list.Bare("tun0", IFF_UP | IFF_POINTOPOINT);
  list.V4("lo", kLo, "127.0.0.1", "255.0.0.0");
  list.V4("eth0", kEth, "192.168.1.5", "255.255.255.0");
  list.V4("eth0", kEth, "192.168.1.6", "255.255.255.255");
  list.V6("lo", kLo, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  list.V6("eth0", kEth, "fe80::5054:ff:feab:cdef", "ffff:ffff:ffff:ffff::");

  auto got = InterfacesFromIfaddrs(
      list.Head(), [](const char* name) { return std::strcmp(name, "lo") == 0 ? 65536 : 1500; });
  std::vector<sys::NetInterface> want = {
      {.index = 1,
       .mtu = 65536,
       .name = "lo",
       .hardware_addr = "",
       .flags = {"up", "loopback", "running"},
       .addrs = {"127.0.0.1/8", "::1/128"}},
      {.index = 2,
       .mtu = 1500,
       .name = "eth0",
       .hardware_addr = "52:54:00:ab:cd:ef",
       .flags = {"up", "broadcast", "multicast", "running"},
       .addrs = {"192.168.1.5/24", "192.168.1.6/32", "fe80::5054:ff:feab:cdef/64"}},
  };
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(got[2].name, "tun0");
  EXPECT_EQ(got[2].flags, (std::vector<std::string>{"up", "pointtopoint"}));
  EXPECT_TRUE(got[2].addrs.empty());
  // With no entries the mtu function must not be called: invoking an empty std::function throws.
  EXPECT_EQ(InterfacesFromIfaddrs(nullptr, {}).size(), 0u);
}

TEST(ListInterfacesTest, HonoursAnEndedContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto got = ListInterfaces(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCanceled));
}

// Every network namespace has a loopback interface; that is all this relies on.
TEST(ListInterfacesTest, ListsTheLoopbackInterface) {
  auto got = ListInterfaces(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  // Found by its flag, so the test does not depend on the interface's name.
  auto lo = std::find_if(got->begin(), got->end(), [](const sys::NetInterface& i) {
    return std::find(i.flags.begin(), i.flags.end(), "loopback") != i.flags.end();
  });
  ASSERT_NE(lo, got->end());
  EXPECT_GT(lo->index, 0);
  EXPECT_GT(lo->mtu, 0);
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; }));
}

}  // namespace
}  // namespace keldra::platform::hostnet
