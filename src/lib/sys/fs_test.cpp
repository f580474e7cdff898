/*
 * Exercises file and directory reading on real files in temporary directories, and the name checks
 * that keep network attribute paths inside class/net. ReadFile is tried around its chunk size, its
 * cap and a pipe; ReadTrimmed and ListDir follow with white space and ordering. The last two tests
 * turn to netclass.h, first judging names and paths, then reading an attribute through them.
 */
#include "lib/sys/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "lib/sys/netclass.h"
#include "testing/temp_dir.h"

namespace keldra::sys {
namespace {

TEST(ReadFileTest, ReadsPastOneChunkAndHonoursTheCapExactly) {
  testing::TempDir dir;
  // 40000 bytes exceed two chunks of 16384, so at least three reads are joined. The line break at
  // the end shows that ReadFile does not trim.
  std::string big(40000, 'x');
  big.back() = '\n';
  std::string p = dir.WriteFile("big", big);

  auto whole = ReadFile(p);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, big);

  auto at_cap = ReadFile(p, big.size());
  ASSERT_TRUE(at_cap) << "a file of exactly the cap is whole, not too large";
  EXPECT_EQ(at_cap->size(), big.size());

  // The cap is now 39999; the reader's one extra byte brings the total to 40000, which reveals the
  // longer file.
  auto over = ReadFile(p, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrFileTooLarge)) << over.error().Message();
}

TEST(ReadFileTest, FailsForMissingFilesAndDirectories) {
  testing::TempDir dir;
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nope"), std::string::npos)
      << "the error names the path: " << missing.error().Message();
  // Linux lets a directory be opened for reading, so here it is the read that fails, not the open.
  EXPECT_FALSE(ReadFile(dir.Path())) << "a directory is no file";
}

// /proc files report a size of zero; a pipe does too, so it stands in for one here.
TEST(ReadFileTest, ReadsStreamsThatReportNoSize) {
  testing::TempDir dir;
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string content = "Inter-|   Receive\n face |bytes\n  eth0: 1 2 3\n";
  // Opening a FIFO blocks until its other end is opened too, so the writer needs its own thread.
  // The stream closes at the end of the statement, which gives the reader its end of file.
  std::thread writer([&] { std::ofstream(fifo) << content; });
  auto got = ReadFile(fifo);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread would end the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, content);
}

TEST(ReadTrimmedTest, StripsSurroundingWhiteSpaceOnly) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"52:54:00:12:34:56\n", "52:54:00:12:34:56"},
      {"  1500 \r\n", "1500"},
      {"", ""},
      {"two words\n", "two words"},
  };
  for (const Case& c : cases) {
    auto got = ReadTrimmed(dir.WriteFile("attr", c.content));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ListDirTest, SortedNamesWithoutDotEntries) {
  testing::TempDir dir;
  dir.WriteFile("eth0/address", "x");
  dir.WriteFile("br0/address", "x");
  dir.WriteFile("lo", "");
  // Directories and plain files are both listed, and the order is by name, not by creation.
  auto names = ListDir(dir.Path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"br0", "eth0", "lo"}));
  EXPECT_FALSE(ListDir(dir.Join("missing")));
}

TEST(NetClassTest, InterfaceNamesNeverLeaveTheClassDirectory) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"eth0", true},
      {"br-1a2b3c4d5e6f", true},
      {"veth1a2b3c4@if5", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../../etc", false},
      {"eth0/x", false},
      {"eth0:1", false},
      {"a b", false},
      {"sixteen_chars_xx", false},
  };
  // Linux interface names hold at most 15 characters. "br-1a2b3c4d5e6f" and "veth1a2b3c4@if5" are
  // exactly that long, and the last case has 16.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidInterfaceName(c.name), c.valid) << c.name;
    EXPECT_EQ(NetClassAttrPath("/sys", c.name, "address").has_value(), c.valid) << c.name;
  }
  // The trailing slash of the root does not become a double slash in the path.
  EXPECT_EQ(NetClassAttrPath("/host/sys/", "eth0", "address"), "/host/sys/class/net/eth0/address");
}

TEST(NetClassTest, ReadsTrimmedAttributeAndRefusesBadNames) {
  testing::TempDir dir;
  dir.WriteFile("class/net/eth0/address", "52:54:00:ab:cd:ef\n");
  dir.WriteFile("secret", "do not read\n");
  auto mac = ReadNetClassAttr(dir.Path(), "eth0", "address");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, "52:54:00:ab:cd:ef");
  auto escape = ReadNetClassAttr(dir.Path() + "/class/net/x", "..", "../../secret");
  ASSERT_FALSE(escape);
  // A missing file would fail as well, so the kind of error is checked to show that the name
  // itself was refused.
  EXPECT_TRUE(escape.error().Is(kErrBadInterfaceName));
  EXPECT_FALSE(ReadNetClassAttr(dir.Path(), "eth1", "address")) << "no such interface";
}

}  // namespace
}  // namespace keldra::sys
