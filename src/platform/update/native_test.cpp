/*
 * Exercises native installation from the parsing helpers up to whole selfReplace runs against a
 * fake release server. The first three tests call the helpers directly on strings and temporary
 * files. The fixture tests publish a signed v9.0.0 release in the forge, spoil one asset, answer
 * or setting, run the update and then look at the disk. A refused update has to leave the old
 * executable in place, with neither an aside copy nor ".keldra.new" beside it. The forge and the
 * key live as long as the fixture, so a test that runs several updates has to reset what the
 * previous one changed.
 */
#include "platform/update/native.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "testing/fake_forge.h"
#include "testing/temp_dir.h"

namespace keldra::platform::update {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::MakeTarGz;

// A line counts when it holds a sum and a file name and nothing more, so the "extra" case finds
// nothing. The name is matched by its last path element ("dist/" is accepted), but the "*" marker
// before a name is not stripped. The sum comes back in the case it was written in, and a last line
// without a newline still counts.
TEST(NativeUpdateTest, LookupSum) {
  const std::string a = "keldra_v1.0.0_linux_amd64.tar.gz";
  struct Case {
    std::string sums;
    std::string want;
  } cases[] = {
      {"abc  " + a + "\n", "abc"},
      {"ABC  " + a + "\r\n", "ABC"},
      {"   abc \t  dist/" + a + "   \n", "abc"},
      {"abc *" + a + "\n", ""},
      {"abc  " + a + " extra\n", ""},
      {"abc  other.tar.gz\ndef  " + a, "def"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lookupSum(c.sums, a), c.want) << c.sums;
}

// One table covers both outcomes: a `want` with the "error:" prefix expects a failure, and other
// values are the exact extracted content.
TEST(NativeUpdateTest, ExtractBinaryTakesOnlyARegularFileThatStaysInside) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string want;  // content, or "error:<message start>"
  } cases[] = {
      {"in a subdirectory",
       {{.path = "README"}, {.path = "keldra_v2/keldra", .content = "new"}},
       "new"},
      {"climbing entries are skipped",
       {{.path = "../keldra", .content = "evil"}, {.path = "keldra", .content = "good"}},
       "good"},
      {"a link is refused",
       {{.path = "keldra", .symlink_to = "/bin/sh"}},
       "error:keldra in the archive is not a regular file"},
      {"missing", {{.path = "keldra.exe", .content = "x"}}, "error:keldra not found in archive"},
  };
  for (const Case& c : cases) {
    auto got = extractBinary(MakeTarGz(c.entries), "keldra");
    // The prefix "error:" is six characters long, so substr(6) leaves the expected start of the
    // message; the real message may go on with more detail.
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(6))) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // Pseudo-random bytes hardly compress, so cutting the archive in half really loses file content.
  // A run of equal bytes would shrink to almost nothing and test little. The fixed seed gives the
  // same bytes on each run, and the unsigned arithmetic may wrap without harm.
  std::string noise(100000, '\0');
  unsigned state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  const std::string whole = MakeTarGz({{.path = "keldra", .content = noise}});
  EXPECT_FALSE(extractBinary(whole.substr(0, whole.size() / 2), "keldra")) << "truncated";
  EXPECT_FALSE(extractBinary("<html></html>", "keldra"));
}

TEST(NativeUpdateTest, AsideNamesAndTheSwap) {
  testing::TempDir dir;
  const std::string exe = dir.Join("app");
  dir.WriteFile("app", "old");
  // Number 7 stands alone, without .old.1 to .old.6, so the clearing must not stop at the first
  // gap in the numbers.
  dir.WriteFile("app.old.7", "stale");
  auto aside = asideName(exe);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, exe + ".old");
  EXPECT_FALSE(fs::exists(exe + ".old.7")) << "earlier copies are cleared";

  ASSERT_TRUE(replaceExecutable(exe, "#!/bin/sh\necho new\n"));
  EXPECT_EQ(testing::ReadFile(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testing::ReadFile(exe + ".old"), "old");
  EXPECT_FALSE(fs::exists(dir.Join(".keldra.new")));
  // The new content arrives as a new file and does not inherit the old one's mode, so the
  // permission bits are checked by themselves; the mask 0777 drops the file type bits from
  // st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A directory in the way of every aside name cannot be removed: the swap is refused and the
  // executable stays.
  fs::remove(exe + ".old");
  // The inner "x" keeps each directory non-empty; an empty one could simply be removed, and its
  // name would be free again. Together with ".old" itself the loop blocks 21 names.
  fs::create_directories(exe + ".old/x");
  for (int i = 1; i <= 20; ++i) fs::create_directories(exe + ".old." + std::to_string(i) + "/x");
  auto refused = replaceExecutable(exe, "newer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "move current exe aside: " + exe +
                                           ".old and 20 numbered copies are all in use — "
                                           "restart keldra");
  EXPECT_EQ(testing::ReadFile(exe), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(dir.Join(".keldra.new")));
}

