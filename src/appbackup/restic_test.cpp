/*
 * Checks how repository settings become a restic URL and environment, how snapshot tags are
 * written and read back, how a restic executable is chosen or installed, and how a Runner sets up
 * and reads repositories. The installation tests hand a ResticChoice to EnsureBinary, EnsureRestic
 * and FindRestic over one data directory, and what an earlier call leaves there (the executable,
 * kept versions, a record of a failed fetch) decides what the next one does, so the order of calls
 * matters. The repository tests start real processes through Runner, with small shell scripts in
 * place of restic where a certain behaviour is needed. A real restic must be on PATH, recent
 * enough for RecentEnough but older than kNoPasswordResticVersion, or some tests fail on their own
 * preconditions.
 */
#include "appbackup/restic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include "appbackup/install.h"
#include "lib/base/atomic_file.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "testing/hostile_text.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/repo_servers.h"
#include "testing/restic_mirror.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::appbackup {
namespace {

namespace fs = std::filesystem;

// EXPECT is used here because gtest's ASSERT macros need a function that returns void. When restic
// is missing the failure is recorded, but the empty path still goes back to the caller, which runs
// on with it.
std::string SystemRestic() {
  std::string path = testing::FindOnPath("restic");
  EXPECT_FALSE(path.empty()) << "restic is missing: scripts/deps installs it";
  return path;
}

TEST(RepoURL, FollowsTheBackend) {
  struct Case {
    RepoConfig config;
    const char* want;
  } cases[] = {
      {{.backend = "local", .path = "/backups/repo"}, "/backups/repo"},
      {{.backend = "sftp", .host = "nas.lan", .user = "bk", .remote_path = "/srv/restic"},
       "sftp:bk@nas.lan:/srv/restic"},
      {{.backend = "sftp", .host = "nas.lan", .remote_path = "repo"}, "sftp:nas.lan:repo"},
      {{.backend = "s3", .endpoint = "https://s3.example.com/", .bucket = "b"},
       "s3:s3.example.com/b"},
      {{.backend = "s3", .endpoint = "s3.example.com", .bucket = "b"}, "s3:s3.example.com/b"},
      {{.backend = "s3", .endpoint = "http://127.0.0.1:9000", .bucket = "b", .prefix = "/a/b/"},
       "s3:http://127.0.0.1:9000/b/a/b"},
      {{.backend = "ftp", .path = "/x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RepoURL(c.config), c.want) << c.want;
}

TEST(Resolve, PutsSecretsInTheEnvironmentAndRefusesOddSSHNames) {
  // The first argument ends up as RESTIC_PASSWORD and the second as the S3 secret key. The whole
  // map is compared, so one variable too many fails as surely as one missing.
  auto s3 = Resolve(
      "pw", "secret", "",
      {.backend = "s3", .endpoint = "e", .bucket = "b", .region = "eu", .access_key_id = "id"});
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->env, (StringMap{{"AWS_ACCESS_KEY_ID", "id"},
                                {"AWS_DEFAULT_REGION", "eu"},
                                {"AWS_SECRET_ACCESS_KEY", "secret"},
                                {"RESTIC_PASSWORD", "pw"}}));
  // no_password wins over a password that is passed all the same: "pw" must not show up in the
  // environment.
  auto open = Resolve("pw", "", "", {.backend = "local", .path = "/r", .no_password = true});
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->env.empty());
  EXPECT_TRUE(open->no_password);

  // A host that starts with a dash would be read by ssh as an option, and spaces or semicolons
  // have no place in a host name. The empty host and one that ends in a dash are refused too.
  for (const char* host : {"-oProxyCommand=touch /tmp/x", "nas lan", "nas;id", "", "nas.lan-"}) {
    EXPECT_FALSE(Resolve("pw", "", "", {.backend = "sftp", .host = host, .remote_path = "/r"}))
        << host;
  }
  // The user stands before the "@" of the sftp URL, so a leading dash, a second "@" or a space
  // would change how the target is read.
  for (const char* user : {"-l", "root@x", "a b"}) {
    EXPECT_FALSE(Resolve("pw", "", "",
                         {.backend = "sftp", .host = "nas", .user = user, .remote_path = "/r"}))
        << user;
  }
  // The accepted side of the same rules: a numeric address, a user with an underscore and a digit,
  // and an IPv6 address in square brackets.
  EXPECT_TRUE(
      Resolve("pw", "", "key",
              {.backend = "sftp", .host = "10.0.0.2", .user = "backup_1", .remote_path = "/r"}));
  EXPECT_TRUE(CheckSSHHost("[fd00::2]"));
}

TEST(Runner, RefusesAnSFTPHostThatWouldBeAnOption) {
  // The ResolvedRepo is built by hand and so has not been through Resolve: the Runner has to check
  // the host in the URL itself. /bin/true would succeed if it were started, so an error here means
  // that the command was stopped first.
  Runner runner("/bin/true", ResolvedRepo{.url = "sftp:-oProxyCommand=id:/r"});
  CommandOutput r = runner.Run(Context::Background(), {"snapshots"});
  // Despite its name, err tests true when the command succeeded and false when it holds an error.
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.err.error().Message().find("invalid SSH host"), std::string::npos);
}

TEST(SnapshotIDs, AreLowercaseHexOf8To64Digits) {
  // Both ends of the range are tried from both sides: 8 and 64 digits pass, 7 and 65 do not.
  // "latest" is refused although restic itself understands it, and "--help" would reach restic as
  // an option.
  EXPECT_TRUE(CheckSnapshotID("0123abcd"));
  EXPECT_TRUE(CheckSnapshotID(std::string(64, 'f')));
  for (const std::string& bad :
       {std::string("0123abc"), std::string(65, 'a'), std::string("--help"),
        std::string("0123ABCD"), std::string("latest")}) {
    EXPECT_FALSE(CheckSnapshotID(bad)) << bad;
  }
}

// The SFTP host and user and a snapshot id are refused when far longer than they can be,
// before any pattern reads them.
TEST(SnapshotIDs, LongAndNestedTextsAreRefusedAsHostsUsersAndIDs) {
  for (const auto& [name, text] : keldra::testing::HostileTexts()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CheckSSHHost(text));
    EXPECT_FALSE(CheckSSHUser(text));
    EXPECT_FALSE(CheckSnapshotID(text));
  }
  // The longest host that passes has 253 characters, and one more is refused. A user of 32
  // characters still passes, so the refusals above do not come from limits drawn too tight.
  EXPECT_TRUE(CheckSSHHost(std::string(253, 'a')));
  EXPECT_FALSE(CheckSSHHost(std::string(254, 'a')));
  EXPECT_TRUE(CheckSSHUser(std::string(32, 'u')));
}

