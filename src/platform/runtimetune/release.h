#pragma once

#include <cstddef>
#include <functional>

// How much the server's periodic release gives back, apart from when it runs (runtimetune.h).
namespace keldra::platform::runtimetune {

// Hands memory that the allocator keeps for later back to the operating system, without
// dropping code pages.
void TrimFreeMemory();

// This process's resident memory that files back (its code and read-only data among it), bytes.
std::size_t FileResidentBytes();

// When the periodic release drops the code pages as well (ReleaseCodePages). Not on every tick:
// the code an idle server runs would only fault back in, and each drop flushes the TLB of every
// CPU the process runs on. It drops them on the first two ticks (start-up, and what runs once
// shortly after it: the first update check, the first certificate pass), and afterwards only
// after a burst: when the file-backed resident memory has grown by kBurstGrowth over what it was
// on the tick after the last drop, by which time the idle server's own code was back.
class CodePageRelease {
 public:
  static constexpr std::size_t kBurstGrowth = 2 << 20;

  // `resident` measures (FileResidentBytes), `drop` drops the code pages.
  explicit CodePageRelease(std::function<std::size_t()> resident = FileResidentBytes,
                           std::function<void()> drop = DropCodePages);

  // One tick; true when it dropped the code pages.
  bool Tick();

 private:
  static void DropCodePages();

  std::function<std::size_t()> resident_;
  std::function<void()> drop_;
  int ticks_ = 0;
  bool measure_next_ = false;
  std::size_t idle_resident_ = 0;
};

// The server's periodic release: TrimFreeMemory on every tick, the code pages as CodePageRelease
// decides.
std::function<void()> ReleaseAfterBursts();

}  // namespace keldra::platform::runtimetune
