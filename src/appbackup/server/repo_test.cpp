/*
 * Covers repository set-up at two levels. Validation, the client view, the suggested path and the
 * write probe are tested with plain values and a temporary directory. The remote test runs the
 * real restic from the PATH against SSH and S3 servers started by the test, and against a socket
 * that stays silent. Between them these show that host keys are taken once and then kept, that a
 * second run opens what the first created, and that a timeout gets its own message.
 */
#include "appbackup/server/repo.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appbackup/restic.h"
#include "testing/process.h"
#include "testing/repo_servers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::appbackup::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Restic() { return testing::FindOnPath("restic"); }

// Each case satisfies the rules before the one it is about, so the answer also shows the order of
// the checks. The remote cases all fail before the address check, so the table depends on no name
// lookup.
TEST(ValidateRepo, TheFirstBrokenRuleAnswers) {
  struct Case {
    RepoRequest req;
    // Matched as a part of the message, which leaves room for more detail, as in the SSH host and
    // user errors.
    const char* want;  // empty: valid
  } cases[] = {
      {{{.backend = "local", .path = "/srv/backups", .no_password = true}, {.password = "  "}}, ""},
      {{{.backend = "local", .path = "/srv/backups", .no_password = true}, {.password = "pw"}},
       "choose one: either encrypt the repository with a password, or create it without "
       "encryption"},
      {{{.backend = "local", .path = "/srv/backups"}, {.password = " \t"}},
       "a repository password is required, or tick \"no encryption\" to create the repository "
       "without one"},
      {{{.backend = "local", .path = "backups"}, {.password = "pw"}},
       "the repository path must be absolute"},
      {{{.backend = "sftp", .host = "nas"}, {.password = "pw"}},
       "host and remote path are required for an SSH repository"},
      {{{.backend = "sftp", .host = "-oProxyCommand=id", .remote_path = "/r"}, {.password = "pw"}},
       "invalid SSH host"},
      {{{.backend = "sftp", .host = "nas", .user = "a b", .remote_path = "/r"}, {.password = "pw"}},
       "invalid SSH user"},
      {{{.backend = "s3", .endpoint = "s3.lan"}, {.password = "pw"}},
       "endpoint and bucket are required for an S3 repository"},
      {{{.backend = "s3", .endpoint = "s3.lan", .bucket = "b", .access_key_id = "id"},
        {.password = "pw"}},
       "access key and secret are required for an S3 repository"},
      {{{.backend = "S3"}, {.password = "pw"}}, "unknown backend \"S3\""},
  };
  for (const Case& c : cases) {
    auto st = ValidateRepo(c.req);
    // Comparing the pointer itself would say nothing about the text, so it is made a string first.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    }
  }
}

// The body lists its keys out of order and mixes in two secrets. The view must come out sorted,
// with the computed address added and both secrets gone.
TEST(RepoView, ShowsTheSettingsAlphabeticallyAndNoSecret) {
  auto req = DecodeRepoRequest(
      R"({"backend":"s3","endpoint":"https://s3.lan/","bucket":"b","access_key_id":"id",)"
      R"("password":"pw","s3_secret_key":"very-secret","region":"eu"})");
  ASSERT_TRUE(req) << req.error().Message();
  // Shows that the secret did arrive, so its absence from the view below means something.
  EXPECT_EQ(req->secrets.s3_secret_key, "very-secret");
  EXPECT_EQ(RepoView(req->config).dump(),
            R"({"access_key_id":"id","backend":"s3","bucket":"b","endpoint":"https://s3.lan/",)"
            R"("region":"eu","url":"s3:s3.lan/b"})");
  // An empty body fails as invalid JSON, while "[]" on the next line parses but is no object.
  EXPECT_FALSE(DecodeRepoRequest(""));
  EXPECT_FALSE(DecodeRepoRequest("[]"));
}

// Goes through the choices: beside the data directory, the fixed default when that is "/" or
// empty, nothing inside a container, and the trimmed stack directory, which wins even there.
TEST(SuggestedBackupPath, BesideTheDataDirectory) {
  EXPECT_EQ(SuggestedBackupPath("/srv/stack/data", false, ""), "/srv/stack/backups");
  EXPECT_EQ(SuggestedBackupPath("/", false, ""), "/var/lib/keldra/backups");
  EXPECT_EQ(SuggestedBackupPath("", false, ""), "/var/lib/keldra/backups");
  EXPECT_EQ(SuggestedBackupPath("/app/data", true, ""), "");
  EXPECT_EQ(SuggestedBackupPath("/app/data", true, " /opt/stack "), "/opt/stack/backups");
}

