/*
 * Runs the hand-over of a release from staging to installation against real files in a temporary
 * directory, with a fake signing key in place of the project's. Stage goes through verifyRelease
 * and stageRelease as the server does, a case may then alter the files under data/update, and
 * Install runs installStaged on what lies there. The checks read the executable, its .old copy and
 * the staging directory afterwards. The last test covers the mark by which a process learns that
 * the pre-start step ran in its own invocation.
 */
#include "platform/update/staged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "lib/crypto/sha256.h"
#include "testing/fake_forge.h"
#include "testing/temp_dir.h"

namespace keldra::platform::update {
namespace {

namespace fs = std::filesystem;

// A release staged by the server (as its own user), installed by the pre-start step (as root):
// the step trusts nothing of what lies in the staging directory until it has checked it itself.
class StagedInstallTest : public ::testing::Test {
 protected:
  // The public half of key_ goes into the settings, so what key_ signs passes verification and
  // what another key signs does not. The executable starts as "old build", the text the tests look
  // for to prove that nothing was replaced.
  void SetUp() override {
    fs::create_directories(dir_.Join("data"));
    fs::create_directories(dir_.Join("bin"));
    dir_.WriteFile("bin/keldra", "old build");
    ::chmod(Exe().c_str(), 0755);
    settings_ = {.signing_key = key_.public_base64, .executable = Exe()};
  }
  std::string Exe() const { return dir_.Join("bin/keldra"); }
  std::string Data() const { return dir_.Join("data"); }
  std::string Staged(const std::string& name) const { return dir_.Join("data/update/" + name); }

  // What the server stages after its own checks.
  static std::string Sums(const std::string& tag, const std::string& archive) {
    // One line in the sha256sum layout: hex digest, two spaces, file name, newline. The name is
    // derived from the tag, so a list made for v2.0.0 has no entry for v9.0.0.
    return crypto::Sha256Hex(archive) + "  " + ArchiveAssetName(tag) + "\n";
  }
  // The release goes through the server's own verification, so each case begins with files that
  // would install. A failed ASSERT here leaves only this helper, not the test that called it.
  void Stage(const std::string& tag, const std::string& content) {
    const std::string archive = testing::MakeTarGz({{.path = "keldra", .content = content}});
    const std::string sums = Sums(tag, archive);
    auto verified = verifyRelease(tag, sums, key_.Sign(sums), archive, settings_);
    ASSERT_TRUE(verified) << verified.error().Message();
    ASSERT_TRUE(stageRelease(Data(), *verified));
  }
  // The default of 1.0.0 is below the v2.0.0 that the tests stage, so the version check passes
  // unless a test names another installed version.
  Result<std::string> Install(std::string_view installed = "1.0.0") {
    return installStaged(Data(), settings_, installed);
  }
  void ExpectNothingLeftStaged(const std::string& why) {
    for (const char* name : {kStagedTag, kChecksumAsset, kSignatureAsset, kStagedArchive}) {
      // symlink_status looks at the name itself; plain exists would follow a link and report one
      // whose target is gone as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(Staged(name)))) << why << ": " << name;
    }
  }

