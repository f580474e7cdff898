/*
 * Checks which addresses and names TLSLeafNames collects for a node's certificate, and in what
 * order. The tests fill a LeafNameSources with lambdas returning fixed values and leave out the
 * sources they do not need. Some compare the raw result, where order and duplicates count; others
 * call Normalize() first and compare what is left for the certificate. One goes on to issue a leaf
 * from a new authority and verifies it, which ties the collected names to a real certificate.
 */
#include "app/server/tls.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace keldra::app::server {
namespace {

// Keeps the order and the duplicates of the list, so the raw comparisons below can see both, and a
// mismatch prints readable addresses.
std::vector<std::string> IPTexts(const platform::tlsca::LeafNames& names) {
  std::vector<std::string> out;
  for (const auto& ip : names.IPs) out.push_back(ip.String());
  return out;
}

TEST(TLSLeafNames, CollectsEverySourceInOrderUnfiltered) {
  LeafNameSources sources{
      .local_ipv4s =
          [](const Context&) {
            // The blanks around the second address check the trimming, and its public range checks
            // that nothing is filtered at this stage.
            return std::optional<std::vector<std::string>>(
                {"10.0.0.5", " 203.0.113.7 ", "192.168.1.9"});
          },
      .local_ipv6s =
          [](const Context&) {
            return std::optional<std::vector<std::string>>({"fd12::7", "2001:db8::7", "fd00::5"});
          },
      .host_name = [] { return std::string("NAS.home.internal"); },
      .ipv4_override = [] { return std::string(" 192.168.1.9 "); },
      .advertise_addr = [] { return std::string("node-a.lan:7000"); },
      .dashboard_url = [] { return std::string("https://[fd00::5]:8443/dash"); },
      .node_id = [] { return std::string("Node-A"); },
  };
  auto names = TLSLeafNames(Context::Background(), sources);
  EXPECT_EQ(IPTexts(names), (std::vector<std::string>{
                                "10.0.0.5", "203.0.113.7", "192.168.1.9", "fd12::7", "2001:db8::7",
                                "fd00::5", "192.168.1.9", "fd00::5", "127.0.0.1", "::1"}));
  // The advertise address gives "node-a.lan" once its port is cut off. The host name keeps its
  // capitals here, while the node id is lowered before its suffix is added.
  EXPECT_EQ(names.DNS, (std::vector<std::string>{"node-a.lan", "NAS.home.internal", "localhost",
                                                 "node-a.keldra.internal"}));
}

// The settings keep naming the address a machine had before it moved without telling anyone;
// the certificate names it only while the machine still holds it, or when the machine's
// addresses of that family cannot be known (a container without the host's view).
TEST(TLSLeafNames, AConfiguredAddressTheMachineNoLongerHoldsIsLeftOut) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    // No list means the addresses are unknown, and an empty one that none could be read; both keep
    // the configured addresses. A non-empty list without the configured address removes it.
    List v4, v6;
    std::vector<std::string> want;  // as certified, after the machine's own
  } cases[] = {
      {"held",
       List{{"10.0.0.7", "10.0.0.5"}},
       List{{"fd00::5"}},
       {"10.0.0.5", "10.0.0.7", "127.0.0.1", "::1", "fd00::5"}},
      {"moved", List{{"10.0.0.7"}}, List{{"fd00::7"}}, {"10.0.0.7", "127.0.0.1", "::1", "fd00::7"}},
      {"held in its IPv6-mapped form",
       List{{"::ffff:10.0.0.5"}},
       List{std::vector<std::string>{}},
       {"10.0.0.5", "127.0.0.1", "::1", "fd00::5"}},
      {"unknown", std::nullopt, std::nullopt, {"10.0.0.5", "127.0.0.1", "::1", "fd00::5"}},
      {"no address of the family listed: unreadable, not moved",
       List{std::vector<std::string>{}},
       List{std::vector<std::string>{}},
       {"10.0.0.5", "127.0.0.1", "::1", "fd00::5"}},
  };
  for (const Case& c : cases) {
    LeafNameSources sources{
        .local_ipv4s = [&](const Context&) { return c.v4; },
        .local_ipv6s = [&](const Context&) { return c.v6; },
        .ipv4_override = [] { return std::string("10.0.0.5"); },
        .advertise_addr = [] { return std::string("10.0.0.5:7000"); },
        .dashboard_url = [] { return std::string("https://[fd00::5]:8080"); },
    };
    EXPECT_EQ(IPTexts(TLSLeafNames(Context::Background(), sources).Normalize()), c.want) << c.name;
  }
}

