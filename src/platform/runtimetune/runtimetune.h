#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/context.h"

namespace keldra::platform::runtimetune {

inline constexpr std::chrono::seconds kDefaultReleasePeriod{120};

// Hands memory that the allocator keeps for later back to the operating system.
void ReleaseFreeMemory();

// Returns freed memory to the operating system on every tick of the period (120 s when it is
// zero or negative) until the context ends, so that a long-running server's resident size stays
// close to its live heap. `release` is ReleaseFreeMemory unless a test gives another.
std::jthread StartPeriodicRelease(Context ctx, std::chrono::nanoseconds period,
                                  std::function<void()> release = ReleaseFreeMemory);

}  // namespace keldra::platform::runtimetune
