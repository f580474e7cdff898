#include "lib/raft/room.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.h"

namespace keldra::raft {
namespace {

// The probe reserves room in the directory and gives it back; on a full file system it fails
// with the system's own words, and leaves nothing behind either way.
TEST(ProbeWritableTest, SaysWhyADirectoryTakesNoWrites) {
  testing::TempDir tmp;
  EXPECT_TRUE(ProbeWritable(tmp.Path(), 1 << 20));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
  auto missing = ProbeWritable(tmp.Join("gone"), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoRoom));
  EXPECT_EQ(missing.error().Message(),
            "cannot write " + tmp.Join("gone") + ": No such file or directory");

  const std::string small = tmp.Join("small");
  std::filesystem::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=1m keldra-test " + small + " 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  auto full = ProbeWritable(small, kSegmentSize);
  EXPECT_TRUE(ProbeWritable(small, 64u << 10));
  const bool empty = std::filesystem::is_empty(small);
  (void)std::system(("umount " + small).c_str());
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kErrNoRoom));
  EXPECT_EQ(full.error().Message(), "cannot write " + small + ": No space left on device");
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace keldra::raft
