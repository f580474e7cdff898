/*
 * Runs the executor with the installed restic on real files, while docker is replaced by a runner
 * that records command lines and gives set answers. Checks on data therefore compare directory
 * trees, and checks on docker compare text and order. AppFixture builds a small application and
 * turns jobs into runs, EveryBackend repeats the round trip on three kinds of repository, and
 * RestoreToFixture adds a volume that changes its place between nodes. The plain tests at the end
 * cover the path checks, the output parser and the command line entry.
 */
#include "appbackup/executor.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appbackup/compose.h"
#include "appbackup/jobfiles.h"
#include "lib/base/strings.h"
#include "testing/process.h"
#include "testing/repo_servers.h"
#include "testing/temp_dir.h"

namespace keldra::appbackup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Records every docker command line; a command whose arguments end with a word in `fail`
// fails with "compose says no".
class RecordingDocker : public CommandRunner {
 public:
  // The call is recorded before its outcome is decided, so failed commands appear in `calls` as
  // well. A set failure replaces an answer that also matched.
  CommandOutput Run(const Context&, const Command& cmd) override {
    calls.push_back(strings::Join(cmd.args, " "));
    dirs.push_back(cmd.dir);
    CommandOutput out;
    out.exit_code = 0;
    // If several keys match, the last one in map order supplies the output.
    for (const auto& [begins, answer] : answers) {
      if (calls.back().starts_with(begins)) out.output = answer;
    }
    // Compares just the last argument: "-d" fails "up -d", and "pull" fails a plain compose pull.
    if (!cmd.args.empty() && fail.contains(cmd.args.back())) {
      out.exit_code = 1;
      out.output = "compose says no\nsecond line";
      out.err = Failf("exit status 1");
    }
    return out;
  }
  // The compose subcommands called, in order ("stop", "up -d", ...).
  std::vector<std::string> Verbs(const std::string& prefix) const {
    // Cuts the prefix off by length without comparing it. A call shorter than the prefix would
    // make substr throw.
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.substr(prefix.size()));
    return out;
  }
  // Grows in step with `dirs`: the same index in both belongs to the same command.
  std::vector<std::string> calls;
  std::vector<std::string> dirs;
  std::set<std::string> fail;
  // The output of commands whose arguments begin with the key.
  std::map<std::string, std::string> answers;
};

// Empty when restic is not installed, which SetUp turns into a failure with a hint.
std::string Restic() { return testing::FindOnPath("restic"); }

// A fixture application: a compose file and .env in its project directory and a data tree
// with modes, a symlink, an empty directory and a large file.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Restic().empty()) << "restic is missing: scripts/deps installs it";
    project_dir_ = root_.Join("app");
    data_ = project_dir_ + "/data";
    // The trailing "# front" lets the tests see that a comment is not taken for part of the image
    // and that it survives a rewrite.
    compose_ = root_.WriteFile("app/compose.yml",
                               "services:\n  web:\n    image: nginx:1.25 # front\n"
                               "  db:\n    image: postgres:15\n");
    root_.WriteFile("app/.env", "POSTGRES_PASSWORD=x\n");
    fs::create_directories(data_ + "/db/empty");
    // This file and the script get modes of their own, 0600 and 0750, so a restore that fell back
    // to default modes would show up in Tree.
    std::string secret = root_.WriteFile("app/data/db/secret.key", "k");
    ::chmod(secret.c_str(), 0600);
    std::string script = root_.WriteFile("app/data/run.sh", "#!/bin/sh\n");
    ::chmod(script.c_str(), 0750);
    // The target is relative; Tree compares the link's text, so a restored link must read the
    // same.
    fs::create_symlink("db/secret.key", data_ + "/current");
    std::ofstream big(data_ + "/db/big.bin", std::ios::binary);
    // The fixed seed gives the same bytes in each run. Random data hardly compresses, so the
    // repository really has to store about this much.
    std::mt19937_64 gen(42);
    // 65536 words of 8 bytes are 512 KiB, and 100 such blocks make the 50 MiB.
    std::vector<std::uint64_t> block(1 << 16);
    for (int i = 0; i < kBigBlocks; ++i) {
      for (auto& w : block) w = gen();
      big.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
  }

  // Reads repo_ and password_ when called, so a test can change either and get jobs that use the
  // new value.
  Job MakeJob(const std::string& kind) const {
    Job job{.id = "00000000000000e1", .kind = kind, .project = "photos"};
    job.project_dir = project_dir_;
    job.compose_files = {compose_};
    // The size of 123 is there to be dropped: the manifest in the snapshot must show 0.
    job.paths = {{"bind", "", data_, "", {"db"}, 123}};
    job.repo = repo_;
    job.repo.env["RESTIC_PASSWORD"] = password_;
    job.created_at = std::chrono::system_clock::now();
    return job;
  }

  // The job names no host unless the test sets one, so "node1" ends up in the snapshot. steps_
  // keeps growing over several runs until a test clears it.
  Executor::Outcome RunJob(const Job& job, RecordingDocker& docker) {
    Executor executor(job, Runner(Restic(), job.repo), docker, "node1",
                      [&](std::string_view step, std::string_view message) {
                        steps_.push_back(std::string(step) + ": " + std::string(message));
                      });
    return executor.Run(Context::Background());
  }

  // Type, mode, link target and content of everything below a directory.
  std::map<std::string, std::string> Tree(const std::string& dir) const {
    // Keyed by relative path, so trees under different roots can be compared directly.
    std::map<std::string, std::string> out;
    // The walk lists links without entering them, and lstat describes the link and not its target.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // st_mode includes the file type, so a directory that came back as a file would differ too.
      std::string what = fmt::format("mode={:o}", st.st_mode);
      if (S_ISLNK(st.st_mode)) {
        what += " -> " + fs::read_symlink(e.path()).string();
      } else if (S_ISREG(st.st_mode)) {
        // std::hash has to agree with itself only within one program run, which suffices as both
        // trees are taken in the same test.
        what += " sha=" + std::to_string(std::hash<std::string>{}(testing::ReadFile(e.path())));
      }
      out[fs::relative(e.path(), dir).string()] = what;
    }
    return out;
  }

  static constexpr int kBigBlocks = 100;  // 50 MiB
  testing::TempDir root_;
  std::string project_dir_, data_, compose_;
  // Its initializer uses root_, which therefore has to be declared above it.
  ResolvedRepo repo_{.url = root_.Join("repo")};
  std::string password_ = "correct horse";
  std::vector<std::string> steps_;
};

