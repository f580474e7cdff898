#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace keldra::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

std::string_view LevelName(Level level);

// One key/value pair of a log line. Values are rendered once, when the line is written.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), value_(value), quote_(true) {}
  Field(std::string_view key, const char* value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view key, T value) : key_(key), value_(std::to_string(value)) {}
  Field(std::string_view key, double value);
  Field(std::string_view key, const Error& err) : Field(key, std::string_view(err.Message())) {}
  template <typename Rep, typename Period>
  Field(std::string_view key, std::chrono::duration<Rep, Period> d)
      : Field(key, std::chrono::duration<double>(d)) {}
  Field(std::string_view key, std::chrono::duration<double> seconds);

  std::string_view Key() const { return key_; }
  std::string_view Value() const { return value_; }
  // Writes " key=value", quoting the value when it would not read back as one word.
  void AppendTo(std::string& out) const;

 private:
  std::string key_;
  std::string value_;
  bool quote_ = false;
};

// Receives every formatted line (without its line break) at or above the logger's level.
// Implementations must be safe for concurrent calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, std::string_view line) = 0;
};

struct Options {
  Level level = Level::kInfo;
  // Adds the caller's file and line to every line.
  bool caller = false;
  // First word of every line.
  std::string prefix = "corvane";
  // Writes to standard error besides the extra sinks.
  bool to_stderr = true;
};

// A levelled, structured logger: a short message followed by key/value pairs. Copies are cheap
// and share their sinks; With() makes a copy that adds fixed pairs to every line.
class Logger {
 public:
  explicit Logger(Options options = {});

  void AddSink(std::shared_ptr<Sink> sink);
  void SetLevel(Level level);
  bool Enabled(Level level) const;
  Logger With(std::initializer_list<Field> fields) const;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, fields, loc);
  }
  // Writes the line, flushes every sink and ends the process with status 1 at once: nothing
  // deferred runs.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          std::source_location loc = std::source_location::current()) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
           std::source_location loc) const;
  void Flush() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::vector<Field> fields_;
};

// The process-wide logger. Start-up installs the configured one; before that a plain info
// logger to standard error serves.
Logger Default();
void SetDefault(Logger logger);

}  // namespace keldra::log
