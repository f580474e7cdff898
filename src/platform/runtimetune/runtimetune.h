#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"

namespace keldra::platform::runtimetune {

inline constexpr std::chrono::seconds kDefaultReleasePeriod{120};
// The server's first release: its start-up (keys, certificates, the first collections) is over.
inline constexpr std::chrono::seconds kFirstRelease{10};

// Allocations from this size up get pages of their own, handed back to the operating system as
// soon as they are freed.
inline constexpr int kOwnPagesFrom = 128 * 1024;

// A stretch of mapped file that can be dropped from this process's memory and read back from the
// file when next touched.
struct PageRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// From /proc/PID/smaps text: the mappings of files whose name contains one of `libraries` that
// are read-only and hold no page of their own (none written since it was mapped, as the
// relocated tables are), so dropping them loses nothing.
std::vector<PageRange> DroppableLibraryPages(std::string_view smaps,
                                             std::span<const std::string_view> libraries);

// The same for the mappings of the executable (`executable`, as /proc/self/exe names it) and of
// every shared library ("name.so" or "name.so.N").
std::vector<PageRange> DroppableCodePages(std::string_view smaps, std::string_view executable);

// Drops this process's resident pages of those libraries' read-only mappings; a page touched
// again later comes back from the page cache. Returns the bytes of the ranges advised.
std::size_t ReleaseLibraryPages(std::span<const std::string_view> libraries);

// The same for the executable and every library it maps, in the segments that the loader never
// writes. Libraries may be opened and closed meanwhile: the pages are dropped while the loader's
// list of objects is held, so none of them can be replaced under the drop. Start-up, the TLS
// authority's pass and an update check run code that an idle server does not (OpenSSL's providers
// and algorithm names, libcurl and its TLS stack, the modules' construction), and the kernel maps
// 64 KiB around every page touched, so those pages would otherwise stay resident for good; what an
// idle server does run comes back within its next cycle.
std::size_t ReleaseCodePages();

// Hands memory that the allocator keeps for later back to the operating system, and drops the
// code pages (ReleaseCodePages).
void ReleaseFreeMemory();

// Sets the allocator up for a server whose big blocks come in bursts (a day of samples is a
// buffer of megabytes per request): glibc would otherwise raise its threshold for own pages to
// the size of the first big block freed, keep every later one in its heaps, and hold a burst's
// peak for good. Fixing the threshold returns such blocks when they are freed.
//
// It also caps the allocator's heaps (AllocatorArenas). glibc gives each new thread a heap of
// its own up to eight per core, and each keeps its pages: an idle server of some forty threads
// held 32 heaps and 2.4 MiB in them, a sixth of its resident memory, for allocations that are
// small and rare on most of those threads. Threads that allocate at once still find a free heap
// among one per core. Call it before threads start: a thread that already has a heap keeps it.
void TuneAllocator(int own_pages_from = kOwnPagesFrom);

// How many heaps TuneAllocator lets the allocator make on a machine of `cores` cores.
int AllocatorArenas(unsigned cores);

// Returns freed memory to the operating system on every tick of the period (120 s when it is
// zero or negative) until the context ends, so that a long-running server's resident size stays
// close to its live heap. `release` is ReleaseFreeMemory unless a test gives another.
// The first release comes `first` after the start when that is positive, otherwise after a
// period.
std::jthread StartPeriodicRelease(Context ctx, std::chrono::nanoseconds period,
                                  std::function<void()> release = ReleaseFreeMemory,
                                  std::chrono::nanoseconds first = {});

}  // namespace keldra::platform::runtimetune
