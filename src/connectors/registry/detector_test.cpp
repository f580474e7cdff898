/*
 * A small directory tree stands in for the machine's /proc and /sys, and the detector is pointed
 * at it through its options. One test runs a table of such trees and compares the whole hint,
 * including the order of its evidence. The other uses a fake clock to find the moment when a
 * cached result expires. No real device or system file of the test machine takes part.
 */
#include "connectors/registry/detector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::connectors::registry {
namespace {

using namespace std::chrono_literals;

// The device is a flag rather than a file entry because its path reaches the detector through an
// option of its own, outside the two roots.
struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // under the root
  bool agent_device = false;
};

struct Case {
  const char* name;
  Tree tree;
  std::string kind;  // empty: no hint
  std::string confidence;
  std::int64_t vmid;
  std::vector<std::string> evidence;
  std::string endpoint;
};

TEST(DetectorTest, TellsGuestsByTheirSigns) {
  // The first route has a destination other than zero and must be skipped. The second is the
  // default, and its gateway 0101A8C0, read from the lowest byte, is 192.168.1.1.
  const std::string route =
      "Iface\tDestination\tGateway\tFlags\n"
      "eth0\t0001A8C0\t00000000\t0001\n"
      "eth0\t00000000\t0101A8C0\t0003\n";
  // The explicit length of 25 keeps the NUL bytes that separate environment entries; without it
  // the string would end after "PATH=/bin". The long inputs test both outcomes: 7 is found between
  // two runs of hyphens, but the million fives have no hyphen or "disk" after them. The vendor "
  // qemu" checks trimming and case, while its evidence keeps a fixed spelling. Trees without a
  // route table expect an empty endpoint.
  std::vector<Case> cases = {
      {"bare metal", {}, "", "", 0, {}, ""},
      {"lxc mark alone",
       {{{"proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 25)}}},
       "lxc",
       "medium",
       0,
       {"proc:container=lxc"},
       ""},
      {"lxc id from the cgroup",
       {{{"proc/1/cgroup", "0::/lxc/105/ns\n"}, {"proc/net/route", route}}},
       "lxc",
       "high",
       105,
       {"cgroup:/lxc/105"},
       "https://192.168.1.1:8006"},
      {"lxc id from a subvolume",
       {{{"proc/1/environ", "container=lxc"},
         {"proc/1/mountinfo", "1 2 0:1 / / rw - zfs rpool/data/subvol-105-disk-0 rw\n"}}},
       "lxc",
       "high",
       105,
       {"proc:container=lxc", "mountinfo:disk-of-vmid-105"},
       ""},
      // The files are read by hand: hyphens or digits by the million end in a verdict.
      {"lxc id after hyphens by the thousand",
       {{{"proc/1/environ", "container=lxc"},
         {"proc/1/mountinfo", "1 2 0:1 / / rw - zfs " + std::string(1 << 20, '-') + "vm" +
                                  std::string(30000, '-') + "7" + std::string(30000, '-') +
                                  "disk rw\n"}}},
       "lxc",
       "high",
       7,
       {"proc:container=lxc", "mountinfo:disk-of-vmid-7"},
       ""},
      {"no lxc id in a megabyte of hyphens and digits",
       {{{"proc/1/environ", "container=lxc"},
         {"proc/1/mountinfo", "subvol" + std::string(1 << 20, '-') + std::string(1 << 20, '5')},
         {"proc/1/cgroup", "0::/" + std::string(1 << 20, 'x') + "lxc/\n"}}},
       "lxc",
       "medium",
       0,
       {"proc:container=lxc"},
       ""},
      {"lxc id from the cgroup after a look-alike",
       {{{"proc/1/cgroup", "1:name=/xlxc/9\n0::/lxc/12/ns\n"}}},
       "lxc",
       "high",
       12,
       {"cgroup:/lxc/12"},
       ""},
      {"lxc id from an image path",
       {{{"proc/1/environ", "container=lxc"},
         {"proc/1/mountinfo", "1 2 0:1 / / rw - ext4 /var/lib/vz/images/105/x.raw rw\n"}}},
       "lxc",
       "high",
       105,
       {"proc:container=lxc", "mountinfo:disk-of-vmid-105"},
       ""},
      {"qemu firmware alone",
       {{{"sys/class/dmi/id/sys_vendor", " qemu\n"},
         {"sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n"}}},
       "vm",
       "medium",
       0,
       {"dmi:sys_vendor=QEMU", "dmi:product_name=Standard PC (Q35 + ICH9, 2009)"},
       ""},
      {"qemu with the guest agent",
       {{{"sys/class/dmi/id/sys_vendor", "QEMU"}}, true},
       "vm",
       "high",
       0,
       {"dmi:sys_vendor=QEMU", "dev:org.qemu.guest_agent.0"},
       ""},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's files from becoming signs in the next.
    keldra::testing::TempDir dir;
    for (const auto& [path, content] : c.tree.files) dir.WriteFile(path, content);
    // The default device path is absolute, so without this override a test machine that is itself
    // a guest could change the verdict.
    std::string device = dir.Join("dev/org.qemu.guest_agent.0");
    // Only the device's existence is checked, so an empty file is enough.
    if (c.tree.agent_device) dir.WriteFile("dev/org.qemu.guest_agent.0", "");
    Detector d(
        std::nullopt,
        {.proc_root = dir.Join("proc"), .sys_root = dir.Join("sys"), .guest_agent_device = device});
    auto hints = d.Detect();
    if (c.kind.empty()) {
      EXPECT_TRUE(hints.empty()) << c.name;
      continue;
    }
    // The size is asserted, not just expected, because the lines below index the first hint.
    ASSERT_EQ(hints.size(), 1u) << c.name;
    EXPECT_EQ(hints[0].Type, "proxmox") << c.name;
    EXPECT_EQ(hints[0].GuestKind, c.kind) << c.name;
    EXPECT_EQ(hints[0].Confidence, c.confidence) << c.name;
    EXPECT_EQ(hints[0].VMIDHint, c.vmid) << c.name;
    // Evidence is compared as a list, so the order in which the detector looks for signs is part
    // of the expectation.
    EXPECT_EQ(hints[0].Evidence, c.evidence) << c.name;
    EXPECT_EQ(hints[0].SuggestedEndpoint, c.endpoint) << c.name;
  }
}

TEST(DetectorTest, OneDetectionServesFiveMinutes) {
  keldra::testing::TempDir dir;
  keldra::testing::FakeClock clock;
  // The detector keeps a reference to the clock, which is declared before it and so outlives it.
  Detector d(std::nullopt, {.proc_root = dir.Join("proc"),
                            .sys_root = dir.Join("sys"),
                            .guest_agent_device = dir.Join("none"),
                            .clock = &clock});
  // This first result is empty and must be cached like any other.
  EXPECT_TRUE(d.Detect().empty());
  dir.WriteFile("proc/1/cgroup", "0::/lxc/7/\n");
  // The container sign now exists, but 299 seconds is below the limit, so the old empty answer is
  // still returned.
  clock.Advance(299s);
  EXPECT_TRUE(d.Detect().empty());
  // One more second makes the age exactly 300, which no longer counts as fresh, and the new file
  // is read. The call at 299 did not renew the cached result's time.
  clock.Advance(1s);
  EXPECT_EQ(d.Detect().size(), 1u);
}

}  // namespace
}  // namespace keldra::connectors::registry
