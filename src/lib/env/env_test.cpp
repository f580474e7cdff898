/*
 * Covers env-file parsing, the loading of such files into the environment, and the PATH search.
 * The parser tests work on text alone, while the others write real files into a temporary
 * directory. The loading and search tests change process-wide state, namely variables and, for the
 * search, the working directory, so they set or unset each variable they depend on before calling
 * the code.
 */
#include "lib/env/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/env/search_path.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::env {
namespace {

// Each line takes a different route through the parser. QUOTED holds 'it'\''s' in the file: the
// quote after "it" is followed by \'', so one quote is added and reading goes on with "s". In
// SINGLE the '#' follows a space but is kept, because it is inside quotes. HASH also shows that a
// CRLF line ending does not reach the value.
TEST(ParseEnvFileTest, ReadsTheUsualForms) {
  auto entries = ParseEnvFile(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "SPACED = spaced value  # trailing comment\n"
      "export EXPORTED=1\n"
      "SINGLE='a $b # c'\n"
      "QUOTED='it'\\''s'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" \\\\ \\$x\"\n"
      "EMPTY=\n"
      "HASH=abc#def\r\n"
      "DOTTED.KEY=x\n",
      ".env");
  ASSERT_TRUE(entries) << entries.error().Message();
  Entries want = {
      {"PLAIN", "value"},     {"SPACED", "spaced value"}, {"EXPORTED", "1"},
      {"SINGLE", "a $b # c"}, {"QUOTED", "it's"},         {"DOUBLE", "line\nnext \"q\" \\ $x"},
      {"EMPTY", ""},          {"HASH", "abc#def"},        {"DOTTED.KEY", "x"}};
  EXPECT_EQ(*entries, want);
}

TEST(ParseEnvFileTest, MalformedLineNamesFileAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A=1\nNOEQUALS\n", "/etc/x.env:2: expected '=' after NOEQUALS"},
      {"A=1\n\nB='open\n", "/etc/x.env:3: unterminated quoted value of B"},
      {"=1\n", "/etc/x.env:1: expected a variable name"},
      {"A=\"x\" y\n", "/etc/x.env:1: unexpected text after the quoted value of A"},
      {"A=\"", "/etc/x.env:1: unterminated quoted value of A"},
  };
  for (const Case& c : cases) {
    auto entries = ParseEnvFile(c.text, "/etc/x.env");
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error().Message(), c.want);
  }
}

TEST(LoadEnvFileTest, NeverOverridesTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv scoped;
  // KD_TWICE has to start unset: both of its entries are then judged free before either is set,
  // and the second overwrites the first.
  scoped.Set("KD_SET", "from-env").Set("KD_EMPTY", "").Unset("KD_NEW").Unset("KD_TWICE");
  std::string file =
      dir.WriteFile(".env", "KD_SET=file\nKD_EMPTY=file\nKD_NEW=file\nKD_TWICE=1\nKD_TWICE=2\n");
  ASSERT_TRUE(LoadEnvFile(file));
  EXPECT_EQ(Get("KD_SET"), "from-env");
  EXPECT_EQ(Lookup("KD_EMPTY"), std::optional<std::string>(""))
      << "a variable exported empty is held";
  EXPECT_EQ(Get("KD_NEW"), "file");
  EXPECT_EQ(Get("KD_TWICE"), "2") << "a repeated key takes its last value";
}

TEST(LoadEnvFileTest, MissingFileIsNoErrorAndBrokenFileSetsNothing) {
  testing::TempDir dir;
  testing::ScopedEnv scoped;
  scoped.Unset("KD_GOOD");
  EXPECT_TRUE(LoadEnvFile(dir.Join("absent.env")));
  std::string broken = dir.WriteFile("broken.env", "KD_GOOD=1\nthis is not a line\n");
  auto loaded = LoadEnvFile(broken);
  ASSERT_FALSE(loaded);
  // The parser reads "this" as the key and then meets "is" where a separator should be.
  EXPECT_EQ(loaded.error().Message(), broken + ":2: expected '=' after this");
  EXPECT_FALSE(Lookup("KD_GOOD"));
}

// The directories of PATH are searched in order for an executable regular file. Short entries
// matter: a PATH as short as "/usr/bin:/bin" lives inside its string, where a view that outlives
// the string reads whatever took its place. Relative entries (from a working directory of the
// test's own) keep these as short as that.
TEST(FindExecutableTest, SearchesPathInOrder) {
  testing::TempDir dir;
  for (const char* sub : {"a", "b", "c", "d"}) {
    std::filesystem::create_directories(dir.Join(sub));
  }
  auto executable = [&](const std::string& name, mode_t mode) {
    // A failed ASSERT leaves only this lambda, not the test that calls it.
    ASSERT_EQ(::chmod(dir.WriteFile(name, "#!/bin/sh\n").c_str(), mode), 0);
  };
  executable("a/tool", 0755);
  executable("b/tool", 0755);
  executable("c/tool", 0644);                               // not executable
  std::filesystem::create_directories(dir.Join("d/tool"));  // a directory of that name

  const std::filesystem::path was = std::filesystem::current_path();
  // The working directory belongs to the whole process, so the old one is kept in order to be put
  // back at the end.
  std::filesystem::current_path(dir.Path());
  testing::ScopedEnv scoped;
  struct Case {
    const char* path;
    const char* name;
    const char* want;
  } cases[] = {
      {"b", "tool", "b/tool"},
      {"a:b", "tool", "a/tool"},
      {"b:a", "tool", "b/tool"},
      {"c:d:b", "tool", "b/tool"},
      {"::b:", "tool", "b/tool"},
      {"c:d", "tool", ""},
      {"a", "absent", ""},
      {"a", "a/tool", ""},
      {"a", "", ""},
      {"", "tool", ""},
  };
  // In "c:d:b" the search passes c/tool for lack of execute permission and d/tool for being a
  // directory, and so reaches b/tool.
  for (const Case& c : cases) {
    scoped.Set("PATH", c.path);
    // EXPECT lets the loop continue after a mismatch, so the working directory is still restored
    // below.
    EXPECT_EQ(FindExecutable(c.name), c.want) << "PATH=" << c.path << " name=" << c.name;
  }
  std::filesystem::current_path(was);
}

}  // namespace
}  // namespace keldra::env
