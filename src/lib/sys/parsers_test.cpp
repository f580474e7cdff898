/*
 * Tests three parsers of kernel network text: routes, the local addresses of the FIB trie, and
 * interface counters. Each gets a sample laid out as the kernel prints it, then damaged or cut
 * input. The common expectation is that a bad line costs only itself, so the records around it
 * must still come out, in file order.
 */
#include <gtest/gtest.h>

#include "lib/sys/fib_trie.h"
#include "lib/sys/netdev.h"
#include "lib/sys/route.h"

namespace keldra::sys {
namespace {

// Turns addresses into dotted text, so that expected lists can be written as strings and a failure
// prints readable addresses.
std::vector<std::string> Texts(const std::vector<IPv4>& ips) {
  std::vector<std::string> out;
  for (IPv4 ip : ips) out.push_back(ip.String());
  return out;
}

// As the kernel writes it: tab separated, the header padded with blanks.
constexpr std::string_view kRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n"
    "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0"
    "                                                                               \n"
    "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0"
    "                                                                               \n"
    "docker0\t000011AC\t00000000\t0000\t0\t0\t0\t0000FFFF\t0\t0\t0"
    "                                                                               \n";

// Addresses in this table are hexadecimal with the bytes in reverse order: 0102A8C0 is read from
// its last byte as C0 A8 02 01, which is 192.168.2.1. Flags are plain hexadecimal, so 0003 is up
// (1) plus gateway (2).
TEST(ParseRoutesTest, ReadsTheKernelFormat) {
  auto routes = ParseRoutes(kRoute);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].iface, "eth0");
  EXPECT_TRUE(routes[0].IsDefault());
  EXPECT_TRUE(routes[0].Up());
  EXPECT_EQ(routes[0].gateway.String(), "192.168.2.1");
  EXPECT_EQ(routes[0].flags, kRouteFlagUp | kRouteFlagGateway);
  EXPECT_EQ(routes[1].destination.String(), "192.168.2.0");
  EXPECT_EQ(routes[1].mask.String(), "255.255.255.0");
  EXPECT_FALSE(routes[1].IsDefault());
  EXPECT_EQ(routes[2].iface, "docker0");
  EXPECT_FALSE(routes[2].Up()) << "down routes are kept for the caller to judge";
}

// Every line but two has one fault in a field the parser needs. The exceptions are the line with
// an unreadable gateway, which is kept, and the last one, which lacks its line break and the
// fields after Mask but still has the eight required.
TEST(ParseRoutesTest, SkipsMalformedLinesOneByOne) {
  std::string text =
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\n"                 // seven fields
      "eth0\t0002A8C0\t00000000\tzz01\t0\t0\t100\t00FFFFFF\n"       // flags
      "eth0\t0002A8C0\t00000000\t100000000\t0\t0\t100\t00FFFFFF\n"  // flags beyond 32 bits
      "eth0\tnothex\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"         // destination
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t100FFFFFF\n"      // mask beyond 32 bits
      "eth0\t0002A8C0\tbadgw\t0001\t0\t0\t100\t00FFFFFF\n"          // gateway is not needed
      "\n"
      "wg0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF";  // cut before its end
  auto routes = ParseRoutes(text);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].destination.String(), "192.168.2.0");
  // The unreadable "badgw" becomes the zero address instead of dropping the route.
  EXPECT_EQ(routes[0].gateway.String(), "0.0.0.0");
  EXPECT_EQ(routes[1].iface, "wg0");
  EXPECT_EQ(routes[1].destination.String(), "10.0.0.0");
  EXPECT_EQ(routes[1].mask.String(), "255.0.0.0");
}

// Three inputs: nothing at all, the whole header line, and the first 40 characters, which end
// inside the header without a line break.
TEST(ParseRoutesTest, HeaderAloneOrNothingGivesNoRoutes) {
  for (std::string_view text :
       {std::string_view(), kRoute.substr(0, kRoute.find('\n') + 1), kRoute.substr(0, 40)}) {
    EXPECT_TRUE(ParseRoutes(text).empty()) << text;
  }
}

// A merged main/local trie as recent kernels print it: both tables list every address.
constexpr std::string_view kFibTrie =
    "Main:\n"
    "  +-- 0.0.0.0/0 3 0 5\n"
    "     |-- 0.0.0.0\n"
    "        /0 universe UNICAST\n"
    "     +-- 127.0.0.0/8 2 0 2\n"
    "        +-- 127.0.0.0/31 1 0 0\n"
    "           |-- 127.0.0.0\n"
    "              /8 host LOCAL\n"
    "           |-- 127.0.0.1\n"
    "              /32 host LOCAL\n"
    "        |-- 127.255.255.255\n"
    "           /32 link BROADCAST\n"
    "     +-- 10.0.0.0/24 2 0 2\n"
    "        +-- 10.0.0.0/29 2 0 2\n"
    "           |-- 10.0.0.0\n"
    "              /24 link UNICAST\n"
    "           |-- 10.0.0.5\n"
    "              /32 host LOCAL\n"
    "        |-- 10.0.0.255\n"
    "           /32 link BROADCAST\n"
    "Local:\n"
    "  +-- 0.0.0.0/0 3 0 5\n"
    "     |-- 0.0.0.0\n"
    "        /0 universe UNICAST\n"
    "     +-- 127.0.0.0/8 2 0 2\n"
    "        +-- 127.0.0.0/31 1 0 0\n"
    "           |-- 127.0.0.0\n"
    "              /8 host LOCAL\n"
    "           |-- 127.0.0.1\n"
    "              /32 host LOCAL\n"
    "        |-- 127.255.255.255\n"
    "           /32 link BROADCAST\n"
    "     +-- 10.0.0.0/24 2 0 2\n"
    "        +-- 10.0.0.0/29 2 0 2\n"
    "           |-- 10.0.0.0\n"
    "              /24 link UNICAST\n"
    "           |-- 10.0.0.5\n"
    "              /32 host LOCAL\n"
    "        |-- 10.0.0.255\n"
    "           /32 link BROADCAST\n";

