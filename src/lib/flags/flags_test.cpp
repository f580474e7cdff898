/*
 * Runs whole argument lists through FlagSet and checks the values, the remaining arguments, the
 * error texts and the usage output. The tables build a new set for each case, because parsed
 * values stay in a set from one Parse to the next.
 */
#include "lib/flags/flags.h"

#include <gtest/gtest.h>

namespace keldra::flags {
namespace {

TEST(FlagSetTest, ParsesFlagsAndStopsAtFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string name;
    long long n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", 0, {}},
      {{"-help"}, true, "", 0, {}},
      {{"--help"}, true, "", 0, {}},
      {{"-help=false"}, false, "", 0, {}},
      {{"-name", "x", "-n=3"}, false, "x", 3, {}},
      {{"foo", "-help"}, false, "", 0, {"foo", "-help"}},
      {{"-n", "-4", "--", "-help"}, false, "", -4, {"-help"}},
      {{"-", "-help"}, false, "", 0, {"-", "-help"}},
  };
  // In "-n -4 -- -help" the -4 is taken as the value of n, and "--" is dropped while the -help
  // after it stays an ordinary argument. A lone "-" ends the flags too, but is itself kept.
  for (const Case& c : cases) {
    FlagSet set("keldra");
    bool* help = set.Bool("help", false, "Show help");
    std::string* name = set.String("name", "", "a name");
    long long* n = set.Int("n", 0, "a number");
    auto parsed = set.Parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*help, c.help);
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(*n, c.n);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

TEST(FlagSetTest, ReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n"},
      {{"-help=maybe"}, "invalid boolean value \"maybe\" for -help"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    FlagSet set("keldra");
    set.Bool("help", false, "Show help");
    set.Int("n", 0, "a number");
    auto parsed = set.Parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.want);
  }
}

TEST(FlagSetTest, UndefinedHelpAsksForUsage) {
  FlagSet set("keldra");
  set.Bool("help", false, "Show help message");
  // Only "help" is registered, so "-h" finds no flag and falls to the help sentinel.
  auto parsed = set.Parse({"-h"});
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Is(kErrHelp));
  EXPECT_EQ(set.Usage(), "Usage of keldra:\n  -help\n    \tShow help message\n");
}

TEST(FlagSetTest, Durations) {
  using namespace std::chrono_literals;
  FlagSet set("wait");
  auto* timeout = set.Duration("timeout", 90s, "how long to wait");
  ASSERT_TRUE(set.Parse({"--timeout=1h30m"}));
  EXPECT_EQ(*timeout, 90min);
  // Parsing the same set again replaces the earlier 90 minutes.
  ASSERT_TRUE(set.Parse({"-timeout", "5s"}));
  EXPECT_EQ(*timeout, 5s);
  // A bare number has no unit and is refused as a duration.
  auto bad = set.Parse({"-timeout", "5"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid value \"5\" for flag -timeout");
  // The default is still 1m30s although the flag now holds 5s, since its text was fixed at
  // registration.
  EXPECT_EQ(set.Usage(),
            "Usage of wait:\n  -timeout value\n    \thow long to wait (default 1m30s)\n");
}

}  // namespace
}  // namespace keldra::flags