// The start of each compose command line for project photos; the tests add the file and the
// project directory.
const char* kCompose = "compose -p photos -f ";

// The same application against a repository on each backend: the local file system, SFTP
// through OpenSSH's sshd, and S3 through s3rver, each on a loopback port of its own.
class EveryBackend : public AppFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base runs first and leaves repo_ on the local path, which "local" keeps; the other two
  // replace it once their server is up.
  void SetUp() override {
    AppFixture::SetUp();
    std::string why;
    if (GetParam() == "sftp") {
      ASSERT_TRUE(ssh_.Start(&why)) << why;
      repo_ = {.url = "sftp:" + ssh_.User() + "@127.0.0.1:" + ssh_.Dir("repo"),
               .ssh_private_key = ssh_.ClientKey(),
               .ssh_port = ssh_.Port(),
               .ssh_known_hosts = ssh_.KnownHosts()};
    } else if (GetParam() == "s3") {
      ASSERT_TRUE(s3_.Start(KELDRA_S3RVER_DIR, &why)) << why;
      // SSL_CERT_FILE makes restic accept the certificate of the local server.
      repo_ = {.url = "s3:" + s3_.Endpoint() + "/" + testing::S3Server::kBucket + "/photos",
               .env = {{"AWS_ACCESS_KEY_ID", testing::S3Server::kAccessKey},
                       {"AWS_SECRET_ACCESS_KEY", testing::S3Server::kSecretKey},
                       {"SSL_CERT_FILE", s3_.CertFile()}}};
    }
  }
  // Held as members so that the servers stay up for the whole test body.
  testing::SSHServer ssh_;
  testing::S3Server s3_;
};

// The parameter becomes the end of the test name, so a failure shows which backend it came from.
INSTANTIATE_TEST_SUITE_P(Backends, EveryBackend, ::testing::Values("local", "sftp", "s3"),
                         [](const auto& info) { return info.param; });

// The full circle on one repository: back up, damage the files in several ways, restore, and
// compare with the tree taken at the start.
TEST_P(EveryBackend, BackupWipeRestoreComesBackByteIdentical) {
  const auto before = Tree(project_dir_);
  RecordingDocker docker;
  auto backup = RunJob(MakeJob("backup"), docker);
  ASSERT_TRUE(backup.err) << backup.err.error().Message();
  ASSERT_TRUE(CheckSnapshotID(backup.snapshot_id)) << backup.snapshot_id;
  // Both the file and the directory are part of the prefix, which Verbs strips to leave "stop" and
  // "up -d".
  std::string prefix = kCompose + compose_ + " --project-directory " + project_dir_ + " ";
  EXPECT_EQ(docker.Verbs(prefix), (std::vector<std::string>{"stop", "up -d"}));
  EXPECT_EQ(docker.dirs.front(), project_dir_);
  // Three locations: the compose file, the .env beside it and the data directory.
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"stop: stopping photos", "backup: snapshotting 3 locations",
                                      "start: starting photos"}));

  // The snapshot names its application and carries the manifest.
  Runner runner(Restic(), MakeJob("backup").repo);
  auto snaps = runner.Snapshots(Context::Background(), {"project=photos"});
  ASSERT_TRUE(snaps && snaps->size() == 1u);
  const Snapshot& s = snaps->front();
  EXPECT_EQ(s.kind, "backup");
  // The job has no host of its own, so the name handed to the executor is used.
  EXPECT_EQ(TagValue(s.tags, "host"), "node1");
  // Both services come from the compose file, and "nginx:1.25" appears without its comment.
  EXPECT_EQ(s.images, (StringMap{{"db", "postgres:15"}, {"web", "nginx:1.25"}}));
  ASSERT_TRUE(s.manifest);
  ASSERT_EQ(s.manifest->paths.size(), 1u);
  EXPECT_EQ(s.manifest->paths[0].size, 0);

  // Damage the data, then restore it.
  root_.WriteFile("app/data/db/secret.key", "tampered");
  // Restic's restore by itself would leave this file alone; it disappears because the data
  // directory is wiped first.
  root_.WriteFile("app/data/new-file", "not in the snapshot");
  fs::remove(data_ + "/current");
  // The compose file lies outside the data directory, so it is not wiped but overwritten by the
  // restore.
  root_.WriteFile("app/compose.yml", "services: {}\n");
  Job restore = MakeJob("restore");
  restore.snapshot_id = backup.snapshot_id;
  // A new recorder, so that the calls of the backup do not mix with those of the restore.
  RecordingDocker docker2;
  steps_.clear();
  auto restored = RunJob(restore, docker2);
  ASSERT_TRUE(restored.err) << restored.err.error().Message();
  EXPECT_EQ(restored.snapshot_id, "");
  // "down" and not "stop": the containers are removed before the data is erased.
  EXPECT_EQ(docker2.Verbs(prefix), (std::vector<std::string>{"down", "up -d"}));
  // Index 2 follows the "down" and "wipe" steps.
  EXPECT_EQ(steps_[2], "restore: restoring snapshot " + backup.snapshot_id.substr(0, 8));
  // Compares the whole project directory, so the compose file and .env are covered as well as the
  // data.
  EXPECT_EQ(Tree(project_dir_), before);
}