// A restic that names an absurd version (a part of thirty digits) is compared without the
// number running over: the part counts as the largest there is.
TEST(ResticVersions, APartTooLargeForANumberCountsAsTheLargest) {
  // Thirty nines do not fit a 64-bit integer, which ends at about twenty digits.
  const std::string huge(30, '9');
  // Parts are compared from the left and the first difference decides. "0.16.<huge>" stays below
  // "0.17.0" because 16 < 17 settles it before the huge part is looked at. In "<huge>.1" against
  // "<huge>.0" the first parts count as equal, so 1 > 0 decides. Text made of dots alone has no
  // number in it and is not at least any real version.
  for (auto [v, min, ok] : std::initializer_list<std::tuple<std::string, std::string, bool>>{
           {huge + ".0.0", "0.17.0", true},
           {"0." + huge, "0.17.0", true},
           {"0.16." + huge, "0.17.0", false},
           {"0.17.0", huge + ".0", false},
           {huge + ".1", huge + ".0", true},
           {std::string(1 << 20, '1'), "0.17.0", true},
           {std::string(30000, '.'), "0.17.0", false}}) {
    // One of the texts is 1 << 20 characters long, so the trace keeps only the first 40.
    SCOPED_TRACE(v.substr(0, 40));
    EXPECT_EQ(VersionAtLeast(v, min), ok) << " against " << min;
  }
}

TEST(Tags, RoundTripThroughTheReaders) {
  // The fourth argument holds the images in use and the fifth the image changes, here nginx:1 to
  // nginx:2 for "web". Each adds one tag to the three for project, kind and host, which makes
  // five.
  auto tags =
      BuildTags("photos", "update", "node1", {{"web", "nginx:1"}}, {{"web", "nginx:1", "nginx:2"}});
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0], "project=photos");
  EXPECT_EQ(tags[1], "kind=update");
  EXPECT_EQ(tags[2], "host=node1");
  EXPECT_EQ(tags[3], "images=eyJ3ZWIiOiJuZ2lueDoxIn0");
  // An empty host and empty lists leave their tags out altogether, so that readers see a missing
  // tag and not an empty one.
  EXPECT_EQ(BuildTags("p", "backup", "", {}, {}),
            (std::vector<std::string>{"project=p", "kind=backup"}));

  Manifest m{.project = "photos",
             .host = "node1",
             .project_dir = "/srv/photos",
             .compose_files = {"/srv/photos/compose.yml"},
             .paths = {{"bind", "", "/srv/photos/data", "", {"web"}, 0}},
             .images = {{"web", "nginx:1"}}};
  // BuildTags does not write the manifest; the caller adds its tag, as the backup in
  // ListsTaggedSnapshotsAndStatistics does too.
  tags.push_back(ManifestTag(m));
  EXPECT_EQ(TagValue(tags, "project"), "photos");
  // A key without a tag reads as the empty string and is not an error.
  EXPECT_EQ(TagValue(tags, "site"), "");
  EXPECT_EQ(DecodeImagesTag(tags), (StringMap{{"web", "nginx:1"}}));
  auto moves = DecodeMovesTag(tags);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].to, "nginx:2");
  auto back = DecodeManifestTag(tags);
  ASSERT_TRUE(back);
  // The manifests are compared through their JSON text, which covers every field that is written
  // out.
  EXPECT_EQ(record::ToJson(*back).dump(), record::ToJson(m).dump());
  // The literal fixes the stored form, including the order of the keys. The two empty strings and
  // the zero of the path entry are left out, while "v":1 is written although m does not set it. A
  // change to this text changes what is put on new snapshots.
  EXPECT_EQ(record::ToJson(m).dump(),
            R"({"v":1,"project":"photos","host":"node1","project_dir":"/srv/photos",)"
            R"("compose_files":["/srv/photos/compose.yml"],)"
            R"("paths":[{"kind":"bind","source":"/srv/photos/data","services":["web"]}],)"
            R"("images":{"web":"nginx:1"}})");
}

TEST(Tags, ReadersTakeTheFirstUsableTag) {
  Manifest unnamed{.project_dir = "/x"};
  Manifest named{.project = "second"};
  // Each reader meets a trap here: a second project tag, images as plain JSON instead of the
  // encoded form BuildTags writes, a manifest without a project ahead of one that has it, and a
  // moves tag that cannot be decoded.
  std::vector<std::string> tags{"project=first",      "project=other",    R"(images={"web":"a:1"})",
                                ManifestTag(unnamed), ManifestTag(named), "moves=!!"};
  EXPECT_EQ(TagValue(tags, "project"), "first");
  EXPECT_EQ(DecodeImagesTag(tags), (StringMap{{"web", "a:1"}}));
  ASSERT_TRUE(DecodeManifestTag(tags));
  // The manifest that names no project is passed over, and the search goes on to the next manifest
  // tag.
  EXPECT_EQ(DecodeManifestTag(tags)->project, "second");
  // Text that cannot be decoded gives an empty list, so one bad tag does not make a snapshot
  // unreadable.
  EXPECT_TRUE(DecodeMovesTag(tags).empty());
}

TEST(FirstLines, JoinsTheFirstLines) {
  // Blanks at the start are trimmed and lines past the limit dropped: "  a\nb\nc\n" with a limit
  // of 2 gives "a; b". A limit above the number of lines adds nothing, and text of blanks alone
  // gives an empty string.
  EXPECT_EQ(FirstLines("  a\nb\nc\n", 2), "a; b");
  EXPECT_EQ(FirstLines("a\nb", 5), "a; b");
  EXPECT_EQ(FirstLines("  \n", 3), "");
}

