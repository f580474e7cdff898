#include "metrics/kind/hostfiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "lib/sys/fs.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::kind {
namespace {

void WriteInPlace(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);  // same inode, as /proc files keep theirs
  f << text;
}

TEST(KeptFileTest, ReadsFreshContentThroughTheOpenDescriptor) {
  keldra::testing::TempDir dir;
  std::string path = dir.Path() + "/loadavg";
  WriteInPlace(path, "0.10 0.20 0.30 1/100 42\n");
  KeptFile file(path);
  std::string out;
  ASSERT_TRUE(file.ReadInto(out));
  EXPECT_EQ(out, "0.10 0.20 0.30 1/100 42\n");
  WriteInPlace(path, "1.5 1 1\n");  // shorter: nothing of the old content may remain
  ASSERT_TRUE(file.ReadInto(out));
  EXPECT_EQ(out, "1.5 1 1\n");
}

TEST(KeptFileTest, MissingFileFailsAndIsOpenedOnceItExists) {
  keldra::testing::TempDir dir;
  std::string path = dir.Path() + "/meminfo";
  KeptFile file(path);
  std::string out;
  EXPECT_FALSE(file.ReadInto(out));
  WriteInPlace(path, "MemTotal: 1 kB\n");
  ASSERT_TRUE(file.ReadInto(out));
  EXPECT_EQ(out, "MemTotal: 1 kB\n");
}

TEST(KeptFileTest, ContentBeyondTheCapFailsInsteadOfBeingCut) {
  keldra::testing::TempDir dir;
  std::string path = dir.Path() + "/stat";
  WriteInPlace(path, std::string(40000, 'x'));
  KeptFile small(path, 39999), exact(path, 40000);
  std::string out;
  auto st = small.ReadInto(out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sys::kErrFileTooLarge));
  ASSERT_TRUE(exact.ReadInto(out));
  EXPECT_EQ(out.size(), 40000u);
}

// A collector reads the same file every second into the same buffer: the buffer stays about
// the size of the content however often it is read.
TEST(KeptFileTest, RepeatedReadsKeepTheBufferNearTheContentsSize) {
  keldra::testing::TempDir dir;
  for (std::size_t size : {100u, 5000u, 40000u, 300000u}) {
    std::string path = dir.Path() + "/stat" + std::to_string(size);
    WriteInPlace(path, std::string(size, 'x'));
    KeptFile file(path);
    std::string out;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(file.ReadInto(out)) << size;
    EXPECT_EQ(out.size(), size);
    EXPECT_LE(out.capacity(), 4 * size + 64 * 1024) << size;
  }
}

// The kernel's record files may answer a read with less than was asked before their end; a
// kept file must still come back whole (the same as a plain read to the end finds).
TEST(KeptFileTest, KernelRecordFilesComeBackWhole) {
  for (const char* path : {"/proc/self/mountinfo", "/proc/self/mounts", "/proc/self/limits"}) {
    auto want = sys::ReadFile(path);
    ASSERT_TRUE(want) << path;
    KeptFile file(path);
    std::string out;
    ASSERT_TRUE(file.ReadInto(out)) << path;
    EXPECT_EQ(out, *want) << path;
  }
}

}  // namespace
}  // namespace keldra::metrics::kind
