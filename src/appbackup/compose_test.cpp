/*
 * Compares the scanner and the rewriter with golden files and runs the file function on copies in
 * a temporary directory. Each golden pair holds an input and the exact text expected after the
 * change, one pair with CRLF line ends, so a byte altered outside an image value fails the
 * comparison. The file tests also look at the backup and the permission bits, and at what must
 * remain untouched when nothing is found or an image is refused.
 */
#include "appbackup/compose.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::appbackup {
namespace {

using ::testing::UnorderedElementsAre;

std::string Golden(const std::string& name) {
  return testing::ReadFile(std::string(KELDRA_APPBACKUP_TESTDATA) + "/" + name);
}

TEST(ComposeImages, ReadsServiceImagesOnlyAndTheLastLineWins) {
  EXPECT_EQ(ComposeImages(Golden("compose.in.yml")),
            (ImageMap{{"web", "ghcr.io/example/photos:1.4.2"},
                      {"worker", "ghcr.io/example/photos-worker:1.4.2"},
                      {"db", "postgres:15"},
                      {"cache", "redis:7"}}));
  EXPECT_EQ(ComposeImages(Golden("compose.crlf.in.yml")),
            (ImageMap{{"app", "nextcloud:28"}, {"db", "mariadb:10.11"}}));
  // The image stands on the "services" line itself, which only opens the block, so the flow form
  // yields nothing.
  EXPECT_TRUE(ComposeImages("services: {web: {image: nginx}}\n").empty());
}

TEST(RewriteImages, ChangesOnlyTheValuesOfTheChosenServices) {
  struct Case {
    const char* in;
    const char* out;
    ImageMap images;
  } cases[] = {
      {"compose.in.yml",
       "compose.out.yml",
       {{"web", "ghcr.io/example/photos:1.5.0"},
        {"worker", "ghcr.io/example/photos-worker:1.5.0"},
        {"db", "postgres:16"},
        {"cache", "redis:7.2"}}},
      {"compose.crlf.in.yml", "compose.crlf.out.yml", {{"app", "nextcloud:29"}}},
  };
  for (const Case& c : cases) {
    Rewritten r = RewriteImages(Golden(c.in), c.images);
    EXPECT_EQ(r.text, Golden(c.out)) << c.in;
    EXPECT_TRUE(r.missing.empty()) << c.in;
  }
  // Neither name has an image line the scanner finds, so the text comes back unchanged and both
  // are reported.
  Rewritten none = RewriteImages(Golden("compose.in.yml"), {{"ghost", "x:1"}, {"listed", "y:1"}});
  EXPECT_EQ(none.text, Golden("compose.in.yml"));
  EXPECT_THAT(none.missing, UnorderedElementsAre("ghost", "listed"));
}

TEST(RewriteComposeFile, KeepsThePreviousTextBesideItWithTheSameMode) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("compose.yml", Golden("compose.crlf.in.yml"));
  // Differs from the 0644 used when the mode cannot be read, so the checks below show that the
  // file's own mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // One service found is enough for a rewrite; the other is reported and is no error.
  auto missing = RewriteComposeFile(path, {{"app", "nextcloud:29"}, {"ghost", "x:1"}});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_THAT(*missing, UnorderedElementsAre("ghost"));
  EXPECT_EQ(testing::ReadFile(path), Golden("compose.crlf.out.yml"));
  EXPECT_EQ(testing::ReadFile(path + ".bak"), Golden("compose.crlf.in.yml"));
  EXPECT_EQ(keldra::testing::FileMode(path + ".bak"), 0640u);
  EXPECT_EQ(keldra::testing::FileMode(path), 0640u);
}

TEST(RewriteComposeFile, NoServiceFoundWritesNothing) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("compose.yml", Golden("compose.in.yml"));
  // Stands for the backup of an earlier run, which a run without changes must not overwrite.
  dir.WriteFile("compose.yml.bak", "earlier copy");
  auto missing = RewriteComposeFile(path, {{"ghost", "x:1"}});
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, UnorderedElementsAre("ghost"));
  EXPECT_EQ(testing::ReadFile(path), Golden("compose.in.yml"));
  EXPECT_EQ(testing::ReadFile(path + ".bak"), "earlier copy");
  // A file that cannot be opened is an error, not a list of missing services.
  EXPECT_FALSE(RewriteComposeFile(dir.Join("absent.yml"), {{"web", "x:1"}}));
}

TEST(RewriteComposeFile, RefusesImagesThatWouldWriteMoreThanAValue) {
  testing::TempDir dir;
  std::string original = Golden("compose.in.yml");
  std::string path = dir.WriteFile("compose.yml", original);
  // The first image would add a setting of its own to the service; the others are empty or hold a
  // blank, tab, carriage return, quote or "#".
  for (const char* image : {"nginx:1\n    privileged: true", "nginx 1", "nginx:1\r", "", "a#b",
                            "\"nginx\"", "nginx\t1"}) {
    EXPECT_FALSE(RewriteComposeFile(path, {{"web", image}})) << image;
  }
  EXPECT_EQ(testing::ReadFile(path), original);
  // The images are checked before the first write, so not even a backup appears.
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  // A registry port, a path and a digest are part of ordinary references and must pass.
  EXPECT_TRUE(CheckImageRef("registry.example:5000/team/app@sha256:0123abcd"));
}

}  // namespace
}  // namespace keldra::appbackup