// The pinned executable: "bin/restic" under the data directory, trusted by its digest only.
TEST(EnsureBinary, TrustsThePinnedDigestOrTheNamedRestic) {
  std::string restic = SystemRestic();
  testing::TempDir dir;
  Context ctx = Context::Background();
  std::string version = InstalledVersion(restic);
  ASSERT_FALSE(version.empty());

  auto named = EnsureBinary(ctx, dir.Path(), {.named = restic});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, restic);
  // A named restic that is missing, or that does not answer as restic, is an error of its own.
  EXPECT_FALSE(EnsureBinary(ctx, dir.Path(), {.named = dir.Join("nope")}));
  EXPECT_FALSE(EnsureBinary(ctx, dir.Path(), {.named = "/bin/true"}));

  // A copy of the real restic is put where an installation would put it, so the following calls
  // find a working file in place. copy_file does not create directories, hence bin/ is made first.
  std::string exe = InstalledPath(dir.Path());
  fs::create_directories(dir.Join("bin"));
  fs::copy_file(restic, exe);
  std::string digest = crypto::Sha256Hex(testing::ReadFile(exe));

  // Without a compiled digest, a file that answers as the pinned release is used as it is,
  // without asking the release location.
  testing::ResticMirror mirror;
  auto unpinned =
      EnsureBinary(ctx, dir.Path(), {.pin = {version, ""}, .release_url = mirror.ReleaseURL()});
  ASSERT_TRUE(unpinned) << unpinned.error().Message();
  EXPECT_EQ(*unpinned, exe);
  EXPECT_EQ(mirror.AllRequests(), 0);
  // The digest is now given as well, and it is the SHA-256 of exactly the file in place.
  auto pinned = EnsureBinary(ctx, dir.Path(), {.pin = {version, digest}});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(*pinned, exe);

  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests are compared as text: the same number written in capitals does not match.
  auto wrong = EnsureBinary(ctx, dir.Path(), {.pin = {version, upper}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("checksum mismatch"), std::string::npos);
  // The right digest does not make up for a wrong version.
  EXPECT_FALSE(EnsureBinary(ctx, dir.Path(), {.pin = {"0.0.1", digest}}));

  // A link in its place is not the file whose digest was pinned.
  fs::remove(exe);
  // The link leads to the very bytes that were hashed, so a check that simply read through it
  // would find the pinned digest.
  fs::create_symlink(restic, exe);
  EXPECT_FALSE(EnsureBinary(ctx, dir.Path(), {.pin = {version, digest}}));
}