  testing::TempDir dir_;
  testing::ReleaseKey key_ = testing::NewReleaseKey();
  NativeSettings settings_;
};

TEST_F(StagedInstallTest, ANewerVerifiedReleaseIsInstalledOnce) {
  // Having nothing staged is a success with its own message, not an error, as it is the case at an
  // ordinary start.
  auto nothing = Install();
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_EQ(*nothing, "no release is staged");

  Stage("v2.0.0", "new build");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("data/update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the staging directory is the service user's alone";
  auto done = Install();
  ASSERT_TRUE(done) << done.error().Message();
  // The message carries the resolved path, so the expected one is made canonical too: the
  // temporary directory may itself be reached through a link.
  EXPECT_EQ(*done, "installed v2.0.0 over 1.0.0 at " + fs::canonical(Exe()).string());
  EXPECT_EQ(testing::ReadFile(Exe()), "new build");
  // The replaced build stays beside the new one under .old.
  EXPECT_EQ(testing::ReadFile(Exe() + ".old"), "old build");
  ExpectNothingLeftStaged("after the install");
  auto again = Install("2.0.0");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "no release is staged");
}

// Whatever the service user changed after the server's checks, nothing is installed, and the
// staged files go, so that the next start does not meet them again.
TEST_F(StagedInstallTest, WhatTheServiceUserCouldHaveChangedIsRefused) {
  const testing::ReleaseKey other = testing::NewReleaseKey();
  struct Case {
    std::string name;
    std::string installed;
    // Empty for the first two cases, where the staged files are intact and the installed version
    // alone decides.
    std::function<void()> tamper;
    // Only the start is compared, because the rest may vary, as the asset name does after the tag.
    std::string error;  // the start of the refusal
  } cases[] = {
      {"the same release", "2.0.0", nullptr, "the staged release v2.0.0 is not newer"},
      {"an older release", "2.1.0", nullptr, "the staged release v2.0.0 is not newer"},
      {"the archive swapped", "1.0.0",
       [this] {
         // The list and its signature still agree; only the digest of the archive no longer
         // matches its entry.
         dir_.WriteFile("data/update/release.tar.gz",
                        testing::MakeTarGz({{.path = "keldra", .content = "evil"}}));
       },
       "checksum mismatch for keldra_v2.0.0_"},
      {"the list rewritten for the swapped archive", "1.0.0",
       [this] {
         // Now the digest matches the swapped archive, and the signature, made over the former
         // list, is what fails.
         const std::string evil = testing::MakeTarGz({{.path = "keldra", .content = "evil"}});
         dir_.WriteFile("data/update/release.tar.gz", evil);
         dir_.WriteFile("data/update/SHA256SUMS", Sums("v2.0.0", evil));
       },
       "SHA256SUMS is not signed by the release key"},
      {"the list signed with another key", "1.0.0",
       [this, &other] {
         // List, digest and signature all agree with each other here; the refusal rests on the key
         // in the settings alone.
         const std::string evil = testing::MakeTarGz({{.path = "keldra", .content = "evil"}});
         const std::string sums = Sums("v2.0.0", evil);
         dir_.WriteFile("data/update/release.tar.gz", evil);
         dir_.WriteFile("data/update/SHA256SUMS", sums);
         dir_.WriteFile("data/update/SHA256SUMS.sig", other.Sign(sums));
       },
       "SHA256SUMS is not signed by the release key"},
      {"a higher tag the list does not name", "1.0.0",
       [this] { dir_.WriteFile("data/update/tag", "v9.0.0"); },
       "the release publishes no checksum for keldra_v9.0.0_"},
      {"a tag that is a path", "1.0.0",
       [this] { dir_.WriteFile("data/update/tag", "../../v9.0.0"); },
       "the staged tag \"../../v9.0.0\" is not a release tag"},
      {"the archive a link to another file", "1.0.0",
       [this] {
         fs::remove(Staged("release.tar.gz"));
         fs::create_symlink(dir_.Join("bin/keldra"), Staged("release.tar.gz"));
       },
       "staged release.tar.gz: "},
      {"the archive gone", "1.0.0", [this] { fs::remove(Staged("release.tar.gz")); },
       "the staged release v2.0.0 is incomplete"},
  };
  // The cases share one fixture, so each relies on the refusal before it having left the old
  // executable in place and the staging directory without files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage("v2.0.0", "new build");
    if (c.tamper) c.tamper();
    auto done = Install(c.installed);
    ASSERT_FALSE(done) << *done;
    EXPECT_TRUE(done.error().Message().starts_with(c.error)) << done.error().Message();
    EXPECT_EQ(testing::ReadFile(Exe()), "old build");
    EXPECT_FALSE(fs::exists(Exe() + ".old"));
    ExpectNothingLeftStaged(c.name);
  }
}

// The invocation in the settings is compared with the one in the mark, so a mark left by an
// earlier start does not count: a0c3 is refused for b7e1, and marking again replaces it.
TEST_F(StagedInstallTest, TheStepCountsOnlyForTheInvocationItRanIn) {
  NativeSettings under_systemd{.invocation_id = "b7e1"};
  EXPECT_FALSE(stagedInstallStep(Data(), under_systemd)) << "never marked";
  ASSERT_TRUE(markStagedInstallStep(Data(), "a0c3"));
  EXPECT_FALSE(stagedInstallStep(Data(), under_systemd)) << "an earlier start's mark";
  ASSERT_TRUE(markStagedInstallStep(Data(), "b7e1"));
  EXPECT_TRUE(stagedInstallStep(Data(), under_systemd));
  // The mark on disk is still b7e1 here; settings without an invocation have nothing to match it
  // with.
  EXPECT_FALSE(stagedInstallStep(Data(), NativeSettings{})) << "not started by systemd";
  EXPECT_FALSE(stagedInstallStep("", under_systemd)) << "no data directory";
  // The mark is a fresh file: a link put in its place is replaced, not written through.
  fs::remove(dir_.Join("data/.staged-install"));
  // The link points at the executable, so writing through it would overwrite "old build" with the
  // invocation id.
  fs::create_symlink(Exe(), dir_.Join("data/.staged-install"));
  ASSERT_TRUE(markStagedInstallStep(Data(), "b7e1"));
  EXPECT_EQ(testing::ReadFile(Exe()), "old build");
  EXPECT_TRUE(stagedInstallStep(Data(), under_systemd));
}

}  // namespace
}  // namespace keldra::platform::update