TEST_F(AppFixture, BackupsOfTheNodeChainFromOneAnother) {
  // The helper runs in a new container each time: its kernel host name is no name of the node.
  // Restic is told the node's, which is also how it finds the previous snapshot as the parent.
  Job job = MakeJob("backup");
  // Set on the job, this has to win over the "node1" that RunJob passes.
  job.host = "node-a";
  RecordingDocker docker;
  auto first = RunJob(job, docker);
  ASSERT_TRUE(first.err) << first.err.error().Message();
  root_.WriteFile("app/data/db/more", "grown since the first backup");
  auto second = RunJob(job, docker);
  ASSERT_TRUE(second.err) << second.err.error().Message();

  Runner runner(Restic(), job.repo);
  CommandOutput listed = runner.Run(Context::Background(), {"snapshots", "--json"});
  ASSERT_TRUE(listed.err) << listed.output;
  auto snaps = nlohmann::json::parse(listed.output);
  ASSERT_EQ(snaps.size(), 2u) << listed.output;
  // Filed under both the full and the short id, so the lookups below work whichever form the
  // executor returned.
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& s : snaps) {
    by_id[s["id"].get<std::string>()] = s;
    by_id[s["short_id"].get<std::string>()] = s;
  }
  ASSERT_TRUE(by_id.contains(first.snapshot_id) && by_id.contains(second.snapshot_id));
  EXPECT_EQ(by_id[first.snapshot_id]["hostname"], "node-a");
  EXPECT_EQ(by_id[second.snapshot_id]["hostname"], "node-a");
  // The first snapshot has no predecessor, so the field is absent. The second must give the first
  // one's full id, which is why the comparison reads "id" and not the returned text.
  EXPECT_FALSE(by_id[first.snapshot_id].contains("parent"));
  EXPECT_EQ(by_id[second.snapshot_id].value("parent", ""),
            by_id[first.snapshot_id]["id"].get<std::string>());
}

