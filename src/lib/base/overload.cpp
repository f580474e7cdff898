/*
 * Keeps per-thread notes about why a request could not be served, for code further up the same
 * thread to collect. The Note functions merge repeated notes, and the Take functions return a note
 * and clear it, so it does not carry over to later work on that thread. A note must be taken on
 * the thread that made it.
 */
#include "lib/base/overload.h"

#include <algorithm>
#include <utility>

namespace keldra::overload {

namespace {

thread_local std::optional<std::chrono::seconds> noted;
thread_local std::optional<std::chrono::seconds> unavailable;
thread_local std::string unavailable_reason;
thread_local bool applied_later = false;
thread_local std::optional<StoreUnavailable> store_unavailable;

// Keeps the longest wait: 5s then 3s leaves 5s. A negative wait counts as 0, and a slot holding 0
// still differs from an empty one.
void Keep(std::optional<std::chrono::seconds>& slot, std::chrono::seconds retry_after) {
  retry_after = std::max(retry_after, std::chrono::seconds(0));
  slot = slot ? std::max(*slot, retry_after) : retry_after;
}

}  // namespace

void Note(std::chrono::seconds retry_after) { Keep(noted, retry_after); }

std::optional<std::chrono::seconds> Take() { return std::exchange(noted, std::nullopt); }

void NoteUnavailable(std::chrono::seconds retry_after) { Keep(unavailable, retry_after); }

std::optional<std::chrono::seconds> TakeUnavailable() {
  return std::exchange(unavailable, std::nullopt);
}

void NoteUnavailable(std::chrono::seconds retry_after, std::string reason) {
  Keep(unavailable, retry_after);
  // The reason has its own slot, which TakeUnavailable leaves untouched. An empty reason does not
  // block a later one.
  if (unavailable_reason.empty()) unavailable_reason = std::move(reason);
}

std::string TakeUnavailableReason() { return std::exchange(unavailable_reason, std::string()); }

void NoteAppliedLater() { applied_later = true; }

bool TakeAppliedLater() { return std::exchange(applied_later, false); }

void NoteStoreUnavailable(std::chrono::seconds retry_after, std::string reason) {
  // The first note fixes the reason, even an empty one; later notes can only lengthen the wait.
  if (!store_unavailable) {
    store_unavailable = StoreUnavailable{.reason = std::move(reason)};
  }
  store_unavailable->retry_after =
      std::max(store_unavailable->retry_after, std::max(retry_after, std::chrono::seconds(0)));
}

std::optional<StoreUnavailable> TakeStoreUnavailable() {
  return std::exchange(store_unavailable, std::nullopt);
}

}  // namespace keldra::overload
