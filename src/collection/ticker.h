#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lib/base/context.h"

namespace keldra::collection {

// A periodic timer. Ticks fall due at fixed intervals counted from its creation, not from the
// end of the work between two waits; a tick that fell due while nobody waited is delivered at
// once and any further ones of that time are dropped, so at most one is ever pending.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false when ctx ended first.
  virtual bool Wait(const Context& ctx) = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds period)>;

// A ticker on the steady clock.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

}  // namespace keldra::collection
