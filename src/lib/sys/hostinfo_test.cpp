/*
 * Checks how facts about a Linux machine are gathered from a set of root directories instead of
 * the live system. Some tests read prepared trees under KELDRA_HOSTTREE_DIR; others build a small
 * tree in a temporary directory, so that one file at a time can be absent, blank or malformed.
 * RootsOf turns either kind of tree into the HostRoots that the readers take, and WriteCoreProc
 * supplies the files without which ReadHostFacts fails. The remaining tests call the single
 * readers and parsers directly, where the order of sources and the fallbacks are easier to pin
 * down.
 */
#include "lib/sys/hostinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/temp_dir.h"

namespace keldra::sys {
namespace {

std::string Tree(std::string_view rel) {
  return std::string(KELDRA_HOSTTREE_DIR) + "/" + std::string(rel);
}

// Without with_root the root stays empty while proc, sys and etc still point into the tree. The
// detection test uses this to show that a .dockerenv file in the tree is then not consulted.
HostRoots RootsOf(const std::string& dir, bool with_root = true) {
  return {.proc = dir + "/proc",
          .sys = dir + "/sys",
          .etc = dir + "/etc",
          .root = with_root ? dir : std::string()};
}

// The files every Linux /proc has, so that a test changes only what it is about.
void WriteCoreProc(const testing::TempDir& dir) {
  dir.WriteFile("proc/sys/kernel/hostname", "db-7\n");
  dir.WriteFile("proc/sys/kernel/osrelease", "6.8.0-45-generic\n");
  // The btime line sits between others, so a reader has to search for it by name and cannot rely
  // on its position.
  dir.WriteFile("proc/stat", "cpu  1 2 3 4\nintr 1 2\nbtime 1700000000\nprocesses 9\n");
}

TEST(ReadHostFactsTest, FixtureMachines) {
  struct Case {
    const char* name;
    HostRoots roots;
    HostFacts want;
  } cases[] = {
      {"debian virtual machine on qemu",
       RootsOf(Tree("kvm-guest")),
       {.hostname = "web-01",
        .boot_time = 1765699200,
        .os = "linux",
        .platform = "debian",
        .platform_family = "debian",
        .platform_version = "12",
        .kernel_version = "6.1.0-28-amd64",
        .virtualization_system = "kvm",
        .virtualization_role = "guest",
        // The firmware UUID wins over machine-id, in lower case.
        .host_id = "4c4c4544-0042-3510-8051-b2c04f4e4d32"}},
      {"alpine container without machine-id or firmware facts",
       RootsOf(Tree("alpine-container")),
       {.hostname = "3f9a1c07e2b4",
        .boot_time = 1765612800,
        .os = "linux",
        .platform = "alpine",
        .platform_family = "alpine",
        .platform_version = "3.20.3",
        .kernel_version = "6.6.58-0-lts",
        .virtualization_system = "docker",
        .virtualization_role = "guest",
        .host_id = "8e2d4c61-0b7a-4f39-a5c2-1d9e3b7f6a04"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = ReadHostFacts(c.roots, Context::Background());
    // The assertion must come before the dereference below: it leaves the test on failure, so the
    // later machines are then not checked.
    ASSERT_TRUE(facts) << facts.error().Message();
    EXPECT_EQ(*facts, c.want);
  }
}

// Each case breaks one thing in an otherwise complete tree, either by removing a file or by
// replacing proc/stat. The expected text names the fact that was being read, so an error from the
// wrong step fails the test too. "btime 17e8" must be refused as a whole, not read as 17, and zero
// is no valid boot time.
TEST(ReadHostFactsTest, FailsWithoutTheFactsEveryProcHas) {
  struct Case {
    const char* name;
    const char* remove;  // relative to the tree
    const char* stat;    // replaces proc/stat when set
    const char* want_in_error;
  } cases[] = {
      {"no host name", "proc/sys/kernel/hostname", nullptr, "read host name"},
      {"no kernel version", "proc/sys/kernel/osrelease", nullptr, "read kernel version"},
      {"no stat file", "proc/stat", nullptr, "read boot time"},
      {"no btime line", nullptr, "cpu  1 2 3 4\nctxt 5\n", "no btime line"},
      {"btime not a number", nullptr, "btime 17e8\n", "malformed btime"},
      {"btime zero", nullptr, "btime 0\n", "malformed btime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps a file removed or replaced for one case from affecting the
    // next.
    testing::TempDir dir;
    WriteCoreProc(dir);
    if (c.remove != nullptr) std::filesystem::remove(dir.Join(c.remove));
    if (c.stat != nullptr) dir.WriteFile("proc/stat", c.stat);
    auto facts = ReadHostFacts(RootsOf(dir.Path()), Context::Background());
    ASSERT_FALSE(facts);
    EXPECT_NE(facts.error().Message().find(c.want_in_error), std::string::npos)
        << facts.error().Message();
  }
}

TEST(ReadHostFactsTest, EndedContextReadsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the read starts. The same tree gives full facts in FixtureMachines, so the
  // error can only come from the context.
  cancel();
  auto facts = ReadHostFacts(RootsOf(Tree("kvm-guest")), ctx);
  ASSERT_FALSE(facts);
  EXPECT_TRUE(facts.error().Is(kErrCanceled));
}

TEST(ReadHostFactsTest, OptionalFactsMissingLeaveThemEmpty) {
  testing::TempDir dir;
  WriteCoreProc(dir);
  auto facts = ReadHostFacts(RootsOf(dir.Path()), Context::Background());
  ASSERT_TRUE(facts) << facts.error().Message();
  // Fields not named here keep their defaults, so the comparison also proves that platform,
  // virtualization and host id stayed empty. The os field is filled even though no os-release file
  // exists.
  EXPECT_EQ(*facts, (HostFacts{.hostname = "db-7",
                               .boot_time = 1700000000,
                               .os = "linux",
                               .kernel_version = "6.8.0-45-generic"}));
}

TEST(ReadHostFactsTest, OSReleaseFallsBackToUsrLib) {
  // As a bind-mounted /etc sees it: its os-release link points outside the mount.
  testing::TempDir dir;
  WriteCoreProc(dir);
  // create_symlink does not make parent directories, so etc has to exist first.
  std::filesystem::create_directories(dir.Join("etc"));
  // A relative target is resolved from the directory of the link: two steps up from etc leave the
  // temporary tree, so the link dangles.
  std::filesystem::create_symlink("../../elsewhere/os-release", dir.Join("etc/os-release"));
  dir.WriteFile("usr/lib/os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\n");
  auto facts = ReadHostFacts(RootsOf(dir.Path()), Context::Background());
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->platform, "ubuntu");
  EXPECT_EQ(facts->platform_family, "debian");
  EXPECT_EQ(facts->platform_version, "24.04");
}

// Expected values are id, id_like and version_id, in that order. A malformed line is dropped whole
// and leaves earlier values alone: after ID=debian, the unclosed ID="broken does not clear or
// replace "debian". A backslash escapes only inside double quotes; between single quotes it stays
// in the value.
TEST(OSReleaseTest, ParsesQuotingAndSkipsMalformedLines) {
  struct Case {
    const char* name;
    const char* text;
    OSRelease want;
  } cases[] = {
      {"unquoted", "ID=arch\nVERSION_ID=rolling\n", {"arch", "", "rolling"}},
      {"double quotes with escapes",
       "ID=\"my\\\"os\"\nID_LIKE=\"rhel centos fedora\"",
       {"my\"os", "rhel centos fedora", ""}},
      {"single quotes are literal", "ID='a\\b'\nVERSION_ID='9.4'", {"a\\b", "", "9.4"}},
      {"comments, blanks and CRLF", "# ID=nope\n\n  ID=fedora\r\n", {"fedora", "", ""}},
      {"unclosed quote or text after it is skipped",
       "ID=debian\nID=\"broken\nVERSION_ID=\"12\" trailing\n",
       {"debian", "", ""}},
      {"no key or no equals sign", "=debian\nID debian\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOSRelease(c.text), c.want);
  }
}

// The family comes from the id or from the id_like list, whatever the letter case of the id: "pop"
// with "ubuntu debian" gives "debian". When neither leads to a known family the id itself is the
// answer, as for "nixos" with "unknown-base".
TEST(OSReleaseTest, PlatformFamily) {
  struct Case {
    const char* id;
    const char* id_like;
    const char* want;
  } cases[] = {
      {"debian", "", "debian"},
      {"ubuntu", "debian", "debian"},
      {"raspbian", "debian", "debian"},
      {"pop", "ubuntu debian", "debian"},
      {"centos", "rhel fedora", "rhel"},
      {"fedora", "", "rhel"},
      {"rocky", "rhel centos fedora", "rhel"},
      {"alpine", "", "alpine"},
      {"manjaro", "arch", "arch"},
      {"opensuse-leap", "suse opensuse", "suse"},
      {"sles", "", "suse"},
      {"Ubuntu", "", "debian"},
      {"gentoo", "", "gentoo"},
      {"nixos", "unknown-base", "nixos"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformFamily(c.id, c.id_like), c.want) << c.id << " / " << c.id_like;
  }
}

// The order of the checks decides the result when several signs are present. The two cases with
// both .dockerenv and a QEMU vendor have the same files and differ only in with_root, which turns
// "docker" into "kvm". The Microsoft vendor needs the matching product name as well, since it also
// makes laptops. A module must be named exactly "kvm", so "kvmgt" does not count.
TEST(DetectVirtualizationTest, ContainersThenFirmwareThenHypervisorModules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool with_root;
    Virtualization want;
  } cases[] = {
      {"nothing points anywhere", {{"proc/1/cgroup", "0::/init.scope\n"}}, true, {}},
      {"docker marker file", {{".dockerenv", ""}}, true, {"docker", "guest"}},
      {"docker marker ignored without a root of our own",
       {{".dockerenv", ""}, {"sys/class/dmi/id/sys_vendor", "QEMU\n"}},
       false,
       {"kvm", "guest"}},
      {"container beats the virtual machine under it",
       {{".dockerenv", ""}, {"sys/class/dmi/id/sys_vendor", "QEMU\n"}},
       true,
       {"docker", "guest"}},
      {"cgroup of docker",
       {{"proc/1/cgroup", "12:pids:/docker/3f9a1c07e2b4\n"}},
       true,
       {"docker", "guest"}},
      {"cgroup of lxc", {{"proc/1/cgroup", "0::/lxc.payload.web\n"}}, true, {"lxc", "guest"}},
      {"product name says KVM",
       {{"sys/class/dmi/id/product_name", "KVM\n"}},
       true,
       {"kvm", "guest"}},
      {"vmware", {{"sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}}, true, {"vmware", "guest"}},
      {"virtualbox", {{"sys/class/dmi/id/product_name", "VirtualBox\n"}}, true, {"vbox", "guest"}},
      {"xen", {{"sys/class/dmi/id/sys_vendor", "Xen\n"}}, true, {"xen", "guest"}},
      {"hyper-v",
       {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
        {"sys/class/dmi/id/product_name", "Virtual Machine\n"}},
       true,
       {"hyperv", "guest"}},
      {"surface laptop is no guest",
       {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
        {"sys/class/dmi/id/product_name", "Surface Laptop 5\n"}},
       true,
       {}},
      {"kvm module loaded: a hypervisor host",
       {{"proc/modules", "kvm_intel 409600 0 - Live 0x0\nkvm 1249280 1 kvm_intel, Live 0x0\n"}},
       true,
       {"kvm", "host"}},
      {"other modules only", {{"proc/modules", "kvmgt 40960 0 - Live 0x0\n"}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [rel, content] : c.files) dir.WriteFile(rel, content);
    EXPECT_EQ(DetectVirtualization(RootsOf(dir.Path(), c.with_root)), c.want);
  }
}

// A source that exists but is blank counts as absent, so the next one is tried: a firmware UUID of
// just a line break gives way to machine-id, and an empty machine-id to the boot id. Blanks around
// the value are trimmed, and with no source at all the id is empty, not an error.
TEST(ReadHostIDTest, FirmwareThenMachineIDThenBootID) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want;
  } cases[] = {
      {"firmware uuid, lower-cased",
       {{"sys/class/dmi/id/product_uuid", " ABCDEF01-2345-6789-ABCD-EF0123456789\n"},
        {"etc/machine-id", "m1\n"}},
       "abcdef01-2345-6789-abcd-ef0123456789"},
      {"blank firmware uuid falls through",
       {{"sys/class/dmi/id/product_uuid", "\n"},
        {"etc/machine-id", "5d1e0c2b\n"},
        {"proc/sys/kernel/random/boot_id", "b1\n"}},
       "5d1e0c2b"},
      {"boot id last",
       {{"etc/machine-id", ""}, {"proc/sys/kernel/random/boot_id", "0c1f7a52\n"}},
       "0c1f7a52"},
      {"nothing readable", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [rel, content] : c.files) dir.WriteFile(rel, content);
    EXPECT_EQ(ReadHostID(RootsOf(dir.Path())), c.want);
  }
}

TEST(ReadProductUUIDTest, UnreadableGivesEmpty) {
  EXPECT_EQ(ReadProductUUID(Tree("alpine-container/sys")), "");
  // The same value is expected as host_id in FixtureMachines, since the firmware UUID is the first
  // choice there.
  EXPECT_EQ(ReadProductUUID(Tree("kvm-guest/sys")), "4c4c4544-0042-3510-8051-b2c04f4e4d32");
}

// The steps build on each other: a failed read, a first good one, a changed file, and then a
// different tree, all through the same cache.
TEST(BootTimeCacheTest, KeepsTheFirstSuccessfulReading) {
  testing::TempDir dir;
  std::string proc = dir.Join("proc");
  BootTimeCache cache;

  // The proc directory does not exist yet. Were this failure stored, the next call could not
  // return the time written in between.
  auto missing = cache.Get(proc);
  EXPECT_FALSE(missing) << "a failure is not remembered";

  dir.WriteFile("proc/stat", "btime 1700000000\n");
  ASSERT_EQ(cache.Get(proc), 1700000000);

  // A clock step rewrites btime in /proc/stat; the boot itself did not move.
  dir.WriteFile("proc/stat", "btime 1700000003\n");
  EXPECT_EQ(cache.Get(proc), 1700000000);
  // The uncached reader sees the new value, which proves that the file did change and that the
  // line above was answered from memory.
  EXPECT_EQ(ReadBootTime(proc), 1700000003);

  // This tree has its own btime, 1765699200, as FixtureMachines shows. Getting 1700000000 means
  // the cache answers whatever proc directory it is asked about, so one cache must serve one
  // machine only.
  auto facts = ReadHostFacts(RootsOf(Tree("kvm-guest")), Context::Background(), &cache);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->boot_time, 1700000000) << "facts take the boot time from the cache";
}

TEST(ReadMachineNameTest, TakesTheFirstWordOfTheFirstLine) {
  const struct {
    const char* file;  // null: no hostname file
    const char* want;
  } cases[] = {
      {"web-01\n", "web-01"},
      {"  web-01  \n", "web-01"},
      {"web-01 # the shop\n", "web-01"},
      {"web-01\nother\n", "web-01"},
      {"\n", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir etc;
    // The temporary directory stands for etc itself, hence no "etc/" in the name. The null pointer
    // keeps a missing file apart from one holding only a blank line; both give an empty name.
    if (c.file) etc.WriteFile("hostname", c.file);
    EXPECT_EQ(ReadMachineName(etc.Path()), c.want) << (c.file ? c.file : "(none)");
  }
}

}  // namespace
}  // namespace keldra::sys