// A build that pins no release (or cannot fetch it) runs the restic the machine has: Debian's
// package on PATH, when it is recent enough, and says which one that is; without one the
// refusal tells the administrator how to name one.
TEST(EnsureBinary, RunsTheMachinesResticWhenNoPinnedInstallIsPossible) {
  std::string restic = SystemRestic();
  std::string version = InstalledVersion(restic);
  // The real restic serves as the good candidate in the cases below, so one that is too old for
  // the code would make them fail for the wrong reason.
  ASSERT_TRUE(RecentEnough(version)) << "this machine's restic is " << version;
  testing::TempDir dir;
  Context ctx = Context::Background();
  // The script prints the same line whatever its arguments are, which is enough to answer the
  // question for its version.
  auto script = [&](const std::string& name, const std::string& says) {
    std::string p = dir.WriteFile(name, "#!/bin/sh\necho '" + says + "'\n");
    ::chmod(p.c_str(), 0755);
    return p;
  };
  const std::string old = script("old/restic", "restic 0.9.6 compiled with go1.13 on linux/amd64");
  const std::string newer =
      script("new/restic", "restic 0.19.1 compiled with go1.24 on linux/amd64");
  // Nothing listens on this port, so the fetch fails at the connection and no digest is ever
  // compared.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string digest(64, 'a');

  struct Case {
    std::string name;
    ResticChoice choice;
    std::string want_path;    // empty: refused
    std::string want_source;  // or the refusal's text
  } cases[] = {
      {"no pin, Debian's restic on PATH", {.on_path = restic}, restic, "path"},
      {"a pin whose release cannot be fetched",
       {.pin = {"0.19.1", digest}, .release_url = closed, .on_path = restic},
       restic,
       "path"},
      {"a newer restic on PATH", {.on_path = newer}, newer, "path"},
      {"the named restic before the one on PATH",
       {.named = restic, .on_path = old},
       restic,
       "named"},
      {"too old", {.on_path = old}, "", "is restic 0.9.6, older than 0.14.0"},
      {"no restic at all", {}, "", "no restic found"},
      {"not a restic", {.on_path = "/bin/true"}, "", "does not answer as restic"},
  };
  // EnsureBinary, which may install, and FindRestic, which reports, get the same choice and must
  // agree on the outcome. The data directory is shared by all the cases, so the check after the
  // loop covers them together.
  for (const Case& c : cases) {
    auto exe = EnsureBinary(ctx, dir.Path(), c.choice);
    auto found = FindRestic(dir.Path(), c.choice);
    if (c.want_path.empty()) {
      ASSERT_FALSE(exe) << c.name;
      EXPECT_THAT(exe.error().Message(), ::testing::HasSubstr(c.want_source)) << c.name;
      // Whatever the cause, the refusal names the setting with which the administrator can point
      // to a restic.
      EXPECT_THAT(exe.error().Message(), ::testing::HasSubstr("KELDRA_RESTIC_BINARY")) << c.name;
      ASSERT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(exe) << c.name << ": " << exe.error().Message();
    EXPECT_EQ(*exe, c.want_path) << c.name;
    ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
    EXPECT_EQ(found->path, c.want_path) << c.name;
    EXPECT_EQ(found->source, c.want_source) << c.name;
  }
  EXPECT_FALSE(fs::exists(InstalledPath(dir.Path()))) << "nothing was installed";

  // The settings find it on PATH as execvp would.
  testing::ScopedEnv env;
  // The first directory does not exist and is passed over; of the other two, the one that stands
  // first in PATH supplies the restic.
  env.Set("PATH", dir.Join("nowhere") + ":" + dir.Join("new") + ":" + dir.Join("old"));
  EXPECT_EQ(ChooseRestic("", "").on_path, newer);
  env.Set("PATH", dir.Join("nowhere"));
  EXPECT_EQ(ChooseRestic("", "").on_path, "");

  // Parts are compared as numbers: 0.9.6 is older than 0.14.0 because 9 < 14, although as text
  // "0.9" would sort after "0.14". A suffix such as "-dev" does no harm, but a leading "v" or an
  // empty text does not count as a version.
  for (auto [v, ok] : std::initializer_list<std::pair<const char*, bool>>{{"0.14.0", true},
                                                                          {"0.14.1", true},
                                                                          {"0.16.4-dev", true},
                                                                          {"1.0.0", true},
                                                                          {"0.13.9", false},
                                                                          {"0.9.6", false},
                                                                          {"", false},
                                                                          {"v0.15.0", false}}) {
    EXPECT_EQ(RecentEnough(v), ok) << v;
  }
}

// Asking a restic for its version starts a process; the answer is kept in the data directory
// for as long as the file at that path is the same file, and asked again once it is not.
TEST(EnsureBinary, AsksEachFileForItsVersionOnce) {
  std::string restic = SystemRestic();
  testing::TempDir dir;
  Context ctx = Context::Background();
  const std::string asked = dir.Join("asked");
  // Every start of the script adds a line to the "asked" file, which makes the number of processes
  // countable. It answers "version" itself and passes any other command on to the real restic.
  auto write = [&](const std::string& name, const std::string& says) {
    std::string p =
        dir.WriteFile(name, "#!/bin/sh\necho x >> " + asked + "\n[ \"$1\" = version ] && echo '" +
                                says + "' && exit 0\nexec " + restic + " \"$@\"\n");
    ::chmod(p.c_str(), 0755);
    return p;
  };
  // A file changed within the last moments may change again unseen: its answer is kept once
  // it has settled.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  // Counts the lines in the log, one for each start of either script.
  auto times_asked = [&] { return strings::SplitList(testing::ReadFile(asked), "\n").size(); };
  std::string named = write("named/restic", "restic 0.16.4 compiled with go1.21 on linux/amd64");
  std::string on_path = write("path/restic", "restic 0.17.3 compiled with go1.22 on linux/amd64");
  EXPECT_TRUE(FindRestic(dir.Path(), {.named = named}));
  EXPECT_EQ(times_asked(), 1u);
  EXPECT_TRUE(FindRestic(dir.Path(), {.named = named}));
  EXPECT_EQ(times_asked(), 2u) << "asked again while the file was fresh";
  settle();
  // Three rounds make nine calls but only two more starts: the first look at each file asks it,
  // which takes the count from 2 to 4, and the rest is answered from the kept versions.
  for (int i = 0; i < 3; ++i) {
    auto found = FindRestic(dir.Path(), {.named = named});
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->version, "0.16.4");
    auto exe = EnsureBinary(ctx, dir.Path(), {.on_path = on_path});
    ASSERT_TRUE(exe) << exe.error().Message();
    auto other = FindRestic(dir.Path(), {.on_path = on_path});
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(other->version, "0.17.3");
  }
  EXPECT_EQ(times_asked(), 4u);

  // Replaced by a release too old to run: it is asked, and refused. The new file is as long as
  // the old one, so that only its times tell them apart.
  const std::size_t old_size = std::filesystem::file_size(on_path);
  // "0.9.6" is one character shorter than "0.17.3"; the blank at the end of the text makes up for
  // it.
  write("path/restic", "restic 0.9.6 compiled with go1.13 on linux/amd64 ");
  ASSERT_EQ(std::filesystem::file_size(on_path), old_size);
  settle();
  auto old = FindRestic(dir.Path(), {.on_path = on_path});
  ASSERT_FALSE(old);
  EXPECT_THAT(old.error().Message(), ::testing::HasSubstr("is restic 0.9.6"));
  // The answer of a restic that is refused is kept as well: two refusals cost one start, from 4 to
  // 5.
  EXPECT_FALSE(FindRestic(dir.Path(), {.on_path = on_path}));
  EXPECT_EQ(times_asked(), 5u);

  // A damaged list is written afresh; what is kept cannot stand in for a file that is gone.
  dir.WriteFile("restic-versions.json", "{not json");
  // The first call cannot read the list and asks again, which makes 6. The second must find the
  // answer in the list written afresh.
  EXPECT_TRUE(FindRestic(dir.Path(), {.named = named}));
  EXPECT_TRUE(FindRestic(dir.Path(), {.named = named}));
  EXPECT_EQ(times_asked(), 6u);
  fs::remove(named);
  EXPECT_FALSE(FindRestic(dir.Path(), {.named = named}));
}

