/*
 * Checks the resolver against one fixed account whose objects overlap on purpose. The first test
 * runs a table of hosts through the automatic search; the second covers chosen targets and
 * accounts that are absent, old or incomplete, made by altering copies. Both start from
 * ResolveAccount, so a change there can shift the expected results of either.
 */
#include "netbird/publish/resolve.h"

#include <gtest/gtest.h>

namespace keldra::netbird::publish {
namespace {

// The /16 and the two /24 subnets compete for the same addresses, and the disabled twin comes
// first, so only the tie rule can select s24b. The total equals the six resources listed, which
// keeps the note on large networks out of the reasons.
Snapshot ResolveAccount() {
  Snapshot s;
  s.Peers = {{.ID = "p1", .Name = "web", .IP = "100.64.0.5", .Addresses = {"192.168.7.20"}}};
  Network lab{.ID = "n1", .Name = "lab", .ResourcesTotal = 6};
  lab.Resources = {
      {.ID = "h1", .Name = "nas", .Type = "host", .Address = "10.0.0.5/32", .Enabled = true},
      {.ID = "s16", .Name = "wide", .Type = "subnet", .Address = "10.0.0.0/16", .Enabled = true},
      {.ID = "s24a", .Name = "off", .Type = "subnet", .Address = "10.0.1.0/24", .Enabled = false},
      {.ID = "s24b", .Name = "on", .Type = "subnet", .Address = "10.0.1.0/24", .Enabled = true},
      {.ID = "d1", .Name = "", .Type = "domain", .Address = " NAS.lan ", .Enabled = true},
      {.ID = "all", .Name = "everything", .Type = "subnet", .Address = "0.0.0.0/0"},
  };
  Network exit{.ID = "n2", .Name = "exit", .ResourcesTotal = 1, .Exit = true};
  exit.Resources = {{.ID = "x1", .Name = "egress", .Type = "subnet", .Address = "172.16.0.0/12"}};
  s.Networks = {lab, exit};
  return s;
}

// Automatic resolution: the first rule that matches wins; what nothing covers gets a reason
// with a network to add.
TEST(NetBirdTargetResolve, PicksTheCoveringObject) {
  const Snapshot s = ResolveAccount();
  struct Case {
    // An empty reason marks a case that must resolve; otherwise reason is a part of the expected
    // text and the other fields are unused.
    std::string host;
    std::string type, id, host_out, reason;
  };
  const Case cases[] = {
      {"10.0.0.5", "host", "h1", "10.0.0.5", ""},
      {"10.0.1.9", "subnet", "s24b", "10.0.1.9", ""},
      {"10.0.7.1", "subnet", "s16", "10.0.7.1", ""},
      {"100.64.0.5", "peer", "p1", "100.64.0.5", ""},
      {"192.168.7.20", "peer", "p1", "100.64.0.5", ""},
      {"nas.lan", "domain", "d1", "nas.lan", ""},
      {"172.16.3.4", "", "", "",
       "no NetBird network resource covers 172.16.3.4 — add a subnet resource for its network "
       "(e.g. 172.16.3.0/24)"},
      {"fd00:1:2:3::10", "", "", "", "(e.g. fd00:1:2:3::/64)"},
      {"printer.lan", "", "", "", "printer.lan is not an IP address and no NetBird domain"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(&s, c.host, nullptr);
    if (c.reason.empty()) {
      // An assertion is needed here, because the value is dereferenced next. A failure ends the
      // whole test, including the remaining cases.
      ASSERT_TRUE(r.Value) << c.host << ": " << r.Reason;
      EXPECT_EQ(r.Value->Target.Type, c.type) << c.host;
      EXPECT_EQ(r.Value->Target.ID, c.id) << c.host;
      EXPECT_EQ(r.Value->Host, c.host_out) << c.host;
    } else {
      ASSERT_FALSE(r.Value) << c.host;
      EXPECT_NE(r.Reason.find(c.reason), std::string::npos) << r.Reason;
    }
  }
  EXPECT_EQ(Resolve(&s, "10.0.0.5", nullptr).Value->Target.Label, "nas (10.0.0.5/32) · lab");
  EXPECT_EQ(Resolve(&s, "10.0.0.5", nullptr).Reason, "");
}

TEST(NetBirdTargetResolve, ChosenTargetsAndAccountsThatCantAnswer) {
  const Snapshot s = ResolveAccount();
  // The host is a name, so it cannot lie in the subnet, although the chosen id exists.
  NetBirdTarget subnet{"subnet", "s24b", ""};
  EXPECT_NE(Resolve(&s, "nas.lan", &subnet).Reason.find("is outside the chosen NetBird subnet"),
            std::string::npos);
  NetBirdTarget exit{"subnet", "x1", ""};
  EXPECT_NE(Resolve(&s, "172.16.0.1", &exit).Reason.find("belongs to an exit network"),
            std::string::npos);
  NetBirdTarget gone{"peer", "p9", ""};
  EXPECT_EQ(Resolve(&s, "1.2.3.4", &gone).Reason, "the chosen NetBird peer p9 no longer exists");
  NetBirdTarget host{"host", "h1", ""};
  // The host resource supplies its own address in place of the name.
  EXPECT_EQ(Resolve(&s, "nas.lan", &host).Value->Host, "10.0.0.5");

  EXPECT_EQ(Resolve(nullptr, "10.0.0.5", nullptr).Reason,
            "the NetBird account has not been read yet");
  Snapshot old = s;
  // The id is cleared in the exit network, while the chosen host is in the other one: a single
  // missing id anywhere blocks the answer.
  old.Networks[1].Resources[0].ID.clear();
  EXPECT_EQ(Resolve(&old, "10.0.0.5", &host).Reason, kPredatesResourceIDs);
  Snapshot large = s;
  // Six stored resources against a total of 80 bring the note into the reason.
  large.Networks[0].ResourcesTotal = 80;
  EXPECT_NE(Resolve(&large, "172.16.3.4", nullptr)
                .Reason.find("(keldra knows only the first resources of large networks)"),
            std::string::npos);
}

}  // namespace
}  // namespace keldra::netbird::publish
