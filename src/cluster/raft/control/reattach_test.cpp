#include "cluster/raft/control/reattach.h"

#include <gtest/gtest.h>

namespace keldra::cluster::raft::control {
namespace {

RaftConfig Config(std::string advertise, std::string bind, std::string url = "") {
  RaftConfig cfg;
  cfg.AdvertiseAddr = std::move(advertise);
  cfg.BindAddr = std::move(bind);
  cfg.AdvertiseURL = std::move(url);
  return cfg;
}

TEST(ReattachAddressTest, SuggestsThePrimaryAddressWithTheCurrentPort) {
  struct {
    std::string name, primary;
    RaftConfig cfg;
    std::string want;
  } cases[] = {
      {"moved machine", "10.0.0.9", Config("10.0.0.5:7000", ":7000"), "10.0.0.9:7000"},
      {"port of the bind address", "10.0.0.9", Config("", ":7100"), "10.0.0.9:7100"},
      {"IPv6 in brackets", "fd00::9", Config("[fd00::5]:7000", ":7000"), "[fd00::9]:7000"},
      {"nothing to change", "10.0.0.5", Config(" 10.0.0.5:7000 ", ":7000"), ""},
      {"no primary address", "", Config("10.0.0.5:7000", ":7000"), ""},
      {"no port anywhere", "10.0.0.9", Config("node.lan", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestReattachAddr(c.primary, c.cfg), c.want) << c.name;
}

TEST(ReattachAddressTest, TheBaseURLFollowsTheOldAddressOnlyAndANewPortIsListenedOn) {
  struct {
    std::string name, addr;
    RaftConfig cfg;
    std::string http_addr, want;
  } cases[] = {
      {"a DNS name stays", "10.0.0.9:7000",
       Config("10.0.0.5:7000", ":7000", "https://node-a.example.com/"), ":8080",
       "https://node-a.example.com"},
      {"the old IP moves, scheme and port kept", "10.0.0.9:7000",
       Config("10.0.0.5:7000", ":7000", "https://10.0.0.5:8443"), ":8080", "https://10.0.0.9:8443"},
      {"no URL: the listen port", "10.0.0.9:7000", Config("10.0.0.5:7000", ":7000"), ":8080",
       "http://10.0.0.9:8080"},
      {"no URL and no listen port", "10.0.0.9:7000", Config("10.0.0.5:7000", ":7000"), "", ""},
      {"IPv6", "[fd00::9]:7000", Config("[fd00::5]:7000", ":7000", "http://[fd00::5]:8080"), "",
       "http://[fd00::9]:8080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReattachHTTPURL(c.addr, c.cfg, c.http_addr), c.want) << c.name;

  struct {
    std::string bind, from, to, want;
  } binds[] = {
      {":7000", "10.0.0.5:7000", "10.0.0.9:7000", ":7000"},
      {":7000", "10.0.0.5:7000", "10.0.0.9:7100", ":7100"},
      {"0.0.0.0:7000", "10.0.0.5:7000", "10.0.0.9:7000", "0.0.0.0:7000"},
      {"127.0.0.1:7000", "127.0.0.1:7000", "127.0.0.1:7100", "127.0.0.1:7100"},
      {"[::1]:7000", "[::1]:7000", "[::1]:7100", "[::1]:7100"},
      // Listening on the address it leaves: the listener moves with the node.
      {"10.0.0.5:7000", "10.0.0.5:7000", "10.0.0.9:7000", "10.0.0.9:7000"},
      {"10.0.0.5:7000", "10.0.0.5:7000", "10.0.0.9:7100", "10.0.0.9:7100"},
      {"[fd00::5]:7000", "[fd00::5]:7000", "[fd00::9]:7000", "[fd00::9]:7000"},
      // Listening on another address of the machine (a private one behind NAT): it stays.
      {"192.168.1.5:7000", "203.0.113.5:7000", "203.0.113.9:7000", "192.168.1.5:7000"},
  };
  for (const auto& b : binds) {
    EXPECT_EQ(ReattachBindAddr(b.bind, b.from, b.to), b.want) << b.bind << " " << b.to;
  }
}

}  // namespace
}  // namespace keldra::cluster::raft::control