// Checks both halves of a failed backup: the application is started again, and the repository
// takes a complete backup afterwards.
TEST_F(AppFixture, AFullRepositoryFailsTheBackupAndLeavesItUsable) {
  RecordingDocker docker;
  Job job = MakeJob("backup");
  Executor::Outcome out;
  {
    // No file of this process or its children may grow past 4 MiB, as on a disk that has run
    // full: restic's pack files of the 50 MiB file cannot be written.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // The default action of SIGXFSZ would kill a process that writes past the limit; while it is
    // ignored, such a write in this process fails with an error.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    // 4 << 20 is 4194304 bytes. Only the soft limit is lowered, so the old value can be put back
    // without privileges.
    limit.rlim_cur = 4 << 20;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The children inherit the limit, which is how it reaches restic. The old limit and handler
    // return before anything is asserted, as a failed ASSERT would leave the function at once.
    out = RunJob(job, docker);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(out.err);
  // The message names the backup command, so the repository check before it got through under the
  // limit.
  EXPECT_THAT(out.err.error().Message(), ::testing::StartsWith("restic backup: "));
  EXPECT_EQ(out.snapshot_id, "");
  ASSERT_FALSE(docker.calls.empty());
  // The last docker call is the start, made although the snapshot had failed.
  EXPECT_THAT(docker.calls.back(), ::testing::EndsWith("up -d"));

  // The same job on the same repository with the limit lifted; the check afterwards reads its
  // structure.
  RecordingDocker again;
  auto next = RunJob(job, again);
  ASSERT_TRUE(next.err) << next.err.error().Message();
  CommandOutput check = Runner(Restic(), job.repo).Run(Context::Background(), {"check"});
  EXPECT_TRUE(check.err) << check.output;
}

TEST_F(AppFixture, ARepositoryLockedByAnotherProcessFailsTheJobBeforeTheApplicationStops) {
  RecordingDocker first;
  Job job = MakeJob("backup");
  // This backup creates the repository and gives the check below about 50 MiB to read, which
  // leaves time to stop it halfway.
  ASSERT_TRUE(RunJob(job, first).err);
  // Another process holds the repository's exclusive lock: a check that reads every pack,
  // held still (SIGSTOP) once its lock file is there.
  std::unique_ptr<testing::Process> holder;
  const std::string locks = repo_.url + "/locks";
  // The lock file under its final name (restic writes it under a "-tmp-" name first).
  auto lock_file = [&]() -> std::string {
    std::error_code ec;
    // If the directory cannot be opened the loop has no entries, and the empty name means there is
    // no lock yet.
    for (const auto& e : fs::directory_iterator(locks, ec)) {
      std::string name = e.path().filename();
      if (name.find('-') == std::string::npos) return name;
    }
    return "";
  };
  // Stopping the check at the right moment depends on timing, so it is tried up to 20 times.
  for (int attempt = 0; attempt < 20 && !holder; ++attempt) {
    auto p = std::make_unique<testing::Process>(
        Restic(), testing::ProcessOptions{.args = {"-r", repo_.url, "check", "--read-data"},
                                          .env = {{"RESTIC_PASSWORD", password_}}});
    // Polls each millisecond, up to 30000 times, and gives up early when the process is gone:
    // signal 0 tests for existence without sending anything.
    for (int i = 0; i < 30000 && lock_file().empty() && ::kill(p->Pid(), 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(p->Pid(), SIGSTOP);
    // Held before its lock file was whole, the lock would not count: restic must read it.
    auto whole = [&] {
      std::string id = lock_file();
      if (id.empty()) return false;
      // --no-lock keeps this command from taking a lock of its own while it reads the other one.
      CommandOutput r =
          Runner(Restic(), job.repo).Run(Context::Background(), {"--no-lock", "cat", "lock", id});
      return static_cast<bool>(r.err);
    };
    if (whole()) {
      // Moving the process out of the loop keeps it stopped with its lock; it also ends the loop,
      // whose condition tests `holder`.
      holder = std::move(p);
    } else {
      // It finished, or was held too early: let it end and try again.
      ::kill(p->Pid(), SIGCONT);
      // A stopped process cannot finish, so the signal to go on has to come before this wait.
      p->Wait(std::chrono::seconds(60));
    }
  }
  ASSERT_TRUE(holder) << "no check could be held with its lock";
  RecordingDocker docker;
  // The outcome is examined after the holder has been released and waited for, so a failed
  // assertion leaves no stopped process behind.
  auto out = RunJob(job, docker);
  ::kill(holder->Pid(), SIGCONT);
  holder->Wait(std::chrono::seconds(120));
  ASSERT_FALSE(out.err);
  // "cat config" is part of the repository check, which runs before the stop. This is why no
  // docker command may have been recorded.
  EXPECT_THAT(out.err.error().Message(), ::testing::StartsWith("restic cat config: "));
  EXPECT_THAT(out.err.error().Message(), HasSubstr("locked exclusively"));
  EXPECT_EQ(out.snapshot_id, "");
  EXPECT_TRUE(docker.calls.empty());

  // Once the other process is done, the next backup goes through.
  RecordingDocker again;
  // The lock is gone with the other process, so the same job now succeeds without any repair.
  auto next = RunJob(job, again);
  EXPECT_TRUE(next.err) << next.err.error().Message();
}

TEST_F(AppFixture, AWrongPasswordFailsBeforeTheApplicationIsTouched) {
  RecordingDocker docker;
  // A first good backup creates the repository, so the wrong password meets an existing one.
  ASSERT_TRUE(RunJob(MakeJob("backup"), docker).err);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(repo_.url)) files.push_back(e.path());

  // MakeJob reads this member, so jobs built from here on carry the wrong password.
  password_ = "wrong";
  RecordingDocker docker2;
  auto out = RunJob(MakeJob("backup"), docker2);
  ASSERT_FALSE(out.err);
  EXPECT_THAT(out.err.error().Message(), HasSubstr("restic cat config"));
  EXPECT_TRUE(docker2.calls.empty());
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(repo_.url)) after.push_back(e.path());
  // An equal number of files shows that the failed attempt did not set up anything new in the
  // repository.
  EXPECT_EQ(after.size(), files.size());
}

// Three of the endings of a backup: snapshot failed and start fine, both failed, and snapshot fine
// but start failed.
TEST_F(AppFixture, AFailedSnapshotStillStartsTheApplication) {
  Job job = MakeJob("backup");
  // Neither this file nor the data path exists, so the list of locations comes out empty after the
  // application has been stopped.
  job.compose_files = {root_.Join("gone/compose.yml")};
  job.paths = {{"bind", "", root_.Join("gone/data")}};
  RecordingDocker docker;
  auto out = RunJob(job, docker);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.err.error().Message(),
            "nothing to back up: no compose files and no data locations resolved");
  // Two calls, the stop and the start, with the failed snapshot between them.
  ASSERT_EQ(docker.calls.size(), 2u);
  EXPECT_THAT(docker.calls[1], ::testing::EndsWith("up -d"));

  RecordingDocker failing;
  // "-d" is the last word of "up -d" and not of "stop", so the stop still works and just the start
  // fails.
  failing.fail = {"-d"};
  auto both = RunJob(job, failing);
  ASSERT_FALSE(both.err);
  // Both causes are reported in one message, with two lines of the compose output joined by "; ".
  EXPECT_EQ(both.err.error().Message(),
            "nothing to back up: no compose files and no data locations resolved (and compose "
            "up also failed: compose says no; second line)");

  RecordingDocker failing_up;
  failing_up.fail = {"-d"};
  auto good_snapshot = RunJob(MakeJob("backup"), failing_up);
  ASSERT_FALSE(good_snapshot.err);
  // The id has to survive the failed start, because the snapshot was made and can be restored.
  EXPECT_FALSE(good_snapshot.snapshot_id.empty());
  EXPECT_THAT(good_snapshot.err.error().Message(), HasSubstr("compose up: compose says no"));
}