// Works on its own copy, so the caller's digest keeps its lower case for the "got" half of the
// expected message.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The pinned release installed from its release location, accepted only by the release's own
// SHA256SUMS. A refusal is never stepped around, not even when the machine has a restic of its
// own on PATH.
TEST(EnsureBinary, InstallsThePinnedReleaseByTheReleasesOwnChecksums) {
  const std::string restic = SystemRestic();
  const std::string asset = ResticAssetName("0.19.1");
  testing::TempDir scripts;
  const std::string good = testing::ResticStandIn("0.19.1", restic);
  const std::string good_packed = testing::Bzip2(good);
  // SHA256SUMS speaks of the packed asset, so this is the digest of the bzip2 data. A digest in
  // the pin is that of the unpacked executable, as ACompiledDigestIsCheckedBesidesTheList shows;
  // the two must not be mixed up.
  const std::string digest = crypto::Sha256Hex(good_packed);
  Context ctx = Context::Background();

  // publish sets up a new mirror for its case. asset_fetched is false where the list alone already
  // settles the refusal, so that the asset must not be requested at all.
  struct Case {
    std::string name;
    std::function<void(testing::ResticMirror&)> publish;
    std::string want_error;  // empty: installed
    bool asset_fetched = true;
  } cases[] = {
      {"the release as published", [&](testing::ResticMirror& m) { m.Publish(asset, good); }, ""},
      {"assets behind a redirect, as release pages serve them",
       [&](testing::ResticMirror& m) {
         m.Publish(asset, good);
         m.RedirectAssets(true);
       },
       ""},
      {"SHA256SUMS and the asset disagree",
       [&](testing::ResticMirror& m) {
         m.Publish(asset, good);
         m.SetSums(std::string(64, '0') + "  " + asset + "\n");
       },
       fmt::format("checksum mismatch for {}: got {}, want {}", asset, digest,
                   std::string(64, '0'))},
      {"a digest in upper case is another text",
       [&](testing::ResticMirror& m) {
         m.Publish(asset, good);
         m.SetSums(Upper(digest) + "  " + asset + "\n");
       },
       fmt::format("checksum mismatch for {}: got {}, want {}", asset, digest, Upper(digest))},
      {"no line of exactly two fields names the platform's asset",
       [&](testing::ResticMirror& m) {
         m.Publish(asset, good);
         // Three near misses: a line with a third field in the middle, one with name and digest
         // swapped, and one for another platform.
         m.SetSums(digest + "  x " + asset + "\n" + asset + "  " + digest + "\n" + digest +
                   "\trestic_0.19.1_plan9_amd64.bz2\n");
       },
       fmt::format("no checksum for {} in SHA256SUMS (unsupported platform linux/amd64?)", asset),
       false},
      {"the release answers with another version",
       [&](testing::ResticMirror& m) {
         // Publish makes the list agree with the asset, so the checksum passes and the wrong
         // version comes out only when the unpacked executable is asked.
         m.Publish(asset, testing::ResticStandIn("0.18.0", restic));
       },
       "installed restic reports version \"0.18.0\", expected 0.19.1"},
      {"an asset that is no bzip2 stream",
       [&](testing::ResticMirror& m) {
         // The executable is served unpacked under the name of the packed asset, with a list that
         // matches it. The checksum passes and the unpacking is what fails. The tab in the list
         // shows that fields may be parted by more than two blanks.
         m.SetAsset(asset, good);
         m.SetSums(crypto::Sha256Hex(good) + "\t" + asset + "\n");
       },
       "decompress " + asset + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResticMirror mirror;
    c.publish(mirror);
    testing::TempDir dir;
    // An older restic in its place is replaced.
    fs::create_directories(dir.Join("bin"));
    fs::copy_file(restic, InstalledPath(dir.Path()));
    // The slash added to the location must not disturb the requests counted below. on_path names a
    // working restic, so a refusal proves that the code did not fall back to it.
    ResticChoice choice{
        .pin = {"0.19.1", ""}, .release_url = mirror.ReleaseURL() + "/", .on_path = restic};
    auto installed = EnsureRestic(ctx, dir.Path(), choice);
    EXPECT_EQ(mirror.Requests("SHA256SUMS"), 1);
    EXPECT_EQ(mirror.Requests(asset), c.asset_fetched ? 1 : 0);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(installed) << installed->path;
      // Only the start is compared, because the message about unpacking goes on with details after
      // the colon.
      EXPECT_THAT(installed.error().Message(), ::testing::StartsWith(c.want_error));
      // The failure outlives the call that met it: FindRestic gives the same cause when asked
      // later about the same data directory.
      auto found = FindRestic(dir.Path(), choice);
      ASSERT_FALSE(found) << found->path;
      EXPECT_THAT(found.error().Message(),
                  ::testing::HasSubstr("restic 0.19.1 could not be installed: " + c.want_error));
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(installed->path, InstalledPath(dir.Path()));
    EXPECT_EQ(installed->source, "pinned");
    EXPECT_EQ(InstalledVersion(installed->path), "0.19.1");
    // What lies in place is the unpacked executable, byte for byte.
    EXPECT_EQ(testing::ReadFile(installed->path), good);
    EXPECT_EQ(testing::FileMode(installed->path), 0755u);
    EXPECT_EQ(testing::FileMode(dir.Join("bin")) & 0777, 0755u);
    // Used from then on, without asking the release location again.
    int asked = mirror.AllRequests();
    auto again = EnsureBinary(ctx, dir.Path(), choice);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, installed->path);
    EXPECT_EQ(mirror.AllRequests(), asked);
    auto found = FindRestic(dir.Path(), choice);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->source, "pinned");
  }
}

// Installations into one data directory take turns (the server's requests, and a job's helper
// that shares the directory): the release is fetched once.
TEST(EnsureBinary, InstallsOnceWhenAskedTogether) {
  const std::string asset = ResticAssetName("0.19.1");
  testing::ResticMirror mirror;
  mirror.Publish(asset, testing::ResticStandIn("0.19.1", SystemRestic()));
  testing::TempDir dir;
  ResticChoice choice{.pin = {"0.19.1", ""}, .release_url = mirror.ReleaseURL()};
  // Every slot starts as a failure, so a thread that did not store its result would be noticed.
  std::vector<Result<std::string>> got(4, Failf("not run"));
  {
    // The inner block ends the life of the threads: a jthread joins when it is destroyed, so all
    // four have finished before got is read.
    std::vector<std::jthread> askers;
    for (auto& g : got) {
      // g is a reference, so the lambda reaches the vector's element itself and not a loop
      // variable that is gone by the time the thread runs. Each thread writes an element of its
      // own, and got must not grow meanwhile.
      askers.emplace_back([&] { g = EnsureBinary(Context::Background(), dir.Path(), choice); });
    }
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(*g, InstalledPath(dir.Path()));
  }
  EXPECT_EQ(mirror.Requests(asset), 1);
}

// A digest compiled into the build is checked besides SHA256SUMS: a release that matches its
// list but is not the pinned executable is refused.
TEST(EnsureBinary, ACompiledDigestIsCheckedBesidesTheList) {
  const std::string asset = ResticAssetName("0.19.1");
  const std::string good = testing::ResticStandIn("0.19.1", SystemRestic());
  testing::ResticMirror mirror;
  mirror.Publish(asset, good);
  Context ctx = Context::Background();
  const std::string other(64, 'a');
  testing::TempDir refused_dir;
  // The mirror's list and asset agree, so only the pinned digest can object. A restic on PATH is
  // given as well, and the refusal must not turn into a fallback to it.
  auto refused = EnsureBinary(
      ctx, refused_dir.Path(),
      {.pin = {"0.19.1", other}, .release_url = mirror.ReleaseURL(), .on_path = SystemRestic()});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("want the pinned " + other));
  EXPECT_FALSE(fs::exists(InstalledPath(refused_dir.Path())));

  testing::TempDir dir;
  // This time the pin holds the digest of the unpacked executable, which is what the check
  // compares.
  ResticChoice pinned{.pin = {"0.19.1", crypto::Sha256Hex(good)},
                      .release_url = mirror.ReleaseURL()};
  auto installed = EnsureBinary(ctx, dir.Path(), pinned);
  ASSERT_TRUE(installed) << installed.error().Message();
  // The file in place must keep that digest: one changed afterwards is fetched again.
  ASSERT_TRUE(keldra::WriteFileAtomic(*installed, good + "# changed\n", 0755));
  int asked = mirror.Requests(asset);
  ASSERT_TRUE(EnsureBinary(ctx, dir.Path(), pinned));
  EXPECT_EQ(mirror.Requests(asset), asked + 1);
  EXPECT_EQ(testing::ReadFile(*installed), good);
}

