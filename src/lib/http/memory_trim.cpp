#include "lib/http/memory_trim.h"

#include <malloc.h>

namespace keldra::http {

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds settle)
    : settle_(settle), thread_([this](std::stop_token stop) { Run(stop); }) {}

MemoryTrimmer::~MemoryTrimmer() {
  thread_.request_stop();
  cv_.notify_all();
}

void MemoryTrimmer::Note(std::size_t body_bytes) {
  if (body_bytes < kLargeBody) return;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

std::size_t MemoryTrimmer::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void MemoryTrimmer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [this] { return pending_; })) return;
    // Let the rest of a burst finish first: the answers still being written hold their bodies.
    // Requests noted meanwhile get a trim of their own one settling time later, so a steady
    // stream of large bodies trims a few times a second at most.
    pending_ = false;
    cv_.wait_for(lock, stop, settle_, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace keldra::http
