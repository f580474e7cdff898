#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/log/logger.h"

namespace keldra::testing {

// Keeps every line a logger writes, for tests of what a failure logs. Add it to a logger with
// AddSink; set the logger's level to what the test looks at.
class LogLines final : public log::Sink {
 public:
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }

  // Lines of that level that contain `text`.
  int Count(log::Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, line] : lines_) n += l == level && line.find(text) != line.npos;
    return n;
  }

  int Total() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(lines_.size());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace keldra::testing
