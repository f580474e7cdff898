#pragma once

#include <chrono>

namespace keldra {

// The wall clock, behind an interface so that code with time rules can be tested with a
// clock that the test moves.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The process's real clock; immutable and safe to share.
const Clock& SystemClock();

}  // namespace keldra