// A machine that cannot reach the release location keeps backing up with its own restic, says
// why, and does not ask again on every use; once the release can be fetched it is installed.
TEST(EnsureBinary, RunsThePathResticWhileTheReleaseCannotBeFetched) {
  const std::string restic = SystemRestic();
  const std::string asset = ResticAssetName("0.19.1");
  testing::ResticMirror mirror;  // nothing published yet: every file answers 404
  testing::TempDir dir;
  Context ctx = Context::Background();
  ResticChoice choice{.pin = {"0.19.1", ""}, .release_url = mirror.ReleaseURL(), .on_path = restic};
  const std::string sums_url = mirror.ReleaseURL() + "/SHA256SUMS";

  // Before any attempt to install there is no failure to report, so the reason merely says that
  // the release is not installed yet.
  auto before = FindRestic(dir.Path(), choice);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->source, "path");
  EXPECT_THAT(before->reason, ::testing::HasSubstr("restic 0.19.1 is not installed yet"));

  // The first round asks the mirror and records the failure; the other two give the same answer
  // from the record, so three uses cost one request.
  for (int use = 0; use < 3; ++use) {
    auto fallback = EnsureRestic(ctx, dir.Path(), choice);
    ASSERT_TRUE(fallback) << fallback.error().Message();
    EXPECT_EQ(fallback->path, restic);
    EXPECT_EQ(fallback->source, "path");
    EXPECT_EQ(fallback->reason, "restic 0.19.1 could not be fetched: fetch SHA256SUMS: GET " +
                                    sums_url + ": 404 Not Found; the restic on PATH runs instead");
  }
  EXPECT_EQ(mirror.Requests("SHA256SUMS"), 1) << "asked again on every use";
  auto status = FindRestic(dir.Path(), choice);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->source, "path");
  EXPECT_THAT(status->reason, ::testing::HasSubstr("could not be fetched"));

  // Without a restic of its own the machine is told both why and what to do.
  testing::TempDir bare;
  ResticChoice nothing = choice;
  nothing.on_path.clear();
  auto none = EnsureRestic(ctx, bare.Path(), nothing);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(),
              ::testing::HasSubstr("fetch SHA256SUMS: GET " + sums_url + ": 404 Not Found"));
  EXPECT_THAT(none.error().Message(), ::testing::HasSubstr("KELDRA_RESTIC_BINARY"));

  // Later the release is there: once the pause is over it is installed and runs.
  mirror.Publish(asset, testing::ResticStandIn("0.19.1", restic));
  std::string record = testing::ReadFile(dir.Join("restic-install.json"));
  // The record is set back in time instead of waiting for the pause to end. The searched text is 7
  // characters long, so the time starts at at + 7, and a time such as 2001-01-01T00:00:00Z has 20
  // characters. If the record were written with other spacing or another time format, this edit
  // would no longer fit.
  auto at = record.find("\"at\": \"");
  ASSERT_NE(at, std::string::npos) << record;
  record.replace(at + 7, 20, "2001-01-01T00:00:00Z");
  ASSERT_TRUE(keldra::WriteFileAtomic(dir.Join("restic-install.json"), record, 0644));
  auto installed = EnsureRestic(ctx, dir.Path(), choice);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->source, "pinned");
  // Success removes the record, so a later status does not repeat an old failure.
  EXPECT_FALSE(fs::exists(dir.Join("restic-install.json")));

  // A closed port, and a location that would hand code over plain http across the network.
  testing::TempDir closed_dir;
  ResticChoice closed = choice;
  // A closed port counts as a release that cannot be fetched, just like the 404 above, so the
  // restic on PATH runs.
  closed.release_url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/v0.19.1";
  auto offline = EnsureRestic(ctx, closed_dir.Path(), closed);
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_EQ(offline->source, "path");
  testing::TempDir plain_dir;
  ResticChoice plain = choice;
  // A location that breaks the transport rule is a wrong setting and not an outage: it is refused
  // although on_path is set and would have served for the closed port.
  plain.release_url = "http://192.0.2.1/restic/v0.19.1";
  auto refused = EnsureRestic(ctx, plain_dir.Path(), plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the restic release location http://192.0.2.1/restic/v0.19.1 is not served over https");
}

// Code comes only over a transport nobody on the path can rewrite, and never from the
// instance's metadata service: whatever the location, nothing is placed under bin/.
TEST(EnsureBinary, FetchesOverHTTPSOrFromALoopbackAddressAndNeverFromTheMetadataService) {
  struct Case {
    std::string release_url;
    std::string want;  // in the refusal
  } cases[] = {
      {"http://127.lan.example/restic/v0.19.1",
       "the restic release location http://127.lan.example/restic/v0.19.1 is not served over "
       "https"},
      {"http://localhost/restic/v0.19.1",
       "the restic release location http://localhost/restic/v0.19.1 is not served over https"},
      {"https://169.254.169.254/restic/v0.19.1", "connecting to 169.254.169.254 is not allowed"},
      {"https://[fd00:ec2::254]/restic/v0.19.1", "connecting to fd00:ec2::254 is not allowed"},
      {"https://[::ffff:169.254.169.254]/restic/v0.19.1",
       "connecting to ::ffff:169.254.169.254 is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release_url);
    testing::TempDir dir;
    ResticChoice choice{.pin = {"0.19.1", ""}, .release_url = c.release_url};
    auto refused = EnsureRestic(Context::Background(), dir.Path(), choice);
    ASSERT_FALSE(refused) << refused->path;
    // Without on_path any failed fetch would end in a refusal, so the text has to show that the
    // rule was the cause and not the network.
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(c.want));
    EXPECT_FALSE(fs::exists(InstalledPath(dir.Path())));
  }
}

