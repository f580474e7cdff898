#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/logger.h"

namespace keldra::testing {

// Keeps every line a logger writes, for tests that check what was logged. Tests that use it
// link the logger themselves.
class LogLines final : public log::Sink {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // How many lines contain the text.
  int Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A debug-level logger that writes only into the sink.
inline log::Logger LoggerInto(const std::shared_ptr<LogLines>& lines) {
  log::Logger logger(log::Options{.level = log::Level::kDebug, .to_stderr = false});
  logger.AddSink(lines);
  return logger;
}

}  // namespace keldra::testing
