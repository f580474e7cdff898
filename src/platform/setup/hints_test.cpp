/*
 * Checks the id, URL, hint and message functions of the setup code through their public interface.
 * Ids with random parts are matched against patterns, while everything else is compared exactly.
 * The hint tests supply their own directory and lookups, so the outcome does not depend on the
 * name or network of the machine they run on.
 */
#include "platform/setup/hints.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/temp_dir.h"

namespace keldra::platform::setup {
namespace {

TEST(IdentityDefaultsTest, NamesBecomeIdsWithRandomSuffixes) {
  EXPECT_EQ(defaultNodeID(" Web Server 1 "), "web-server-1");
  EXPECT_EQ(defaultNodeID(""), "node-1");
  // The leading dash is dropped, the two bytes of "ü" become two dashes, "/" and ":" one each, and
  // the line end is trimmed away.
  EXPECT_EQ(defaultNodeID("-Büro/PC:2\r\n"), "b--ro-pc-2");
  // A lone byte that is no letter or digit leaves nothing, which counts as an empty name.
  EXPECT_EQ(defaultNodeID("\xff"), "node-1");
  EXPECT_EQ(defaultNodeID(std::string(80, 'h')), std::string(56, 'h'));
  EXPECT_TRUE(
      std::regex_match(defaultClusterID("Web Server 1"), std::regex("web-server-1-[0-9a-f]{6}")));
  // An empty name gives a cluster "site", not the "node-1" a node would get.
  EXPECT_TRUE(std::regex_match(defaultClusterID(""), std::regex("site-[0-9a-f]{6}")));
  const std::string a = joinerNodeID("db01");
  EXPECT_TRUE(std::regex_match(a, std::regex("db01-[0-9a-f]{4}"))) << a;
  // Two draws of two random bytes agree by chance once in 65536; three in a row never do.
  EXPECT_FALSE(a == joinerNodeID("db01") && a == joinerNodeID("db01"));
}

// A node that starts alone takes a cluster id of its own, kin to the old one and never it.
TEST(IdentityDefaultsTest, AClusterStartedAloneGetsANewId) {
  // "db-cluster-x" keeps its whole name because its ending is no dash with six hex digits. The 64
  // letters are cut to 56 before the new suffix is added.
  struct Case {
    std::string old;
    std::string pattern;
  } cases[] = {
      {"c1", "c1-[0-9a-f]{6}"},
      {"site-3fa9c2", "site-[0-9a-f]{6}"},
      {"db-cluster-x", "db-cluster-x-[0-9a-f]{6}"},
      {std::string(64, 'k'), std::string(56, 'k') + "-[0-9a-f]{6}"},
      {"", "site-[0-9a-f]{6}"},
  };
  for (const Case& c : cases) {
    const std::string next = successorClusterID(c.old);
    // The match covers the whole id, so an old suffix left in place, as in "site-3fa9c2-" and six
    // more digits, would fail.
    EXPECT_TRUE(std::regex_match(next, std::regex(c.pattern))) << c.old << " gave " << next;
    EXPECT_NE(next, c.old);
  }
  // The same suffix drawn again is not the old id either.
  for (int i = 0; i < 50; ++i) EXPECT_NE(successorClusterID("site-3fa9c2"), "site-3fa9c2");
}

TEST(IdentityDefaultsTest, NodeURLAndLists) {
  struct Case {
    const char* advertise;
    const char* listen;
    const char* want;
  };
  // The port always comes from the listen address, never from the advertise address. ":7000" has
  // no host and "node" no port, so both give an empty URL; "localhost" as listen address has no
  // port, so 8080 stands in.
  for (const Case& c :
       {Case{"10.0.0.5:7000", ":9090", "http://10.0.0.5:9090"},
        Case{"[fd00::1]:7000", ":8080", "http://[fd00::1]:8080"}, Case{":7000", ":8080", ""},
        Case{"node", ":8080", ""}, Case{"10.0.0.5:7000", "localhost", "http://10.0.0.5:8080"}}) {
    EXPECT_EQ(deriveJoinerHTTPURL(c.advertise, c.listen), c.want) << c.advertise << c.listen;
  }
  // Blank entries vanish and the others are trimmed.
  EXPECT_EQ(splitCSV(", a ,, b "), (std::vector<std::string>{"a", "b"}));
}

TEST(MachineHintsTest, SettingsWinOverDetection) {
  testing::TempDir etc;
  etc.WriteFile("hostname", "  box-7\n");
  // Each value is set both as a setting and, where there is one, as a lookup with a different
  // answer, so a wrong order of preference shows. The blanks check the trimming.
  HintSources sources{.raft_port = " 17000 ",
                      .host_etc = etc.Path(),
                      .pinned_ipv4 = " 10.1.2.3 ",
                      .system_hostname = [] { return "os-name"; },
                      .host_primary_ipv4 = [] { return "192.168.1.9"; }};
  MachineHints h = DetectMachineHints(Context::Background(), sources);
  EXPECT_EQ(h.suggested_raft_port, "17000");
  EXPECT_EQ(h.suggested_hostname, "box-7");
  EXPECT_EQ(h.suggested_ipv4, "10.1.2.3");

  // The assignment replaces the whole struct: port and pinned address are empty again. The address
  // lookup still answers, so the real sockets and interfaces are not asked.
  sources = {.host_etc = etc.Join("missing"),
             .system_hostname = [] { return "os-name"; },
             .host_primary_ipv4 = [] { return "192.168.1.9"; }};
  h = DetectMachineHints(Context::Background(), sources);
  EXPECT_EQ(h.suggested_raft_port, "7000");
  EXPECT_EQ(h.suggested_hostname, "os-name");
  EXPECT_EQ(h.suggested_ipv4, "192.168.1.9");
}

TEST(RaftActivationUserMsgTest, NamesTheCauseItRecognises) {
  // The address is quoted as it was passed in, here with its colon and no host.
  EXPECT_EQ(raftActivationUserMsg("listen tcp :7000: bind: address already in use", ":7000"),
            "Raft port :7000 is already in use. Pick a different port (e.g. 17000) or stop the "
            "process holding it (lsof -i :7000 on the host).");
  EXPECT_EQ(raftActivationUserMsg("bind: permission denied", ":700"),
            "Raft cannot bind :700: permission denied. Ports below 1024 typically require root; "
            "pick a port above 1024.");
  EXPECT_EQ(raftActivationUserMsg("", ":7000"), "Raft layer could not be activated");
  // A settings file brought along from another installation names a consensus directory this
  // user may not write: that is what the message must say, not a word about ports.
  const std::string unwritable =
      "raft activate: start node: raft: create data dir \"/root/corvane/data/raft\" (cwd "
      "\"/var/lib/keldra\"): Permission denied";
  // The full failure text is kept in the message, so the path that could not be used stays
  // visible.
  EXPECT_EQ(raftActivationUserMsg(unwritable, ":7000"),
            "Raft cannot use its data directory (" + unwritable +
                "). Check RAFT_DATA_DIR in the settings file: it must be a directory this "
                "server's user may write, normally raft/ in the data directory.");
  // A reason that matches none of the known causes is passed on unchanged behind the general
  // sentence.
  EXPECT_EQ(raftActivationUserMsg("raft: construct node: disk full", ":7000"),
            "Raft layer could not be activated: raft: construct node: disk full");
}

}  // namespace
}  // namespace keldra::platform::setup
