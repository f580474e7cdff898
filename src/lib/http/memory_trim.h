#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace keldra::http {

// Hands memory back to the system after large requests. The allocator keeps what a request
// freed in its per-thread arenas (and raises its own threshold for mapping large blocks), so a
// burst of big bodies would otherwise leave the process at its peak for good. Requests only
// note that they were large; one thread trims a short while after the last of a burst, so the
// trim runs once per burst and never on a request's own time.
class MemoryTrimmer {
 public:
  // Bodies at least this large are worth a trim once they are gone.
  static constexpr std::size_t kLargeBody = 64 << 10;

  explicit MemoryTrimmer(std::chrono::milliseconds settle = std::chrono::milliseconds(250));
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;
  ~MemoryTrimmer();

  // Called when a request of body_bytes has been handled.
  void Note(std::size_t body_bytes);
  // Trims done so far.
  std::size_t Trims() const;

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds settle_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::size_t trims_ = 0;
  std::jthread thread_;
};

}  // namespace keldra::http
