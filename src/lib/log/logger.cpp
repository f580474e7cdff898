/*
 * Builds each log line as text and lets spdlog add the prefix and time and deliver it to the
 * sinks. Log checks the level, joins level name, optional caller, message and pairs, and hands the
 * result to the spdlog logger in Core. Copies of a Logger share one Core, and with it the level
 * and sinks, while the fixed pairs belong to each copy. SinkAdapter carries the finished lines to
 * Sink implementations. The process-wide logger sits behind a mutex and is handed out by copy.
 */
#include "lib/log/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace keldra::log {

namespace {

// Together with FromSpd this round-trips all five levels. The return after the switch covers
// values outside the enum.
spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
      return Level::kError;
    default:
      return Level::kFatal;
  }
}

// An empty value is quoted so that it shows as key="" and not as a bare key=.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and be taken for control characters. With it they pass through unchanged, while byte
        // 0x07 becomes \x07.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Hands spdlog's formatted lines to one of our sinks.
class SinkAdapter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SinkAdapter(std::shared_ptr<Sink> target) : target_(std::move(target)) {}

 protected:
  // Runs with base_sink's mutex held, so writes through one adapter are serialised. A Write that
  // logs to the same logger would try to take that mutex again. The line points into the local
  // buf, so a sink must copy whatever it keeps.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    target_->Write(FromSpd(msg.level), line);
  }
  // Nothing to do: each line is passed on at once, and Sink has no flush of its own.
  void flush_() override {}

 private:
  std::shared_ptr<Sink> target_;
};

std::string_view ShortFile(std::string_view path) {
  // Paths are shown from the source root ("lib/log/logger.cpp"), which is unique and short.
  auto pos = path.rfind("/src/");
  // Uses the last "/src/", so a checkout below another src directory still works:
  // "/src/keldra/src/lib/log/logger.cpp" gives "lib/log/logger.cpp". A path without it is shown
  // whole.
  if (pos != std::string_view::npos) return path.substr(pos + 5);
  return path;
}

}  // namespace

// State shared by a Logger and its copies. Install needs pattern and spd to be set already.
struct Logger::Core {
  Options options;
  std::shared_ptr<spdlog::logger> spd;
  std::string pattern;

  void Install(const spdlog::sink_ptr& sink) {
    // Each sink gets a formatter of its own. UTC is required because the pattern ends the time
    // with a literal Z.
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
    spd->sinks().push_back(sink);
  }
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  return "INFO";
}

// Gives the shortest text that reads back as the same number: 0.1 stays "0.1", where
// std::to_string would write "0.100000".
Field::Field(std::string_view key, double value) : key_(key), value_(fmt::format("{}", value)) {}

// Durations arrive here converted to seconds, so 1500 ms is written as "1.5s".
Field::Field(std::string_view key, std::chrono::duration<double> seconds)
    : key_(key), value_(fmt::format("{}s", seconds.count())) {}

void Field::AppendTo(std::string& out) const {
  out.push_back(' ');
  out.append(key_);
  out.push_back('=');
  // Only text values set quote_; numbers, booleans and durations are written bare.
  if (quote_ && NeedsQuotes(value_)) {
    AppendQuoted(out, value_);
  } else {
    out.append(value_);
  }
}

Logger::Logger(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  // Without a prefix the separating space is dropped too, so the line starts with the time.
  core_->pattern = core_->options.prefix.empty()
                       ? "%Y-%m-%dT%H:%M:%S.%eZ %v"
                       : core_->options.prefix + " %Y-%m-%dT%H:%M:%S.%eZ %v";
  core_->spd = std::make_shared<spdlog::logger>("keldra");
  core_->spd->set_level(ToSpd(core_->options.level));
  // Lines at warn and above are flushed at once; lower ones may wait in a sink's buffer.
  core_->spd->flush_on(spdlog::level::warn);
  if (core_->options.to_stderr) core_->Install(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void Logger::AddSink(std::shared_ptr<Sink> sink) {
  core_->Install(std::make_shared<SinkAdapter>(std::move(sink)));
}

// Changes the level for every copy sharing this Core, including those made by With.
void Logger::SetLevel(Level level) { core_->spd->set_level(ToSpd(level)); }

bool Logger::Enabled(Level level) const { return core_->spd->should_log(ToSpd(level)); }

// New pairs go after inherited ones. A repeated key is not replaced: both pairs are written.
Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger copy = *this;
  copy.fields_.insert(copy.fields_.end(), fields.begin(), fields.end());
  return copy;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 std::source_location loc) const {
  // Skips building the line, but the caller has already constructed the fields; check Enabled
  // first where those are costly.
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + msg.size());
  line.append(LevelName(level));
  line.push_back(' ');
  if (core_->options.caller) {
    line.append(ShortFile(loc.file_name()));
    line.push_back(':');
    line.append(std::to_string(loc.line()));
    line.push_back(' ');
  }
  line.append(msg);
  for (const Field& f : fields_) f.AppendTo(line);
  for (const Field& f : fields) f.AppendTo(line);
  // Passing a string_view logs the text as it is, so braces in a message or value are not read as
  // format placeholders.
  core_->spd->log(ToSpd(level), std::string_view(line));
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields,
                   std::source_location loc) const {
  // A fatal line is written whatever the level.
  core_->spd->set_level(spdlog::level::trace);
  Log(Level::kFatal, msg, fields, loc);
  // Has to come before _Exit, which runs no destructors or exit handlers that could write out
  // buffered lines.
  Flush();
  std::_Exit(1);
}

void Logger::Flush() const { core_->spd->flush(); }

namespace {
std::mutex default_mu;
// Call with default_mu held, as the reference gives direct access to the shared logger. It is
// constructed on first use.
Logger& DefaultSlot() {
  static Logger logger;
  return logger;
}
}  // namespace

// The copy keeps its Core alive, so a caller holding it can go on logging after SetDefault; it
// then still writes to the old sinks.
Logger Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace keldra::log
