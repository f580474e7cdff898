#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/log/logger.h"

namespace keldra::testing {

// Keeps every line a logger writes, for tests that check what was logged. Add it to a logger with
// AddSink (or use LoggerInto); tests that use it link the logger themselves.
class LogLines final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }

  // Lines of any level that contain `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, line] : lines_) n += line.find(text) != line.npos;
    return n;
  }

  // Lines of that level that contain `text`.
  int Count(log::Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, line] : lines_) n += l == level && line.find(text) != line.npos;
    return n;
  }

  bool Has(std::string_view text) const { return Count(text) > 0; }

  int Total() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(lines_.size());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// A debug-level logger that writes only into the sink.
inline log::Logger LoggerInto(const std::shared_ptr<LogLines>& lines) {
  log::Logger logger(log::Options{.level = log::Level::kDebug, .to_stderr = false});
  logger.AddSink(lines);
  return logger;
}

}  // namespace keldra::testing