// In a container without the host's view the machine's addresses are unknown: the server's own
// namespace names what it holds, and an address it held and gave up leaves the certificate.
TEST(TLSLeafNames, InAContainerTheServersOwnAddressesCount) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    List own;
    // The addresses for which gave_up_ipv4 answers true.
    std::vector<std::string> gave_up;
    std::vector<std::string> want;
  } cases[] = {
      {"host networking, moved",
       List{{"10.0.0.7"}},
       {"10.0.0.5"},
       {"10.0.0.7", "127.0.0.1", "::1"}},
      {"a network of its own, the machine's address forwarded to it",
       List{{"172.17.0.2"}},
       {},
       {"10.0.0.5", "127.0.0.1", "172.17.0.2", "::1"}},
      {"nothing listed", std::nullopt, {}, {"10.0.0.5", "127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    LeafNameSources sources{
        .local_ipv4s = [](const Context&) { return std::nullopt; },
        .local_ipv6s = [](const Context&) { return std::nullopt; },
        .own_ipv4s = [&](const Context&) { return c.own; },
        .gave_up_ipv4 =
            [&](const Context&, const std::string& ip) {
              return std::ranges::count(c.gave_up, ip) > 0;
            },
        .ipv4_override = [] { return std::string("10.0.0.5"); },
        .advertise_addr = [] { return std::string("10.0.0.5:7000"); },
    };
    EXPECT_EQ(IPTexts(TLSLeafNames(Context::Background(), sources).Normalize()), c.want) << c.name;
  }
}

// What the node certificate ends up naming: every address and name of the machine that the
// authority's constraints let it name, so that another machine of the private network that
// trusts the authority verifies it under any of them.
TEST(TLSLeafNames, TheMachinesOwnAddressesAndNameReachTheCertificate) {
  struct Case {
    std::string host_name;
    std::vector<std::string> dns;  // as certified
  } cases[] = {
      {"nas.home.internal", {"localhost", "nas.home.internal", "node-a.keldra.internal"}},
      {"NAS.Home.Internal.", {"localhost", "nas.home.internal", "node-a.keldra.internal"}},
      // Outside the authority's domains: a certificate naming it would not verify at all.
      {"nas", {"localhost", "node-a.keldra.internal"}},
      {"nas.example.com", {"localhost", "node-a.keldra.internal"}},
      {"", {"localhost", "node-a.keldra.internal"}},
  };
  auto ca = platform::tlsca::NewCA("site-1");
  // The cases below dereference the authority, so the test has to stop here when there is none.
  ASSERT_TRUE(ca) << ca.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_name);
    LeafNameSources sources{
        .local_ipv4s =
            [](const Context&) {
              return std::optional<std::vector<std::string>>(
                  {"127.0.0.1", "192.168.1.5", "203.0.113.7"});
            },
        .local_ipv6s =
            [](const Context&) {
              return std::optional<std::vector<std::string>>(
                  {"fe80::5054:ff:fe12:3456", "fd12:3456::5", "2001:db8::5"});
            },
        .host_name = [&] { return c.host_name; },
        .node_id = [] { return std::string("node-a"); },
    };
    auto names = TLSLeafNames(Context::Background(), sources).Normalize();
    EXPECT_EQ(IPTexts(names),
              (std::vector<std::string>{"127.0.0.1", "192.168.1.5", "::1", "fd12:3456::5",
                                        "fe80::5054:ff:fe12:3456"}));
    // "NAS.Home.Internal." is expected in lower case and without its final dot.
    EXPECT_EQ(names.DNS, c.dns);
    auto leaf = ca->IssueLeaf("node-a", names.IPs, names.DNS);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    // The names are checked against the issued certificate first, then the certificate against its
    // authority, where a name outside the constraints would show.
    EXPECT_TRUE(names.Covers(leaf->Cert.get()));
    auto verified = platform::tlsca::VerifyLeaf(ca->Cert.get(), leaf->Cert.get());
    EXPECT_TRUE(verified) << verified.error().Message();
  }
}

TEST(TLSLeafNames, MissingOrMalformedSourcesAddNothing) {
  struct Case {
    std::string advertise;
    std::string url;
    std::vector<std::string> dns;
  } cases[] = {
      {"", "", {"localhost"}},
      {":7000", "http://10.1.2.3", {"localhost"}},
      {"no-port", "not a url", {"localhost"}},
      {"[fe80::1]:7000", "http://user@box.internal:80/x?y", {"box.internal", "localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertise + " " + c.url);
    LeafNameSources sources{
        .local_ipv4s = [](const Context&) { return std::nullopt; },
        .advertise_addr = [&] { return c.advertise; },
        .dashboard_url = [&] { return c.url; },
        .node_id = [] { return std::string(); },
    };
    auto names = TLSLeafNames(Context::Background(), sources);
    EXPECT_EQ(names.DNS, c.dns);
  }
  // Unset sources are skipped without being called, which leaves the fixed loopback entries.
  LeafNameSources none;
  auto names = TLSLeafNames(Context::Background(), none);
  EXPECT_EQ(IPTexts(names), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(names.DNS, (std::vector<std::string>{"localhost"}));
}

}  // namespace
}  // namespace keldra::app::server