// Gives each test an installed "old build" and a correctly signed release to replace it, so that a
// test has to describe just the one thing it breaks.
class SelfReplaceTest : public ::testing::Test {
 protected:
  // Also called by hand inside tests to start over between runs. It restores the executable, the
  // release and the settings, but it does not itself clear faults or request counts in the forge.
  void SetUp() override {
    fs::remove(dir_.Join("keldra.old"));
    dir_.WriteFile("keldra", "old build");
    ::chmod(dir_.Join("keldra").c_str(), 0755);
    release_ = forge_.PublishRelease("v9.0.0", "#!/bin/sh\necho keldra 9.0.0\n", key_);
    // Fields not named here keep their defaults from the header. With a retry unit of 10 ms the
    // waits between attempts are 10 ms and 40 ms instead of 1 s and 4 s.
    settings_ = {.signing_key = key_.public_base64,
                 .executable = dir_.Join("keldra"),
                 .download_timeout = std::chrono::seconds(60),
                 .retry_unit = std::chrono::milliseconds(10)};
  }
  // Built from release_ at the time of the call, so a test can edit that JSON first and the next
  // Run sees the change.
  ghRelease Release() const {
    ghRelease r{.tag_name = release_["tag_name"]};
    for (const auto& a : release_["assets"])
      r.assets.push_back({a["name"], a["browser_download_url"]});
    return r;
  }
  Status Run() { return selfReplace(Context::Background(), Release(), releaseSource{}, settings_); }
  void ExpectUntouched(const std::string& why) {
    EXPECT_EQ(testing::ReadFile(dir_.Join("keldra")), "old build") << why;
    EXPECT_FALSE(fs::exists(dir_.Join("keldra.old"))) << why;
    EXPECT_FALSE(fs::exists(dir_.Join(".keldra.new"))) << why;
  }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  testing::ReleaseKey key_ = testing::NewReleaseKey();
  nlohmann::json release_;
  NativeSettings settings_;
};

TEST_F(SelfReplaceTest, AVerifiedReleaseReplacesTheExecutable) {
  ASSERT_TRUE(Run());
  EXPECT_EQ(testing::ReadFile(dir_.Join("keldra")), "#!/bin/sh\necho keldra 9.0.0\n");
  EXPECT_EQ(testing::ReadFile(dir_.Join("keldra.old")), "old build");
}

