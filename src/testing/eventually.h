#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace keldra::testing {

// Waits until cond holds, for what another thread does in its own time; false after a generous
// limit. How long it took is never the point.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace keldra::testing
