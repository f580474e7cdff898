#include "app/server/tls.h"

#include <gtest/gtest.h>

namespace keldra::app::server {
namespace {

std::vector<std::string> IPTexts(const platform::tlsca::LeafNames& names) {
  std::vector<std::string> out;
  for (const auto& ip : names.IPs) out.push_back(ip.String());
  return out;
}

TEST(TLSLeafNames, CollectsEverySourceInOrderUnfiltered) {
  LeafNameSources sources{
      .local_ipv4s =
          [](const Context&) {
            return std::optional<std::vector<std::string>>({"10.0.0.5", " 203.0.113.7 "});
          },
      .ipv4_override = [] { return std::string(" 192.168.1.9 "); },
      .advertise_addr = [] { return std::string("node-a.lan:7000"); },
      .dashboard_url = [] { return std::string("https://[fd00::5]:8443/dash"); },
      .node_id = [] { return std::string("Node-A"); },
  };
  auto names = TLSLeafNames(Context::Background(), sources);
  EXPECT_EQ(IPTexts(names), (std::vector<std::string>{"10.0.0.5", "203.0.113.7", "192.168.1.9",
                                                      "fd00::5", "127.0.0.1", "::1"}));
  EXPECT_EQ(names.DNS,
            (std::vector<std::string>{"node-a.lan", "localhost", "node-a.keldra.internal"}));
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
  LeafNameSources none;
  auto names = TLSLeafNames(Context::Background(), none);
  EXPECT_EQ(IPTexts(names), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(names.DNS, (std::vector<std::string>{"localhost"}));
}

}  // namespace
}  // namespace keldra::app::server