TEST_F(AppFixture, AKilledBackupFailsTheJobAndStartsTheApplication) {
  // restic as installed, except that a backup is killed as soon as it starts.
  std::string wrapper = root_.WriteFile(
      "restic-killed",
      "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = backup ] && kill -9 $$; done\nexec " + Restic() +
          " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  Job job = MakeJob("backup");
  RecordingDocker docker;
  // Built by hand because RunJob uses the installed restic, not the wrapper.
  Executor executor(job, Runner(wrapper, job.repo), docker, "node1",
                    [&](std::string_view step, std::string_view message) {
                      steps_.push_back(std::string(step) + ": " + std::string(message));
                    });
  auto out = executor.Run(Context::Background());
  ASSERT_FALSE(out.err);
  EXPECT_THAT(out.err.error().Message(), ::testing::StartsWith("restic backup: "));
  // The end by signal has to be visible in the message and not pass as an ordinary failure.
  EXPECT_THAT(out.err.error().Message(), HasSubstr("signal: Killed"));
  EXPECT_EQ(out.snapshot_id, "");
  // The stop and the start; the killed backup in between went to restic and is not recorded here.
  ASSERT_EQ(docker.calls.size(), 2u);
  EXPECT_THAT(docker.calls[1], ::testing::EndsWith("up -d"));
  EXPECT_EQ(steps_.back(), "start: starting photos");
}

TEST_F(AppFixture, UpdateSnapshotsRewritesPullsAndStarts) {
  Job job = MakeJob("update");
  // The last field is the new image and the second the current one, which here agrees with the
  // compose file.
  job.targets = {{"web", "nginx:1.25", "", "nginx:1.27"}};
  RecordingDocker docker;
  auto out = RunJob(job, docker);
  ASSERT_TRUE(out.err) << out.err.error().Message();
  EXPECT_FALSE(out.snapshot_id.empty());
  std::string prefix = kCompose + compose_ + " --project-directory " + project_dir_ + " ";
  // The pull comes between the stop and the start, so the new containers find their image.
  EXPECT_EQ(docker.Verbs(prefix), (std::vector<std::string>{"stop", "pull", "up -d"}));
  // Just the image value of web changes; its comment and the db service stay as they were.
  EXPECT_EQ(testing::ReadFile(compose_),
            "services:\n  web:\n    image: nginx:1.27 # front\n  db:\n    image: postgres:15\n");
  // The previous text remains beside the file after a successful update too.
  EXPECT_EQ(ComposeImages(testing::ReadFile(compose_ + ".bak")).at("web"), "nginx:1.25");
  auto snaps = Runner(Restic(), job.repo).Snapshots(Context::Background(), {"kind=update"});
  ASSERT_TRUE(snaps && snaps->size() == 1u);
  // The move is stored with the snapshot: from the image in the file before the rewrite to the
  // target.
  ASSERT_EQ(snaps->front().moves.size(), 1u);
  EXPECT_EQ(snaps->front().moves[0].from, "nginx:1.25");
  EXPECT_EQ(snaps->front().moves[0].to, "nginx:1.27");
}

// Each block starts from the same compose file, so a block that left it changed would also break
// the next.
TEST_F(AppFixture, UpdateFailuresLeaveTheRightState) {
  std::string original = testing::ReadFile(compose_);
  {
    // A service in no compose file: the files stay as they were and the app starts again.
    Job job = MakeJob("update");
    // web is in the file and gets rewritten before ghost is found missing, so the comparison with
    // the original proves that the rewrite is undone.
    job.targets = {{"web", "", "", "nginx:1.27"}, {"ghost", "", "", "x:1"}};
    RecordingDocker docker;
    auto out = RunJob(job, docker);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.err.error().Message(), "services not found in any compose file: ghost");
    // The snapshot was taken before the rewrite failed, so its id is still reported.
    EXPECT_FALSE(out.snapshot_id.empty());
    EXPECT_THAT(docker.calls.back(), ::testing::EndsWith("up -d"));
    EXPECT_EQ(testing::ReadFile(compose_), original);
  }
  {
    // A failed pull starts the application again on its old images, the files as they were.
    Job job = MakeJob("update");
    job.targets = {{"web", "", "", "nginx:1.27"}};
    RecordingDocker docker;
    docker.fail = {"pull"};
    auto out = RunJob(job, docker);
    ASSERT_FALSE(out.err);
    EXPECT_THAT(out.err.error().Message(), HasSubstr("compose pull: compose says no"));
    EXPECT_FALSE(out.snapshot_id.empty());
    ASSERT_GE(docker.calls.size(), 2u);
    // The pull is followed directly by the start, with no second stop or down between them.
    EXPECT_THAT(docker.calls[docker.calls.size() - 2], ::testing::EndsWith("pull"));
    EXPECT_THAT(docker.calls.back(), ::testing::EndsWith("up -d"));
    EXPECT_EQ(testing::ReadFile(compose_), original);
  }
  {
    // A target image that would add lines to the file is refused before anything runs.
    Job job = MakeJob("update");
    // The line break inside the value would add a "privileged" line to the service if it were
    // written as given.
    job.targets = {{"web", "", "", "nginx:1\n    privileged: true"}};
    RecordingDocker docker;
    EXPECT_FALSE(RunJob(job, docker).err);
    EXPECT_TRUE(docker.calls.empty());
    // A job without targets is refused just as early, with a message of its own.
    Job none = MakeJob("update");
    EXPECT_EQ(RunJob(none, docker).err.error().Message(), "update job carries no service targets");
  }
}

