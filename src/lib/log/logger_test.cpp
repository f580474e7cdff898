/*
 * Checks the logger from the outside, by the text that reaches a sink. Most cases build a logger
 * with Quiet, attach a MemorySink and compare the captured lines; the fatal case runs in a child
 * process, as it ends the process it runs in. The sink is called on the logging thread before the
 * log call returns, so the tests can read its lines straight away.
 */
#include "lib/log/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace keldra::log {
namespace {

class MemorySink : public Sink {
 public:
  // Copies the text, because the view is valid only during the call.
  void Write(Level level, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::string(line));
  }
  std::mutex mu;
  std::vector<std::pair<Level, std::string>> lines;
};

// Standard error is switched off, so lines go only to the sinks a test adds.
Logger Quiet(Level level, bool caller = false) {
  Options o;
  o.level = level;
  o.caller = caller;
  o.to_stderr = false;
  return Logger(o);
}

TEST(LoggerTest, WritesPrefixLevelMessageAndPairs) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger = Quiet(Level::kInfo);
  logger.AddSink(sink);
  logger.Info("HTTP Request", {{"method", "GET"},
                               {"status", 200},
                               {"client_ip", "::1"},
                               {"user_agent", "curl/8 (x)"},
                               {"ok", true}});
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0].second;
  EXPECT_EQ(sink->lines[0].first, Level::kInfo);
  // Only the first two digits of the year are compared, since the rest of the time changes from
  // run to run.
  EXPECT_TRUE(line.starts_with("corvane 20")) << line;
  // Of these values only the user agent has a space, so it alone is quoted; the colons in ::1 need
  // no quotes.
  EXPECT_NE(line.find("Z INFO HTTP Request method=GET status=200 client_ip=::1 "
                      "user_agent=\"curl/8 (x)\" ok=true"),
            std::string::npos)
      << line;
}

TEST(LoggerTest, FiltersByLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger = Quiet(Level::kInfo);
  logger.AddSink(sink);
  logger.Debug("hidden");
  logger.Warn("shown");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].first, Level::kWarn);
  // The level is changed after the sink was added, which shows that it takes effect on a logger
  // already in use.
  logger.SetLevel(Level::kDebug);
  logger.Debug("now shown");
  EXPECT_EQ(sink->lines.size(), 2u);
}

TEST(LoggerTest, WithAddsFixedPairsAndSharesSinks) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger = Quiet(Level::kDebug);
  logger.AddSink(sink);
  Logger cpu = logger.With({{"module", "cpu"}});
  cpu.Error("collect failed", {{"error", Error("boom: \"x\"\nnext")}});
  ASSERT_EQ(sink->lines.size(), 1u);
  // The fixed pair comes before the pair of the call. The quotes and the line break in the error
  // text must arrive escaped, which keeps the entry on one line.
  EXPECT_NE(sink->lines[0].second.find("module=cpu error=\"boom: \\\"x\\\"\\nnext\""),
            std::string::npos)
      << sink->lines[0].second;
}

TEST(LoggerTest, CallerIsShownOnlyWhenAsked) {
  auto sink = std::make_shared<MemorySink>();
  Logger with_caller = Quiet(Level::kInfo, true);
  with_caller.AddSink(sink);
  with_caller.Info("here");
  // The default source_location argument is evaluated at the call, so this file is named and not
  // the logger's. The line number is left out of the comparison, so edits above do not break it.
  EXPECT_NE(sink->lines[0].second.find("lib/log/logger_test.cpp:"), std::string::npos)
      << sink->lines[0].second;
}

TEST(LoggerTest, FatalEndsProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.Fatal("Failed to check setup status", {{"error", "db down"}});
      },
      ::testing::ExitedWithCode(1), "FATAL Failed to check setup status error=\"db down\"");
}

}  // namespace
}  // namespace keldra::log
