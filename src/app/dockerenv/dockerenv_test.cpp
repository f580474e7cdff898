/*
 * Checks the container test against a fresh fixture tree per table row, from no files at all to
 * the marker alone and two spellings of a cgroup path.
 */
#include "app/dockerenv/dockerenv.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::app::dockerenv {
namespace {

TEST(DockerenvTest, MarkerFileOrCgroupMentionMakesAContainer) {
  struct Case {
    const char* dockerenv;  // null: absent
    const char* cgroup;     // null: absent
    bool want;
  } cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "0::/init.scope\n", false},
      {"", nullptr, true},
      {nullptr, "0::/system.slice/docker-0123abcd.scope\n", true},
      {nullptr, "12:cpuset:/docker/0123abcd\n", true},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    // The pointer is tested, not the text: null leaves the file out, and a non-null value creates
    // it whatever it holds.
    if (c.dockerenv) root.WriteFile(".dockerenv", c.dockerenv);
    if (c.cgroup) root.WriteFile("proc/self/cgroup", c.cgroup);
    EXPECT_EQ(Running(root.Path()), c.want) << (c.cgroup ? c.cgroup : "(no cgroup)");
  }
}

}  // namespace
}  // namespace keldra::app::dockerenv
