#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/context.h"

namespace keldra::platform::runtimetune {

inline constexpr std::chrono::seconds kDefaultReleasePeriod{120};

// Allocations from this size up get pages of their own, handed back to the operating system as
// soon as they are freed.
inline constexpr int kOwnPagesFrom = 128 * 1024;

// Hands memory that the allocator keeps for later back to the operating system.
void ReleaseFreeMemory();

// Sets the allocator up for a server whose big blocks come in bursts (a day of samples is a
// buffer of megabytes per request): glibc would otherwise raise its threshold for own pages to
// the size of the first big block freed, keep every later one in its heaps, and hold a burst's
// peak for good. Fixing the threshold returns such blocks when they are freed.
void TuneAllocator(int own_pages_from = kOwnPagesFrom);

// Returns freed memory to the operating system on every tick of the period (120 s when it is
// zero or negative) until the context ends, so that a long-running server's resident size stays
// close to its live heap. `release` is ReleaseFreeMemory unless a test gives another.
std::jthread StartPeriodicRelease(Context ctx, std::chrono::nanoseconds period,
                                  std::function<void()> release = ReleaseFreeMemory);

}  // namespace keldra::platform::runtimetune
