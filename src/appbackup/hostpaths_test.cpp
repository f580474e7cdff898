/*
 * Checks CheckHostDir and MountRefusal against tables of paths, where a row holds a path and the
 * refusal it must give, an empty refusal meaning the path is accepted. The CheckHostDir table
 * mixes fixed names such as /etc with a file, a socket and symbolic links made in a temporary
 * directory, so that both the name itself and the place it leads to are tried. The last test
 * passes a temporary directory as the host's root, to show that the answer for one name depends on
 * the tree it is looked up in.
 */
#include "appbackup/hostpaths.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::appbackup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A listening unix socket at p, as the Docker daemon leaves one.
int BindSocket(const std::string& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof addr.sun_path - 1 bytes are copied into the zeroed addr, so the last byte stays
  // the terminating zero.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

TEST(CheckHostDir, RefusesSystemPathsFilesSocketsAndLinksThatLeadThere) {
  testing::TempDir dir;
  fs::create_directories(dir.Join("repo"));
  std::string file = dir.WriteFile("notes.txt", "x");
  std::string sock = dir.Join("d.sock");
  int fd = BindSocket(sock);
  // Without the socket in place its row would name a path that does not exist, which is a
  // different case: "not-yet/made" below is accepted.
  ASSERT_GE(fd, 0);
  fs::create_directory_symlink("/etc", dir.Join("to-etc"));
  fs::create_directory_symlink(dir.Join("repo"), dir.Join("to-repo"));

  // Spare slashes ("/etc/", "//etc") must not hide a system path, and ".." is refused as such
  // wherever the path would end up. /var is refused because it holds system directories, while
  // /var/lib/app, which neither is one nor holds one, is accepted.
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"/", "system path"},
      {"/etc", "system path"},
      {"/etc/", "system path"},
      {"/etc/keldra/backups", "system path"},
      {"/var/run/docker.sock", "system path"},
      {"/run/docker.sock", "system path"},
      {"/var/lib/docker", "system path"},
      {"/usr/local/backups", "system path"},
      {"/proc/1/root", "system path"},
      {"/var", "system path"},
      {"/home", "system path"},
      {"//etc", "system path"},
      {"/srv/../etc", "contains \"..\""},
      {"backups", "not an absolute path"},
      {file, "is not a directory"},
      {sock, "is not a directory"},
      {dir.Join("to-etc"), "leads to the system path \"/etc\""},
      {dir.Join("to-etc/cron.d"), "leads to the system path \"/etc/cron.d\""},
      {dir.Join("repo"), ""},
      {dir.Join("to-repo"), ""},
      {dir.Join("not-yet/made"), ""},
      {"/srv/backups", ""},
      {"/var/lib/docker/../backups", "contains \"..\""},
      {"/var/log", "system path"},
      {"/var/log/backups", "system path"},
      {"/var/lib/dpkg", "system path"},
      {"/var/lib/app", ""},
  };
  for (const Case& c : cases) {
    Status st = CheckHostDir(c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().Message();
      continue;
    }
    // An assertion that ends the test, since error() below may only be read from a refusal.
    ASSERT_FALSE(st) << c.path;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.refusal)) << c.path;
  }
  ::close(fd);
}

// What a job's helper may mount read-write, whatever the job: the same answer for every kind.
TEST(MountRefusal, NoSystemPathHomeDirectoryOrHiddenDirectory) {
  // The whole text is compared in this test, so a change of wording in MountRefusal has to be made
  // here too.
  const std::string home = "a home directory (it holds its user's .ssh and shell start-up files)";
  struct Case {
    std::string path;
    std::string refusal;  // empty: may be mounted
  } cases[] = {
      {"/", "a system path"},
      {"/etc/app", "a system path"},
      {"/var", "a system path"},
      {"/var/log", "a system path"},
      {"/var/log/app", "a system path"},
      {"/var/lib/dpkg", "a system path"},
      {"/home", "a system path"},
      {"/home/ana", home},
      {"/home/ana/.ssh", "in the hidden directory .ssh"},
      {"/srv/.hidden/app", "in the hidden directory .hidden"},
      {"/home/ana/apps/web", ""},
      {"/srv/app", ""},
      {"/var/lib/app/data", ""},
      {"/opt/home/ana", ""},
  };
  // /home/ana is refused but /home/ana/apps/web is not: only the home directory itself is barred.
  // /home/ana/.ssh is refused for being hidden, and /opt/home/ana passes because "home" counts
  // only directly below the root.
  for (const Case& c : cases) EXPECT_EQ(MountRefusal(c.path), c.refusal) << c.path;
}

TEST(CheckHostDir, LooksAtTheHostThroughWhereItsRootIsMounted) {
  // A server in a container sees the host below its host root: a name that is a file there is
  // refused although the container has no such path, and a link inside that tree is followed
  // within it.
  testing::TempDir host;
  fs::create_directories(host.Join("srv/backups"));
  host.WriteFile("srv/keldra.tar", "x");
  fs::create_directories(host.Join("etc"));
  // The link names /etc as the host would see it, so the refusal has to speak of the system path
  // and not of the temporary directory's own etc.
  fs::create_directory_symlink("/etc", host.Join("srv/to-etc"));
  EXPECT_TRUE(CheckHostDir("/srv/backups", host.Path()));
  // Without a host root the name is looked up on the machine running the test, where it is
  // expected to be missing, and a missing path is accepted.
  EXPECT_TRUE(CheckHostDir("/srv/keldra.tar"));
  EXPECT_THAT(CheckHostDir("/srv/keldra.tar", host.Path()).error().Message(),
              HasSubstr("is not a directory"));
  EXPECT_THAT(CheckHostDir("/srv/to-etc", host.Path()).error().Message(),
              HasSubstr("leads to the system path"));
}

}  // namespace
}  // namespace keldra::appbackup
