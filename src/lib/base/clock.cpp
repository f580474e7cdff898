/*
 * Supplies the process's wall clock as one shared instance, built on first use by SystemClock.
 */
#include "lib/base/clock.h"

namespace keldra {

namespace {
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace keldra