// Takes one good snapshot and changes a valid restore job in one respect per case, so each refusal
// has a single cause.
TEST_F(AppFixture, RestoreRefusesForeignSnapshotsAndUnsafePaths) {
  RecordingDocker docker;
  auto backup = RunJob(MakeJob("backup"), docker);
  ASSERT_TRUE(backup.err) << backup.err.error().Message();
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    std::string want;
  } cases[] = {
      {"other project", [](Job& j) { j.project = "other"; }, "belongs to project \"photos\""},
      {"path outside the snapshot",
       [&](Job& j) {
         // This path passes the wipe check, and all that the snapshot holds belongs to the job. It
         // fails in the reverse test, because the manifest does not name it.
         j.paths.push_back({"bind", "", root_.Join("app/elsewhere")});
       },
       "is not among the paths of snapshot"},
      {"system directory",
       [](Job& j) {
         // Refused by the wipe check, before the repository is asked about the snapshot.
         j.paths = {{"bind", "", "/etc"}};
       },
       "refusing to restore: \"/etc\" is a system directory"},
      {"option as id", [](Job& j) { j.snapshot_id = "--target=/etc"; }, "invalid snapshot id"},
      {"no id", [](Job& j) { j.snapshot_id.clear(); }, "restore job carries no snapshot id"},
      {"unknown id", [](Job& j) { j.snapshot_id = "deadbeefdeadbeef"; }, "refusing to restore"},
  };
  for (const Case& c : cases) {
    Job job = MakeJob("restore");
    job.snapshot_id = backup.snapshot_id;
    c.change(job);
    // A recorder for each case: it must stay empty, which shows that a refused restore does not
    // even stop the application.
    RecordingDocker untouched;
    auto out = RunJob(job, untouched);
    ASSERT_FALSE(out.err) << c.name;
    EXPECT_THAT(out.err.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(untouched.calls.empty()) << c.name;
  }
  // An unknown kind is refused by Run itself, with the kind quoted in the message.
  Job odd = MakeJob("archive");
  EXPECT_EQ(RunJob(odd, docker).err.error().Message(), "unknown job kind \"archive\"");
}

// An application moving here from another node: its named volume and its bind-mounted data
// come back into a new volume and the same host path, with its compose files.
class RestoreToFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The old and new volume directories have different roots, so the data cannot come back right
    // by being restored to its recorded path.
    old_volume_ = root_.Join("old-node/volumes/photos_db/_data");
    fs::create_directories(old_volume_ + "/pg");
    root_.WriteFile("old-node/volumes/photos_db/_data/pg/PG_VERSION", "15\n");
    fs::create_symlink("pg/PG_VERSION", old_volume_ + "/version");
    new_volume_ = root_.Join("new-node/volumes/photos_db/_data");
  }

  // Saves the fixture application together with its volume, keeps the id in snapshot_ and returns
  // the job for RestoreToJob.
  Job Backup() {
    Job job = MakeJob("backup");
    job.paths.push_back({"volume", "photos_db", old_volume_, "", {"db"}, 9});
    RecordingDocker docker;
    auto out = RunJob(job, docker);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The tests
    // check snapshot_ themselves.
    EXPECT_TRUE(out.err) << out.err.error().Message();
    snapshot_ = out.snapshot_id;
    return job;
  }

  // The job the server queues from the snapshot's manifest on the new node.
  Job RestoreToJob(const Job& backup) const {
    Job job = MakeJob("restore_to");
    job.snapshot_id = snapshot_;
    // The volume has no source on the new node; the old directory goes into restore_from, which
    // tells where its data lies in the snapshot.
    job.paths = {backup.paths[0], {"volume", "photos_db", "", old_volume_, {"db"}, 0}};
    return job;
  }

  Executor::Outcome Run(const Job& job, RecordingDocker& docker) {
    Executor executor(job, Runner(Restic(), job.repo), docker, "node2",
                      [&](std::string_view step, std::string_view message) {
                        steps_.push_back(std::string(step) + ": " + std::string(message));
                      });
    // The default staging directory is at the root of the file system; the tests keep theirs in
    // the temporary directory.
    executor.SetStagingDir(root_.Join("staging"));
    return executor.Run(Context::Background());
  }

  std::string old_volume_, new_volume_, snapshot_;
};

