#include "lib/env/env.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace keldra::env {
namespace {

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
  EXPECT_EQ(loaded.error().Message(), broken + ":2: expected '=' after this");
  EXPECT_FALSE(Lookup("KD_GOOD"));
}

}  // namespace
}  // namespace keldra::env
