/*
 * Checks container detection and the data directory rule against temporary directory trees that
 * stand in for the filesystem root, so the results do not depend on where the tests run.
 */
#include "platform/dockerenv/dockerenv.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace keldra::platform::dockerenv {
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
    // An empty string is not null, so the marker is written with no content: its existence alone
    // must be enough.
    if (c.dockerenv) root.WriteFile(".dockerenv", c.dockerenv);
    if (c.cgroup) root.WriteFile("proc/self/cgroup", c.cgroup);
    EXPECT_EQ(Running(root.Path()), c.want) << (c.cgroup ? c.cgroup : "(no cgroup)");
  }
}

TEST(DockerenvTest, DataDirRule) {
  testing::TempDir plain, container;
  container.WriteFile(".dockerenv", "");
  // The leading space shows that a configured path is returned untrimmed, and that it wins over
  // the container marker.
  EXPECT_EQ(DataDir(" /srv/keldra", container.Path()), " /srv/keldra");
  EXPECT_EQ(DataDir("", container.Path()), "/app/data");
  EXPECT_EQ(DataDir("", plain.Path()), (std::filesystem::current_path() / "data").string());
}

}  // namespace
}  // namespace keldra::platform::dockerenv