// Gives each test a directory of its own and the path of a repository that does not exist yet; a
// test that needs one creates it through EnsureRepo.
class LocalRepo : public ::testing::Test {
 protected:
  // Runners made with different passwords point at the same repository, which is how a wrong
  // password is tried on an existing one.
  Runner Make(const std::string& password) const {
    return Runner(SystemRestic(),
                  ResolvedRepo{.url = repo_, .env = {{"RESTIC_PASSWORD", password}}});
  }
  testing::TempDir dir_;
  // Has to stay below dir_: members are initialised in the order of their declaration, and this
  // one uses dir_.
  std::string repo_ = dir_.Join("repo");
  Context ctx_ = Context::Background();
};

TEST_F(LocalRepo, EnsureRepoCreatesOnceAndAWrongPasswordCreatesNothing) {
  ASSERT_TRUE(Make("right").EnsureRepo(ctx_));
  ASSERT_TRUE(fs::exists(repo_ + "/config"));
  ASSERT_TRUE(Make("right").EnsureRepo(ctx_));
  // The paths are sorted because a directory iterator promises no order. A key or lock file left
  // behind by the wrong password would show as an additional path.
  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(repo_)) before.push_back(e.path());
  std::sort(before.begin(), before.end());

  // An existing repository that cannot be opened must not be taken for a missing one, or it would
  // be initialised over. The error names "cat config", the step that looks at the repository
  // first.
  auto wrong = Make("wrong").EnsureRepo(ctx_);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("restic cat config"), std::string::npos);
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(repo_)) after.push_back(e.path());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
}

// What a restic cannot do is said in words, not in the words restic stops at: a release before
// 0.17 reads the no-password flag as an unknown command.
TEST_F(LocalRepo, ARepositoryWithoutPasswordNamesTheResticTooOldForIt) {
  const std::string version = InstalledVersion(SystemRestic());
  // The refusal can be seen only with a restic below the limit, so a newer one on the machine
  // stops the test here with an explanation.
  ASSERT_FALSE(VersionAtLeast(version, kNoPasswordResticVersion))
      << "this machine's restic " << version << " can open a repository without password";
  Runner runner(SystemRestic(), ResolvedRepo{.url = repo_, .no_password = true});
  auto st = runner.EnsureRepo(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("restic cat config: a repository without password needs "
                                    "restic 0.17 or later, and the restic in use (" +
                                    SystemRestic() + ") is " + version));
  // The refusal comes before init, so nothing was created.
  EXPECT_FALSE(fs::exists(repo_));

  // "0.17.0-dev" counts as 0.17.0. "1.0" has only two parts, but 1 > 0 decides at the first. An
  // empty version, as from a program that gave none, is not recent enough.
  for (auto [v, min, ok] : std::initializer_list<std::tuple<const char*, const char*, bool>>{
           {"0.17.0", "0.17.0", true},
           {"0.19.1", "0.17.0", true},
           {"0.16.5", "0.17.0", false},
           {"0.17.0-dev", "0.17.0", true},
           {"1.0", "0.17.0", true},
           {"", "0.17.0", false}}) {
    EXPECT_EQ(VersionAtLeast(v, min), ok) << v << " against " << min;
  }
}

// A store that takes what init writes but cannot hand it back is refused when the repository is
// set up, not by the first job.
TEST_F(LocalRepo, EnsureRepoReadsTheConfigBackAfterInit) {
  // restic whose init reports success and writes nothing, as a store that loses writes would.
  std::string lossy =
      dir_.WriteFile("lossy-restic",
                     "#!/bin/sh\ncase \"$*\" in *' init'*) echo 'created restic repository "
                     "0123abcd at " +
                         repo_ + "'; exit 0;; esac\nexec " + SystemRestic() + " \"$@\"\n");
  ASSERT_EQ(::chmod(lossy.c_str(), 0755), 0);
  auto st = Runner(lossy, ResolvedRepo{.url = repo_, .env = {{"RESTIC_PASSWORD", "pw"}}})
                .EnsureRepo(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("the repository was initialised, but restic cannot read its "
                                    "config back: restic cat config: "));
  // The real one reads back what it made.
  ASSERT_TRUE(Make("pw").EnsureRepo(ctx_));
}

