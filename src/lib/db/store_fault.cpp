/*
 * Keeps one process-wide record of the last database fault under a mutex, with two atomic flags
 * beside it. Successful uses look at a flag first and return without the lock when there is
 * nothing to clear.
 */
#include "lib/db/store_fault.h"

#include <atomic>
#include <mutex>

namespace keldra::db {

namespace {

struct Record {
  std::mutex mu;
  std::optional<StoreFault> fault;
  std::chrono::steady_clock::time_point at{};
  // Read without the lock by every use that succeeds.
  std::atomic<bool> unreachable{false};
  // True while a fault is recorded, of whatever kind.
  std::atomic<bool> any{false};
};

Record& TheRecord() {
  static Record record;
  return record;
}

}  // namespace

void NoteStoreFault(StoreFaultKind kind, std::string message) {
  Record& r = TheRecord();
  std::lock_guard lock(r.mu);
  r.fault = StoreFault{.kind = kind, .message = std::move(message)};
  r.at = std::chrono::steady_clock::now();
  r.unreachable.store(kind == StoreFaultKind::kUnreachable, std::memory_order_relaxed);
  r.any.store(true, std::memory_order_relaxed);
}

void NoteStoreReached() {
  Record& r = TheRecord();
  if (!r.unreachable.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(r.mu);
  // Checked again under the lock: another thread may have recorded a different kind since the flag
  // was read, and that fault must stay.
  if (r.fault && r.fault->kind == StoreFaultKind::kUnreachable) {
    r.fault.reset();
    r.any.store(false, std::memory_order_relaxed);
  }
  r.unreachable.store(false, std::memory_order_relaxed);
}

void NoteStoreWritten() {
  Record& r = TheRecord();
  if (!r.any.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(r.mu);
  r.fault.reset();
  r.unreachable.store(false, std::memory_order_relaxed);
  r.any.store(false, std::memory_order_relaxed);
}

std::optional<StoreFault> RecentStoreFault() {
  Record& r = TheRecord();
  std::lock_guard lock(r.mu);
  if (!r.fault) return std::nullopt;
  // An aged fault is hidden, not erased: at 59 seconds it is still returned, at 60 it is not.
  if (r.fault->kind != StoreFaultKind::kUnreachable &&
      std::chrono::steady_clock::now() - r.at >= kStoreFaultHolds) {
    return std::nullopt;
  }
  return r.fault;
}

}  // namespace keldra::db