// Each case spoils one link of the chain and leaves the others valid, so the expected message
// shows which check stopped the update.
TEST_F(SelfReplaceTest, NothingIsInstalledThatIsNotVerified) {
  const std::string archive = ArchiveAssetName("v9.0.0");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message_start;
  } cases[] = {
      {"wrong checksum",
       [&] {
         // 64 characters is the length of a hexadecimal SHA-256, and the list is signed again with
         // the right key. The run therefore passes the signature check and fails at the comparison
         // of sums.
         const std::string list = std::string(64, 'a') + "  " + archive + "\n";
         forge_.SetAsset("SHA256SUMS", list);
         forge_.SetAsset("SHA256SUMS.sig", key_.Sign(list));
       },
       "checksum mismatch for " + archive + " (want " + std::string(64, 'a') + ", got "},
      {"no checksum listed",
       [&] {
         const std::string list = "abc  other.tar.gz\n";
         forge_.SetAsset("SHA256SUMS", list);
         forge_.SetAsset("SHA256SUMS.sig", key_.Sign(list));
       },
       "the release publishes no checksum for " + archive},
      {"checksum list signed by another key",
       [&] { forge_.SetAsset("SHA256SUMS.sig", testing::NewReleaseKey().Sign("x")); },
       "SHA256SUMS is not signed by the release key"},
      {"no key configured", [&] { settings_.signing_key = ""; },
       "no release signing key is configured"},
      {"truncated archive",
       [&] {
         // The signed list carries the sum of the whole archive while the forge serves half of it,
         // so a download that ends early is caught by its checksum before extraction is tried.
         const std::string packed =
             MakeTarGz({{.path = "keldra", .content = std::string(1 << 16, 'k')}});
         const std::string cut = packed.substr(0, packed.size() / 2);
         const std::string list = crypto::Sha256Hex(packed) + "  " + archive + "\n";
         forge_.SetAsset(archive, cut);
         forge_.SetAsset("SHA256SUMS", list);
         forge_.SetAsset("SHA256SUMS.sig", key_.Sign(list));
       },
       "checksum mismatch for " + archive},
      {"archive not found",
       [&] { forge_.SetFault("/download/keldra_", testing::ForgeFault::kNotFound); },
       "download " + archive + ": GET "},
  };
  for (const Case& c : cases) {
    // SetUp undoes changed assets and settings, such as the emptied key. The faults are cleared
    // separately on the next two lines, before arrange sets up the new case.
    SetUp();
    forge_.SetFault("/download/", testing::ForgeFault::kNone);
    forge_.SetFault("/download/keldra_", testing::ForgeFault::kNone);
    c.arrange();
    auto st = Run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.message_start))
        << c.name << ": " << st.error().Message();
    ExpectUntouched(c.name);
  }
}

TEST_F(SelfReplaceTest, DownloadsRetryServerFaultsButNotRefusals) {
  forge_.SetFault("/download/SHA256SUMS", testing::ForgeFault::kNotFound);
  EXPECT_FALSE(Run());
  EXPECT_EQ(forge_.Requests("/download/SHA256SUMS"), 1) << "404 is final";
  forge_.SetFault("/download/SHA256SUMS", testing::ForgeFault::kUnavailable);
  EXPECT_FALSE(Run());
  // The counter runs on from the 404 above: 1 request then plus 3 attempts now makes 4.
  EXPECT_EQ(forge_.Requests("/download/SHA256SUMS"), 4) << "503 is tried three times";
  ExpectUntouched("server faults");

  // A forge that never answers ends with the attempt's time limit.
  settings_.download_timeout = std::chrono::seconds(1);
  forge_.SetFault("/download/SHA256SUMS", testing::ForgeFault::kHang);
  EXPECT_FALSE(Run());
  ExpectUntouched("hang");
}

TEST_F(SelfReplaceTest, RedirectsAreFollowedToHTTPSOnly) {
  const std::string archive = ArchiveAssetName("v9.0.0");
  // The forge hands the archive out from its storage address.
  const std::string packed = [&] {
    // The archive is read before the redirect is set, because its own address stops serving the
    // content afterwards. A failed read gives an empty string, which the update below would then
    // reject.
    auto r = httpclient::Do({.url = forge_.AssetURL(archive)});
    return r ? r->body : std::string();
  }();
  forge_.SetAsset("storage-" + archive, packed);
  forge_.SetRedirect("/download/" + archive, "/download/storage-" + archive);
  ASSERT_TRUE(Run());
  EXPECT_EQ(testing::ReadFile(dir_.Join("keldra")), "#!/bin/sh\necho keldra 9.0.0\n");

  SetUp();
  forge_.SetRedirect("/download/" + archive, "http://downloads.example/" + archive);
  // The successful run above has already requested this address, so the count is taken here and
  // exactly one more request is expected.
  const int before = forge_.Requests("/download/" + archive);
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("redirected to an address not served over https"),
            std::string::npos)
      << st.error().Message();
  EXPECT_EQ(forge_.Requests("/download/" + archive), before + 1) << "not retried";
  ExpectUntouched("plain-http redirect");
}

TEST_F(SelfReplaceTest, MissingAssetsNameThePlatform) {
  // The message expected below names the archive, so this relies on the forge listing the archive
  // as its first asset.
  release_["assets"].erase(0);
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no release asset \"" + ArchiveAssetName("v9.0.0") +
                                      "\" for linux/" + std::string(ReleaseArch()));
  ExpectUntouched("no asset");
}

}  // namespace
}  // namespace keldra::platform::update
