/*
 * Checks address parsing, the permitted lists and the normalizing of name sets, mostly through
 * tables of input and expected result. The cases pair accepted values with near misses, so a
 * change to a range edge or to suffix matching shows up here. The two helpers convert between text
 * and addresses to keep the expectations readable.
 */
#include <gtest/gtest.h>

#include "platform/tlsca/tlsca.h"

namespace keldra::platform::tlsca {
namespace {

// Bad text records a failure and yields an empty address, so the test carries on without
// dereferencing an empty optional.
IPAddr IP(std::string_view text) {
  auto ip = IPAddr::Parse(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPAddr{});
}

std::vector<std::string> Texts(const std::vector<IPAddr>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(IPAddrTest, ParseAndTextForms) {
  struct Case {
    const char *in, *text;
    std::size_t size;
  } cases[] = {{"10.0.0.9", "10.0.0.9", 4},
               {"fd00:0:0::1", "fd00::1", 16},
               {"::ffff:192.168.1.5", "::ffff:192.168.1.5", 16},
               {"::1", "::1", 16}};
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->bytes.size(), c.size);
    EXPECT_EQ(ip->String(), c.text);
  }
  // Parsing is strict: three parts, an octet above 255, a host name or a leading space are all
  // refused, with no trimming.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "host.internal", " 10.0.0.1"}) {
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
  }
  EXPECT_EQ(IPAddr{}.String(), "");
}

TEST(PermittedTest, IPRanges) {
  struct Case {
    const char* ip;
    bool ok;
  } cases[] = {
      {"100.64.0.1", true},
      {"169.254.10.10", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"::1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.200.1", true},
      {"127.0.0.53", true},
      {"100.128.0.1", false},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      {"8.8.8.8", false},
      {"::ffff:10.1.2.3", true},  // IPv4-mapped form counts as the IPv4 address
      {"::ffff:8.8.8.8", false},
      {"::2", false},
      {"fec0::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IPPermitted(IP(c.ip)), c.ok) << c.ip;
  EXPECT_FALSE(IPPermitted(IPAddr{})) << "a missing address is never permitted";
}

// Covers exact matches, subdomains, cleaning of case, spaces and a trailing dot, and names that
// merely contain a permitted domain. A lone dot is refused because cleaning leaves it empty.
TEST(PermittedTest, DNSNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"internal", true},
      {"node-1.keldra.internal", true},
      {"localhost", true},
      {"app.localhost.", true},
      {" Node.Internal. ", true},
      {"evilinternal", false},
      {"internal.example.com", false},
      {"localhost.example.com", false},
      {"example.com", false},
      {"", false},
      {"   ", false},
      {".", false},
  };
  // The quotes make empty and blank names visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(DNSPermitted(c.name), c.ok) << "'" << c.name << "'";
}

TEST(LeafNamesTest, NormalizeFiltersDeduplicatesAndSortsAsText) {
  LeafNames in{{IP("203.0.113.7"), IP("10.0.0.9"), IP("10.0.0.10"), IP("10.0.0.9"),
                IP("::ffff:192.168.1.5")},
               {"Node-7.Keldra.Internal.", "example.com", "localhost", "   "}};
  LeafNames out = in.Normalize();
  EXPECT_EQ(Texts(out.IPs), (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "192.168.1.5"}));
  // The text alone already shows the unmapped form; the size check confirms that the stored bytes
  // changed too.
  EXPECT_EQ(out.IPs[2].bytes.size(), 4u) << "mapped IPv4 is held in its 4-byte form";
  EXPECT_EQ(out.DNS, (std::vector<std::string>{"localhost", "node-7.keldra.internal"}));
  EXPECT_EQ(out.Key(), "10.0.0.10,10.0.0.9,192.168.1.5,localhost,node-7.keldra.internal");
  // The input is left as it was.
  EXPECT_EQ(in.IPs.size(), 5u);
  EXPECT_EQ(in.DNS[0], "Node-7.Keldra.Internal.");
}

TEST(LeafNamesTest, KeyKeepsOrderAsHeldAndEmptySetIsEmpty) {
  // Neither list is in sorted order here, so a Key that sorted its parts would fail.
  EXPECT_EQ((LeafNames{{IP("10.0.0.2"), IP("10.0.0.1")}, {"b.internal", "a.internal"}}).Key(),
            "10.0.0.2,10.0.0.1,b.internal,a.internal");
  EXPECT_EQ(LeafNames{}.Key(), "");
  // Neither entry is permitted, so filtering leaves both lists empty rather than reporting an
  // error.
  LeafNames empty = LeafNames{{IP("8.8.8.8")}, {"example.org"}}.Normalize();
  EXPECT_TRUE(empty.IPs.empty());
  EXPECT_TRUE(empty.DNS.empty());
}

}  // namespace
}  // namespace keldra::platform::tlsca