TEST(AssertRepoWritable, ProbesTheDirectoryOrItsParent) {
  testing::TempDir dir;
  // The repository does not exist yet, so its parent is probed.
  EXPECT_TRUE(AssertRepoWritable(dir.Join("new-repo"), ""));
  EXPECT_TRUE(AssertRepoWritable(dir.Path(), ""));
  // Also shows that probing did not create "new-repo" itself.
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "the probe file is removed";
  // Neither "a/b" nor its parent "a" exists. The message names "a", the directory that would have
  // been probed.
  auto missing = AssertRepoWritable(dir.Join("a/b"), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrRepoNotWritable));
  EXPECT_EQ(missing.error().Message(), std::string(kErrRepoNotWritable.Message()) + ": " +
                                           dir.Join("a") + " does not exist on this node");
  // A relative path succeeds because it is not probed at all.
  EXPECT_TRUE(AssertRepoWritable("relative", ""));

  // A directory inside the temporary one plays the mounted host file system. It contains
  // "/srv/backups" but not "/srv/other", which selects between the two wordings of the hint.
  fs::create_directories(dir.Join("host/srv/backups"));
  // The root is given with a trailing slash to show that it is trimmed before the paths are
  // joined.
  EXPECT_THAT(HostMountHint("/srv/backups", dir.Join("host") + "/"),
              HasSubstr("it exists on the host but keldra only sees it through the read-only"));
  EXPECT_THAT(HostMountHint("/srv/other", dir.Join("host")),
              ::testing::StartsWith(" (bind-mount /srv/other into the app container"));
  EXPECT_EQ(HostMountHint("/srv/backups", ""), "");
  // A path that already lies below the root gets no hint, just as when no root is set.
  EXPECT_EQ(HostMountHint(dir.Join("host") + "/x", dir.Join("host")), "");
}

TEST(TestRemoteRepo, PinsTheSFTPHostKeysAtSetUpAndCreatesTheRepository) {
  testing::SSHServer ssh;
  std::string why;
  ASSERT_TRUE(ssh.Start(&why)) << why;
  // No known hosts are given, which is what makes the first run scan the server for its keys.
  RepoRequest req{{.backend = "sftp",
                   .host = "127.0.0.1",
                   .port = ssh.Port(),
                   .user = ssh.User(),
                   .remote_path = ssh.Dir("repo")},
                  {.password = "pw", .ssh_private_key = ssh.ClientKey()}};
  auto saved = TestRemoteRepo(Context::Background(), Restic(), req);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->ssh_known_hosts, ssh.KnownHosts());
  // restic writes a file named "config" at the top of a repository, so finding it proves that one
  // was created.
  EXPECT_TRUE(fs::exists(ssh.Dir("repo") + "/config"));

  // Later tests keep to the stored keys: another server's key is refused.
  RepoRequest pinned = req;
  pinned.config = *saved;
  // This run differs from the first in two ways: the keys are pinned, so no scan happens, and the
  // repository exists, so it is opened instead of created.
  ASSERT_TRUE(TestRemoteRepo(Context::Background(), Restic(), pinned));
  // The entry names the right address and port but carries another key. As it is not blank, it is
  // not replaced by a new scan, and the connection has to fail.
  pinned.config.ssh_known_hosts =
      "[127.0.0.1]:" + std::to_string(ssh.Port()) +
      " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOQ2pq1NfIS0gFR8Ym4XFRvHHqz0bT2N3vZNzUe+1S1y\n";
  EXPECT_FALSE(TestRemoteRepo(Context::Background(), Restic(), pinned));
}

TEST(TestRemoteRepo, CreatesAnS3RepositoryAndNamesASilentServer) {
  testing::S3Server s3;
  std::string why;
  ASSERT_TRUE(s3.Start(KELDRA_S3RVER_DIR, &why)) << why;
  testing::ScopedEnv env;
  // restic runs as a separate process, so it learns of the test server's certificate through the
  // environment.
  env.Set("SSL_CERT_FILE", s3.CertFile());
  // The prefix has a slash at both ends, so the run also covers building an address from such a
  // value.
  RepoRequest req{{.backend = "s3",
                   .endpoint = s3.Endpoint(),
                   .bucket = testing::S3Server::kBucket,
                   .prefix = "/cluster/",
                   .access_key_id = testing::S3Server::kAccessKey},
                  {.password = "pw", .s3_secret_key = testing::S3Server::kSecretKey}};
  auto saved = TestRemoteRepo(Context::Background(), Restic(), req);
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(TestRemoteRepo(Context::Background(), Restic(), req)) << "it opens once made";

  // A server that takes the connection and never says a word.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without any call to accept, so the client
  // connects and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The pinned entry need not match the server, as no key is ever exchanged. It has to be there so
  // that the scan is skipped: an error from the scan is returned as it is, and the message about
  // the limit comes from the restic step.
  RepoRequest silent{{.backend = "sftp",
                      .host = "127.0.0.1",
                      .port = ntohs(addr.sin_port),
                      .remote_path = "/srv/repo",
                      .ssh_known_hosts = "[127.0.0.1]:1 ssh-ed25519 AAAA\n"},
                     {.password = "pw"}};
  // Two seconds replace the default of 45 to keep the test short. The socket is closed only after
  // this returns, since closing it earlier would refuse the connection instead of leaving it
  // unanswered.
  auto quiet = TestRemoteRepo(Context::Background(), Restic(), silent, std::chrono::seconds(2));
  ::close(fd);
  ASSERT_FALSE(quiet);
  EXPECT_THAT(quiet.error().Message(),
              ::testing::StartsWith("the repository did not answer within 2 s"));
}

}  // namespace
}  // namespace keldra::appbackup::server
