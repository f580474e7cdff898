#include "platform/runtimetune/runtimetune.h"

#include <malloc.h>

namespace keldra::platform::runtimetune {

void ReleaseFreeMemory() { ::malloc_trim(0); }

void TuneAllocator(int own_pages_from) {
  // Setting either threshold turns off glibc's moving of both; the heap top is trimmed at the
  // same size.
  ::mallopt(M_MMAP_THRESHOLD, own_pages_from);
  ::mallopt(M_TRIM_THRESHOLD, own_pages_from);
}

std::jthread StartPeriodicRelease(Context ctx, std::chrono::nanoseconds period,
                                  std::function<void()> release) {
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultReleasePeriod;
  return std::jthread([ctx = std::move(ctx), period, release = std::move(release)] {
    while (!ctx.WaitFor(period)) release();
  });
}

}  // namespace keldra::platform::runtimetune