TEST_F(RestoreToFixture, PlacesComposeFilesDataAndVolumesAndStarts) {
  const auto app_before = Tree(project_dir_);
  const auto volume_before = Tree(old_volume_);
  Job backup = Backup();
  ASSERT_FALSE(snapshot_.empty());
  // The new node has never seen the application.
  fs::remove_all(project_dir_);
  // With the project and the old volume gone, what is found later can have come from the snapshot
  // alone.
  fs::remove_all(root_.Join("old-node"));

  RecordingDocker docker;
  // The answer ends in a line break, as the command prints it, so the executor has to trim it
  // before using the path.
  docker.answers["volume inspect"] = new_volume_ + "\n";
  docker.answers["volume create"] = "photos_db";
  fs::create_directories(new_volume_);
  steps_.clear();
  auto out = Run(RestoreToJob(backup), docker);
  ASSERT_TRUE(out.err) << out.err.error().Message();
  EXPECT_EQ(out.snapshot_id, "");
  std::string compose = kCompose + compose_ + " --project-directory " + project_dir_;
  // The exact list also shows what must not occur: no stop or down, and no volume creation before
  // the look for containers. The label value "db" is the volume name without "photos_".
  EXPECT_EQ(docker.calls, (std::vector<std::string>{
                              "ps -aq --filter label=com.docker.compose.project=photos",
                              "volume create --label com.docker.compose.project=photos --label "
                              "com.docker.compose.volume=db -- photos_db",
                              "volume inspect -f {{.Mountpoint}} -- photos_db",
                              compose + " pull --ignore-buildable", compose + " up -d"}));
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"volume: creating volume photos_db",
                                      "restore: unpacking snapshot " + snapshot_.substr(0, 8),
                                      "place: placing compose files and data",
                                      "pull: pulling images", "start: starting photos"}));
  // The compose file, the .env and the bind data are back under their own paths.
  EXPECT_EQ(Tree(project_dir_), app_before);
  // The contents of the old volume directory now lie in the new one, link included.
  EXPECT_EQ(Tree(new_volume_), volume_before);
  // The staging directory has to be gone after success as well as after a failure.
  EXPECT_FALSE(fs::exists(root_.Join("staging")));
}

TEST_F(RestoreToFixture, RefusesToOverwriteWhatIsAlreadyHere) {
  Job backup = Backup();
  ASSERT_FALSE(snapshot_.empty());
  {
    // The data directory is still in use here.
    RecordingDocker docker;
    // Backup leaves the data in place, so the very first look at the bind path refuses; docker has
    // not been asked anything.
    auto out = Run(RestoreToJob(backup), docker);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.err.error().Message(),
              "refusing to restore: " + data_ + " already holds data on this node");
    EXPECT_TRUE(docker.calls.empty());
  }
  // Removed so that the cases below get past the test for existing data and reach the later
  // refusals.
  fs::remove_all(data_);
  {
    RecordingDocker docker;
    // One container id is enough to count as present, whether or not the container runs.
    docker.answers["ps"] = "3f2a9c\n";
    auto out = Run(RestoreToJob(backup), docker);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.err.error().Message(),
              "refusing to restore: photos already has containers on this node");
    // The look for containers was the single call; no volume was created.
    EXPECT_EQ(docker.calls.size(), 1u);
  }
  {
    // A manifest whose paths are not the snapshot's own: nothing is created or written.
    Job job = RestoreToJob(backup);
    // Nothing exists at this path, so the test for data passes. The snapshot's real data directory
    // is then no longer among the job's locations.
    job.paths[0].source = root_.Join("elsewhere/data");
    RecordingDocker docker;
    auto out = Run(job, docker);
    ASSERT_FALSE(out.err);
    EXPECT_THAT(out.err.error().Message(), HasSubstr("which is not a location of project"));
    // Just the "ps" call: the snapshot is compared with the job before the first volume is
    // created.
    EXPECT_EQ(docker.calls.size(), 1u);
    Job relative = RestoreToJob(backup);
    // A relative compose path is refused before docker is asked.
    relative.compose_files = {"app/compose.yml"};
    EXPECT_THAT(Run(relative, docker).err.error().Message(), HasSubstr("is not absolute"));
  }
}

TEST(CheckWipable, RefusesWhatMayNotBeEmptied) {
  // Includes one path with a trailing slash, the only deviation from the clean form that is
  // accepted.
  for (const char* ok : {"/srv/app/data", "/srv/app/data/", "/var/lib/docker/volumes/x/_data"}) {
    EXPECT_TRUE(CheckWipable(ok)) << ok;
  }
  // The cases follow the order of the tests in CheckWipable. "/etc" and "/data" are both
  // top-level, but the first has to get the more exact message.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "empty path"},
      {"srv/app", "\"srv/app\" is not absolute"},
      {"/srv/./app", "\"/srv/./app\" is not a clean path (resolved to \"/srv/app\")"},
      {"/srv//app", "is not a clean path"},
      {"/srv/app/../..", "is not a clean path"},
      {"/etc", "\"/etc\" is a system directory"},
      {"/", "\"/\" is a system directory"},
      {"/data", "\"/data\" is a top-level directory; refusing to wipe a whole mount"},
      {"/srv/app..old", "\"/srv/app..old\" contains .."},
  };
  for (const Case& c : cases) {
    auto st = CheckWipable(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want)) << c.path;
  }
}

