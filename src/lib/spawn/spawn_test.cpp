/*
 * Runs real programs through Start and checks what comes back on the pipes and from waitpid. One
 * test covers children that start, with merged and separate error output; the other covers
 * children whose chdir or exec fails. In both, the pipes are read or closed first and the process
 * is reaped last.
 */
#include "lib/spawn/spawn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace keldra::spawn {
namespace {

// Reads until end of file, which comes once every write end of the pipe is closed, then closes the
// descriptor. An interrupted read is retried.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

// Returns the exit code, or -1 for a child ended by a signal.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Field 5 of /proc/PID/stat is the process group, so it equals `$$` only in a group leader.
// Splitting on blanks works because the name "(sh)" holds none. The bare `cat` prints nothing and
// ends at once, since its input is /dev/null.
TEST(SpawnTest, RunsTheProgramInItsOwnGroupWithWhatItWasGiven) {
  // The script prints what the child sees: its directory, its environment, its input and
  // whether it leads its process group.
  const std::string script =
      "pwd; echo \"$GREETING\"; cat; set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] && echo leader; "
      "echo oops >&2";
  struct Case {
    bool merge;
    std::string out, err;
  } cases[] = {{true, "/tmp\nhello\nleader\noops\n", ""}, {false, "/tmp\nhello\nleader\n", "oops\n"}};
  for (const Case& c : cases) {
    auto child = Start({.argv = {"sh", "-c", script},
                        .dir = "/tmp",
                        .env = {"GREETING=hello", "PATH=/usr/bin:/bin"},
                        .merge = c.merge});
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_EQ(child->start_errno, 0);
    EXPECT_EQ(c.merge, child->err < 0);
    EXPECT_EQ(ReadAll(child->out), c.out);
    if (child->err >= 0) {
      EXPECT_EQ(ReadAll(child->err), c.err);
    }
    EXPECT_EQ(Reap(child->pid), 0);
  }
}

// Start itself succeeds here: a process was made, so it still has to be reaped. "/tmp" holds a
// slash, so PATH is not searched, and executing a directory gives EACCES.
TEST(SpawnTest, AFailedStartIsTheErrnoOfWhatFailed) {
  struct Case {
    Spec spec;
    int want;
  } cases[] = {
      {{.argv = {"no-such-program-here"}, .env = {"PATH=/usr/bin:/bin"}}, ENOENT},
      {{.argv = {"true"}, .dir = "/no/such/dir", .env = {"PATH=/usr/bin:/bin"}}, ENOENT},
      {{.argv = {"/tmp"}}, EACCES},
  };
  for (Case& c : cases) {
    auto child = Start(c.spec);
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_EQ(child->start_errno, c.want) << c.spec.argv[0];
    ::close(child->out);
    EXPECT_EQ(Reap(child->pid), 127);
  }
  // An empty argv is refused before the pipes and the fork, so there is nothing to close or reap.
  EXPECT_FALSE(Start({}));
}

}  // namespace
}  // namespace keldra::spawn