TEST_F(LocalRepo, ListsTaggedSnapshotsAndStatistics) {
  Runner runner = Make("pw");
  ASSERT_TRUE(runner.EnsureRepo(ctx_));
  std::string data = dir_.WriteFile("data/file.txt", "hello");
  Manifest m{.project = "photos", .project_dir = dir_.Path()};
  std::vector<std::string> args{"backup", "--json"};
  // restic takes one tag for each --tag, so every tag gets a flag of its own.
  for (const auto& t : BuildTags("photos", "backup", "node1", {{"web", "nginx:1"}}, {})) {
    args.push_back("--tag");
    args.push_back(t);
  }
  args.insert(args.end(), {"--tag", ManifestTag(m), dir_.Join("data")});
  CommandOutput made = runner.Run(ctx_, args);
  ASSERT_TRUE(made.err) << made.output;

  // An empty filter lists every snapshot.
  auto all = runner.Snapshots(ctx_, {});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  const Snapshot& s = (*all)[0];
  EXPECT_EQ(s.project, "photos");
  EXPECT_EQ(s.kind, "backup");
  EXPECT_EQ(s.images.at("web"), "nginx:1");
  ASSERT_TRUE(s.manifest);
  EXPECT_EQ(s.manifest->project_dir, dir_.Path());
  // A time that was not read would still be the default TimePoint.
  EXPECT_NE(s.time, TimePoint{});
  // The short id is enough to find the snapshot, and the full id comes back.
  auto found = runner.FindSnapshot(ctx_, s.short_id);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->id, s.id);

  // A filter that matches nothing is a success with an empty list, not an error.
  auto other = runner.Snapshots(ctx_, {"project=other"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  auto stats = runner.Stats(ctx_);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_GT(stats->total_size, 0);
}

TEST_F(LocalRepo, TheRepositoryPasswordNeverReachesTheEnvironment) {
  // A restic stand-in that prints its environment and the file it is told to read.
  std::string fake =
      dir_.WriteFile("fake-restic", "#!/bin/sh\nenv\ncat \"$RESTIC_PASSWORD_FILE\"\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  Runner runner(fake, ResolvedRepo{.url = repo_, .env = {{"RESTIC_PASSWORD", "s3cr3t-pw"}}});
  CommandOutput r = runner.Run(ctx_, {"snapshots"});
  ASSERT_TRUE(r.err) << r.output;
  // The "=" matters: without it the search would also find RESTIC_PASSWORD_FILE, which is meant to
  // be there.
  EXPECT_EQ(r.output.find("RESTIC_PASSWORD="), std::string::npos);
  EXPECT_NE(r.output.find("RESTIC_PASSWORD_FILE="), std::string::npos);
  EXPECT_NE(r.output.find("RESTIC_PROGRESS_FPS=0"), std::string::npos);
  // The script prints the password file last. The output ends with the password itself, so the
  // file holds no newline after it.
  EXPECT_TRUE(r.output.ends_with("s3cr3t-pw"));
  // The file lived for the command only.
  auto at = r.output.find("RESTIC_PASSWORD_FILE=") + 21;
  EXPECT_FALSE(fs::exists(r.output.substr(at, r.output.find('\n', at) - at)));
}

TEST(SFTP, ConnectsOnlyToTheHostKeyPinnedAtSetUp) {
  testing::SSHServer ssh;
  std::string why;
  ASSERT_TRUE(ssh.Start(&why)) << why;
  Context ctx = Context::Background();
  // The scan gives text in the form of a known_hosts file, which goes into the settings unchanged.
  auto scanned = ScanHostKeys(ctx, "127.0.0.1", ssh.Port());
  ASSERT_TRUE(scanned) << scanned.error().Message();
  EXPECT_EQ(*scanned, ssh.KnownHosts());

  RepoConfig config{.backend = "sftp",
                    .host = "127.0.0.1",
                    .port = ssh.Port(),
                    .user = ssh.User(),
                    .remote_path = ssh.Dir("repo"),
                    .ssh_known_hosts = *scanned};
  // The key for the client is the third argument of Resolve; port and pinned host key are carried
  // over from the settings.
  auto pinned = Resolve("pw", "", ssh.ClientKey(), config);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->ssh_port, ssh.Port());

  // Another server's key (a man in the middle): nothing is created.
  testing::TempDir other;
  // Makes a second key pair that the server does not use.
  ASSERT_EQ(testing::RunProcess(testing::FindOnPath("ssh-keygen"),
                                {.args = {"-q", "-t", "ed25519", "-N", "", "-f", other.Join("k")}})
                .status,
            0);
  std::string stranger = testing::ReadFile(other.Join("k.pub"));
  ResolvedRepo wrong = *pinned;
  // Entries for a port other than 22 are written as [host]:port. With that form the entry does
  // apply to this server, so ssh refuses because the key differs and not because the host is
  // unknown.
  wrong.ssh_known_hosts = "[127.0.0.1]:" + std::to_string(ssh.Port()) + " " + stranger;
  auto refused = Runner(SystemRestic(), wrong).EnsureRepo(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("restic cat config"));
  EXPECT_FALSE(fs::exists(ssh.Dir("repo")));

  // No pinned key: refused before ssh is asked to trust anything.
  ResolvedRepo unpinned = *pinned;
  unpinned.ssh_known_hosts.clear();
  // /bin/false would fail too, but without these words: the text shows that the Runner refused
  // before starting it.
  CommandOutput r = Runner("/bin/false", unpinned).Run(ctx, {"snapshots"});
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error().Message(), ::testing::HasSubstr("is not pinned"));

  // The same server and settings work with the right key, so the refusals above were due to the
  // key alone. A new repository lists no snapshots, which is not an error.
  Runner good(SystemRestic(), *pinned);
  ASSERT_TRUE(good.EnsureRepo(ctx));
  EXPECT_TRUE(fs::exists(ssh.Dir("repo") + "/config"));
  auto snaps = good.Snapshots(ctx, {});
  ASSERT_TRUE(snaps) << snaps.error().Message();
  EXPECT_TRUE(snaps->empty());
}

TEST(SFTP, AHostKeyScanThatFindsNoneSaysWhy) {
  Context ctx = Context::Background();
  // Nothing listens on the port: the scanner itself prints nothing.
  auto refused = ScanHostKeys(ctx, "127.0.0.1", testing::FreePort());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(": no SSH server answered"));

  // A machine without the SSH client (an image without openssh-client).
  testing::TempDir empty;
  testing::ScopedEnv env;
  // With an empty directory as the whole PATH, ssh-keyscan cannot be found.
  env.Set("PATH", empty.Path());
  auto missing = ScanHostKeys(ctx, "127.0.0.1", 2222);
  ASSERT_FALSE(missing);
  // MatchesRegex compares the whole message, so nothing may stand before or after it. The cause is
  // the failed start, not a server that did not answer.
  EXPECT_THAT(missing.error().Message(),
              ::testing::MatchesRegex("no SSH host key from 127.0.0.1 port 2222: start "
                                      "ssh-keyscan: No such file or directory"));
}

TEST(EnsureRepo, AnUnreachableRepositoryIsAnErrorNotANewRepository) {
  // Ports that nothing listens on.
  int port = testing::FreePort();
  Context ctx = Context::Background();
  // Both repositories point at the closed port, once through S3 and once through SSH. The sftp one
  // needs some known_hosts text, because a Runner without a pinned key refuses before it starts
  // anything; no server answers, so that key is not compared.
  struct Case {
    ResolvedRepo repo;
  } cases[] = {
      {{.url = "s3:http://127.0.0.1:" + std::to_string(port) + "/backups/x",
        .env = {{"RESTIC_PASSWORD", "pw"},
                {"AWS_ACCESS_KEY_ID", "id"},
                {"AWS_SECRET_ACCESS_KEY", "secret"}}}},
      {{.url = "sftp:backup@127.0.0.1:/srv/repo",
        .env = {{"RESTIC_PASSWORD", "pw"}},
        .ssh_port = port,
        .ssh_known_hosts = "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFWvNFkGwb6vJhs\n"}},
  };
  for (const Case& c : cases) {
    auto st = Runner(SystemRestic(), c.repo).EnsureRepo(ctx);
    ASSERT_FALSE(st) << c.repo.url;
    // The message must start with the first step, reading the config. Had the failure been taken
    // for a missing repository, EnsureRepo would have gone on to init and reported that instead.
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("restic cat config: ")) << c.repo.url;
  }
}

}  // namespace
}  // namespace keldra::appbackup
