/*
 * Checks how the first argument selects a mode and that the help text keeps up with the mode
 * table. Both tests only ask for words, through ModeOf and ModeWords, so no mode is started.
 */
#include "cmd/server/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/help/help.h"

namespace keldra::cmd {
namespace {

TEST(DispatchTest, ModeWordIsTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> argv;
    const char* mode;
  } cases[] = {
      {{"keldra"}, ""},
      {{"keldra", "service"}, "service"},
      {{"keldra", "Service"}, ""},
      {{"keldra", "SERVICE"}, ""},
      {{"keldra", "-help"}, ""},
      {{"keldra", "db-slim", "-offline"}, "db-slim"},
      {{"keldra", "update", "--check"}, "update"},
      {{"keldra", "reset-password"}, "reset-password"},
      {{"keldra", "gen-compose"}, "gen-compose"},
      {{"keldra", "controller"}, "controller"},
      {{"keldra", "appjob"}, "appjob"},
      {{"keldra", "join"}, "join"},
      {{"keldra", "wait"}, "wait"},
      {{"keldra", "foo", "service"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeOf(c.argv), c.mode) << c.argv.back();
}

// -help is the one place a user finds the commands: each one the dispatch knows has its usage
// line under "Commands:".
TEST(DispatchTest, HelpListsEveryCommand) {
  std::istringstream in{std::string(app::help::Text())};
  std::vector<std::string> usage;
  bool commands = false;
  for (std::string line; std::getline(in, line);) {
    // The flag is set before the blank-line test, so blank lines ahead of the heading are passed
    // over and the first one after it ends the section.
    if (line == "Commands:") commands = true;
    if (commands && line.empty()) break;
    // The prefix is 9 characters long, so what remains starts with the command word.
    if (commands && line.starts_with("  keldra ")) usage.push_back(line.substr(9));
  }
  const auto words = ModeWords();
  for (const std::string& word : words) {
    bool listed = std::any_of(usage.begin(), usage.end(), [&](const std::string& u) {
      // The added space stops a longer command from counting as a shorter one that begins it.
      return u == word || u.starts_with(word + " ");
    });
    EXPECT_TRUE(listed) << "keldra -help does not list " << word;
  }
}

}  // namespace
}  // namespace keldra::cmd