TEST(ParseFibTrieLocalTest, EachLocalAddressOnceInOrderOfAppearance) {
  EXPECT_EQ(Texts(ParseFibTrieLocal(kFibTrie)),
            (std::vector<std::string>{"127.0.0.1", "10.0.0.5"}));
}

TEST(ParseFibTrieLocalTest, OnlyHostLocalEntriesUnderTheirOwnLeafCount) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"broadcast and network entries",
       "  +-- 10.0.0.0/24 2 0 2\n"
       "     |-- 10.0.0.0\n"
       "        /24 link UNICAST\n"
       "     |-- 10.0.0.255\n"
       "        /32 link BROADCAST\n",
       {}},
      {"an inner node between leaf and entry ends the leaf",
       "     |-- 10.0.0.9\n"
       "     +-- 10.0.1.0/24 2 0 2\n"
       "        /32 host LOCAL\n",
       {}},
      {"a leaf that is no IPv4 address ends the previous one",
       "     |-- 10.0.0.9\n"
       "     |-- fe80::1\n"
       "        /32 host LOCAL\n",
       {}},
      {"two entries under one leaf",
       "     |-- 192.168.7.1\n"
       "        /32 host LOCAL\n"
       "        /32 host LOCAL\n",
       {"192.168.7.1"}},
      {"an entry before any leaf", "/32 host LOCAL\n|-- 10.1.1.1\n", {}},
      {"text cut inside an entry",
       "     |-- 10.0.0.5\n"
       "        /32 host LOCAL\n"
       "     |-- 10.0.0.6\n"
       "        /32 ho",
       {"10.0.0.5"}},
      {"text cut inside a leaf",
       "     |-- 10.0.0.5\n        /32 host LOCAL\n     |-- 10.0",
       {"10.0.0.5"}},
      {"nothing", "", {}},
  };
  // Every case runs even if an earlier one fails, and c.name says which one it was.
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(ParseFibTrieLocal(c.text)), c.want) << c.name;
  }
}

// The first header line holds no colon, and neither does the second, so the parser's header skip
// is not what this sample alone can prove; the numbers on the eth0 line differ between receive and
// transmit so that swapped halves would show.
constexpr std::string_view kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo: 4613852   47321    0    0    0     0          0         0  4613852   47321    0    "
    "0    0     0       0          0\n"
    "  eth0: 918273645  812345    3   12    0     0          0      1234 123456789  456789    "
    "1    2    0     0       0          0\n";

// Receive errors and drops are the third and fourth numbers, 3 and 12; the transmit ones, 1 and 2,
// are the eleventh and twelfth. The multicast count 1234 has no field in the record.
TEST(ParseNetDevTest, ReadsTheEightCountersOfEachInterface) {
  auto got = ParseNetDev(kNetDev);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "lo");
  NetIOCounters eth0{.name = "eth0",
                     .bytes_sent = 123456789,
                     .bytes_recv = 918273645,
                     .packets_sent = 456789,
                     .packets_recv = 812345,
                     .errin = 3,
                     .errout = 1,
                     .dropin = 12,
                     .dropout = 2};
  EXPECT_EQ(got[1], eth0);
}

// Only eth2 has a name, a colon and sixteen counters. Its bad values are spread over the fields
// that are kept: "x" is received packets, 18446744073709551616 is 2^64 and so one too large for
// sent bytes, and -4 is refused for sent packets because the counters are unsigned.
TEST(ParseNetDevTest, SkipsShortAndNamelessLinesAndZeroesBadCounters) {
  // The real header lines are kept in front, since the parser drops the first two lines whatever
  // they hold.
  std::string text(kNetDev.substr(0, kNetDev.find("    lo:")));
  text +=
      "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"  // fifteen counters
      "garbage without a colon 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      "   : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"               // no name
      "eth2:7 x 0 0 0 0 0 0 18446744073709551616 -4 0 0 0 0 0 0\n"  // old layout
      "  eth3: 1 2 3 4 5 6 7 8 9 10 11 12 13";                      // cut short
  auto got = ParseNetDev(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (NetIOCounters{.name = "eth2", .bytes_recv = 7}))
      << "unparseable and out-of-range counters count as 0";
}

// Covers both headers without interfaces, a single header line, and no text; the last two end
// while the headers are still being skipped.
TEST(ParseNetDevTest, HeadersNeverProduceRecords) {
  EXPECT_TRUE(ParseNetDev(kNetDev.substr(0, kNetDev.find("    lo:"))).empty());
  EXPECT_TRUE(ParseNetDev("Inter-|   Receive\n").empty());
  EXPECT_TRUE(ParseNetDev("").empty());
}

}  // namespace
}  // namespace keldra::sys