TEST(WipeContents, EmptiesTheDirectoryAndLeavesLinkTargets) {
  testing::TempDir dir;
  std::string keep = dir.WriteFile("outside/keep", "k");
  dir.WriteFile("app/data/a/b", "x");
  // The link leads to a directory with a file in it, so following the link while wiping would
  // delete that file.
  fs::create_symlink(dir.Join("outside"), dir.Join("app/data/link"));
  ASSERT_TRUE(WipeContents(dir.Join("app/data")));
  EXPECT_TRUE(fs::is_empty(dir.Join("app/data")));
  EXPECT_EQ(testing::ReadFile(keep), "k");
  // A missing directory counts as emptied, and the call must not create it.
  ASSERT_TRUE(WipeContents(dir.Join("app/missing")));
  EXPECT_FALSE(fs::exists(dir.Join("app/missing")));
}

TEST(ParseSnapshotID, TakesTheFirstObjectWithAnID) {
  // The first object has no id, the next line is no JSON, and the third begins with a space that
  // has to be trimmed. The id after it must lose to the earlier one.
  EXPECT_EQ(ParseSnapshotID("{\"message_type\":\"status\"}\nnoise\n {\"message_type\":\"summary\","
                            "\"snapshot_id\":\"abcdef12\"}\n{\"snapshot_id\":\"ffffffff\"}"),
            "abcdef12");
  // An empty id does not count, and the broken line is passed over, so nothing is found.
  EXPECT_EQ(ParseSnapshotID("{\"snapshot_id\":\"\"}\n{broken"), "");
}

TEST(RunJobCLI, UsageAndUnreadableJobs) {
  testing::TempDir dir;
  RecordingDocker docker;
  // One argument is too few, and exit code 2 sets wrong usage apart from a failed job.
  EXPECT_EQ(RunJobCLIWith({"only-one"}, {}, docker, "h"), 2);
  std::string result = dir.Join("r.json");
  EXPECT_EQ(RunJobCLIWith({dir.Join("missing.json"), result}, {}, docker, "h"), 1);
  JobResult r;
  ASSERT_TRUE(ReadJSON(result, r));
  // The descriptor could not be read, so the result has no id to give, but it still has a cause
  // and a time.
  EXPECT_EQ(r.job_id, "");
  EXPECT_THAT(r.error, HasSubstr("read job " + dir.Join("missing.json")));
  EXPECT_NE(r.finished_at, TimePoint{});

  // No pinned digest in this build and no named restic: the job fails with its id.
  std::string job = dir.WriteFile("appjobs/00000000000000f1.json",
                                  R"({"id":"00000000000000f1","kind":"stop","project":"p"})");
  // Restic is obtained before the job kind is looked at, so even a stop job fails here without
  // calling docker.
  int code = RunJobCLIWith({job, result}, {.data_dir = dir.Path(), .restic = dir.Join("none")},
                           docker, "h");
  EXPECT_EQ(code, 1);
  ASSERT_TRUE(ReadJSON(result, r));
  EXPECT_EQ(r.job_id, "00000000000000f1");
  EXPECT_THAT(r.error, HasSubstr("restic unavailable: "));
  EXPECT_TRUE(docker.calls.empty());
}

TEST(RunJobCLI, RunsTheJobAndWritesTheResult) {
  testing::TempDir dir;
  std::string restic = testing::FindOnPath("restic");
  ASSERT_FALSE(restic.empty());
  Job job{.id = "00000000000000f2", .kind = "backup", .project = "p"};
  // The path is a single file and there are no compose files, which is enough for a snapshot.
  job.paths = {{"bind", "", dir.WriteFile("app/data/f", "x")}};
  job.repo = {.url = dir.Join("repo"), .env = {{"RESTIC_PASSWORD", "pw"}}};
  std::string job_path = dir.WriteFile("appjobs/00000000000000f2.json", EncodeFile(job));
  std::string result = dir.Join("appjobs/00000000000000f2.result.json");
  RecordingDocker docker;
  // The job goes through its encoded file and back, so this also covers writing and reading a
  // descriptor with a repository in it.
  EXPECT_EQ(RunJobCLIWith({job_path, result}, {.restic = restic}, docker, "h"), 0);
  JobResult r;
  ASSERT_TRUE(ReadJSON(result, r));
  EXPECT_EQ(r.job_id, job.id);
  EXPECT_TRUE(CheckSnapshotID(r.snapshot_id)) << r.snapshot_id;
  EXPECT_EQ(r.error, "");
  struct stat st {};
  ASSERT_EQ(::stat(result.c_str(), &st), 0);
  // The mask keeps the permission bits: the result may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace keldra::appbackup
