/*
 * Blocks a caller until the next due time on the steady clock, or until its context ends.
 */
#include "collection/ticker.h"

namespace keldra::collection {

namespace {

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(const Context& ctx) override {
    auto now = std::chrono::steady_clock::now();
    if (now < next_ && ctx.WaitFor(next_ - now)) return false;
    if (ctx.Done()) return false;
    // With a 10 s period and a tick due at 20 s, waking at 45 s gives one tick and moves the due
    // time to 50 s. The period must be positive for the loop to end.
    now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) {
  return std::make_unique<SteadyTicker>(period);
}

}  // namespace keldra::collection
